// Older reference-header scheme: restore's handling of the start and end records.
#include "DataMover2/DataMoverSingleInstancer.h"

bool DataMoverSingleInstancer::OnPlRefHdrStart(char*) { return false; }

bool DataMoverSingleInstancer::OnPlRefHdrEnd(char*) { return false; }
