// Readless copy, signature queries: links go to the target store's signature-query object
// in batches, and its answers are handed to the reader shaped as link-check answers.
#include "DataMover2/DataMoverSingleInstancer.h"

int DataMoverSingleInstancer::InitializeSignatureQuery(bool&) { return -1; }
int DataMoverSingleInstancer::UninitializeSignatureQuery() { return 0; }
int DataMoverSingleInstancer::SubmitLinkForSignatureQuery(_PIPE_LINE_TAG_HEADER*, SILinkHdr*) { return -1; }
int DataMoverSingleInstancer::GetResponseSignatureQuery() { return 0; }
int DataMoverSingleInstancer::GetPendingResponseSignatureQuery() { return 0; }
int DataMoverSingleInstancer::CheckSignatureQueryresponse(CAsyncLinkCheckMsg*& answer) {
    answer = nullptr;
    return -1;
}
int DataMoverSingleInstancer::MarkSignatureQueryForFlush() { return 0; }
int DataMoverSingleInstancer::CleanupSignatureQuery() { return 0; }
int DataMoverSingleInstancer::GetQueryPropFromList(unsigned int, _QueryMessageProp&) { return -1; }
int DataMoverSingleInstancer::ReadCLDedupInfo(char*, int) { return -1; }
int DataMoverSingleInstancer::BuildThresholdTagNBO(_PIPE_LINE_TAG_HEADER*) { return -1; }
int DataMoverSingleInstancer::ReadThresholdRecord(char*, int) { return -1; }
int DataMoverSingleInstancer::BuildCLDedupTagNBO(unsigned int, _PIPE_LINE_TAG_HEADER*) { return -1; }
int DataMoverSingleInstancer::BuildQuerySignatureTagNBO(unsigned int, _PIPE_LINE_TAG_HEADER*) { return -1; }
