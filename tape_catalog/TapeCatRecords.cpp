#include "tape_catalog/TapeCatRecords.h"

#include <cstring>

namespace {
// Every byte of a fresh row is zero, so two rows built from the same values are equal byte for byte.
template <class Row>
void Zero(Row* row) {
    std::memset(static_cast<void*>(row), 0, sizeof(Row));
}
}  // namespace

APP_Ardmesh_t::APP_Ardmesh_t() { Zero(this); }
APP_Client_t::APP_Client_t() { Zero(this); }
APP_Client_t::~APP_Client_t() {
    delete[] ownedArray;
    ownedArray = nullptr;
}
APP_Application_t::APP_Application_t() { Zero(this); }
ArchFile_t::ArchFile_t() { Zero(this); }
ArchChunkMapping_t::ArchChunkMapping_t() { Zero(this); }
ArchChunk_t::ArchChunk_t() { Zero(this); }
MMVolume_t::MMVolume_t() { Zero(this); }
MMMedia_t::MMMedia_t() { Zero(this); }
MMMedia_t::~MMMedia_t() {
    delete[] ownedArray;
    ownedArray = nullptr;
}
JMBkpStats_t::JMBkpStats_t() { Zero(this); }
ArchFileCopy_t::ArchFileCopy_t() { Zero(this); }
