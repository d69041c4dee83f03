// Opening a link's data in its SFile (or older data file), with the database's alternates
// tried when it cannot be opened; and the cloning read of client-side deduplication.
#include "DataMover2/DataMoverSingleInstancer.h"

bool DataMoverSingleInstancer::OpenLink(CPrimaryRecord, CSecondaryRecord) { return false; }
bool DataMoverSingleInstancer::ReadSfileData(uint32_t, uint32_t&, CPrimaryRecord const&, char*, uint64_t, bool&) {
    return false;
}
bool DataMoverSingleInstancer::ReadSfileData(uint32_t, CPrimaryRecord const&, std::string&) { return false; }
