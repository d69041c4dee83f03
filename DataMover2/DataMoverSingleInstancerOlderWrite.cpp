// Older single-instance write path: runs of deduplicable records in data files of their own.
#include "DataMover2/DataMoverSingleInstancer.h"

int DataMoverSingleInstancer::WriteATagHdrDataPairForSI(_PIPE_LINE_TAG_HEADER*, bool&, bool&) { return -1; }

int DataMoverSingleInstancer::writeReferenceHDREnd(int, int, _PIPE_LINE_TAG_HEADER*, char const*, int&) { return -1; }
