// Readless copy: the substitutes handed over for blocks the target store knows, the store's
// readless settings and the pending reasons of dedup-database errors.
#include "DataMover2/DataMoverSingleInstancer.h"

int DataMoverSingleInstancer::ReadLinkInfo(char*, int) { return -1; }
int DataMoverSingleInstancer::ConstructSignatureTagNBO(unsigned int, _PIPE_LINE_TAG_HEADER*) { return 0; }
int DataMoverSingleInstancer::ConstructSignatureTagDataNBO(CAsyncLinkCheckMsg const*, SPlSignatureBuffer*, int) {
    return -1;
}
int DataMoverSingleInstancer::useReadlessDedupe(unsigned int, int, int, bool& useReadless, unsigned int&, bool&,
                                                unsigned int&) {
    useReadless = false;
    return -1;
}
void DataMoverSingleInstancer::SetPendingReasonReadless(int) {}
void DataMoverSingleInstancer::SetPendingReasonReadless(unsigned int, bool, unsigned int) {}
