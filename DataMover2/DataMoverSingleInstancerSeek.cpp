// Seeking in a deduplicated chunk for restore, and preparing each chunk opened for reading.
#include "DataMover2/DataMoverSingleInstancer.h"

int DataMoverSingleInstancer::Seek(long long, bool) { return -1; }
int DataMoverSingleInstancer::OpenChunkSpecific() { return DataMoverBaseTapeCat::OpenChunkSpecific(); }
void DataMoverSingleInstancer::initRecallSchemeForSingleInstancingFromReg() {}
