// Dedup-database reconstruction: the links of a chunk's metadata file, handed to the host.
#include "DataMover2/DataMoverSingleInstancer.h"

int DataMoverSingleInstancer::InitializeDedupDBReconstructorLinkReader() { return -1; }

int DataMoverSingleInstancer::GetDedupDBReconstructorLinks(char*, int, int&, int&, bool&) { return -1; }

int DataMoverSingleInstancer::DeInitializeDedupDBReconstructorLinkReader() { return 0; }
