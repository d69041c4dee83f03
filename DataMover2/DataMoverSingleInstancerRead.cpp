// Restore reading of a deduplicated chunk: the tag stream, its data sources and link tags.
#include "DataMover2/DataMoverSingleInstancer.h"

int DataMoverSingleInstancer::Read(char*, DMReadParams&, bool) { return -1; }
int DataMoverSingleInstancer::ReadTagHeader(char*, tag_header_t&, bool, LPFN_IS_PRIMARY_VALID, void*) { return -1; }
int DataMoverSingleInstancer::ReadTagHeaderNoQuery(char*, tag_header_t&) { return -1; }
int DataMoverSingleInstancer::ReadDataSpecific(char*, int, DMDataType, DMReadFrom, int) { return -1; }
int DataMoverSingleInstancer::ReadFromMetaData(char*, unsigned long) { return -1; }
bool DataMoverSingleInstancer::OnPlSiLink(tag_header_t*, char*) { return false; }
bool DataMoverSingleInstancer::OnPlSiStart(char*) { return false; }
bool DataMoverSingleInstancer::OnPlSiEnd(char*) { return false; }
