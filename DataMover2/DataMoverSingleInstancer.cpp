/*
 * Sets up and tears down a deduplicating data mover, reports its performance counters, and answers
 * size and offset questions about link records. Counter reports choose their source by mode: the
 * database client and store in mode 1, otherwise the copy type, look-ahead and whichever object
 * holds the database's counters. The size helpers are pure functions over a primary record, and
 * their HBO or NBO suffix tells which byte order the caller must pass. Metadata offset lookups go
 * through the store object m_pSIFS under their own lock.
 */
#include "DataMover2/DataMoverSingleInstancer.h"

#include <string>

#include "DataMover2/LinkReader.h"
#include "MediaFileSystem/SIFile.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "MediaFileSystem/SingleInstancerIndexFile.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/HybridVolumesIndexFile.h"
#include "platform/sidb/SIDBClientApi.h"
#include "platform/sidb/SignatureQuery.h"

ZqCriticalSection DataMoverSingleInstancer::m_dataVerfActivityLock;
CHybridVolumesIndexFile* DataMoverSingleInstancer::s_pHybVols = CHybridVolumesIndexFile::GetInstance();

namespace {
// Counter id under which the job-performance manager shows a text.
constexpr uint32_t kPerfCounterIdText = 10002;
}  // namespace

// These flags are inherited, so they are assigned in the body, after the base constructor has run,
// instead of in an initialiser list.
DataMoverSingleInstancer::DataMoverSingleInstancer(bool device, bool cloud) {
    m_bZQSIDevice = device;
    m_bSingleInstanced = true;
    m_bCloud = cloud;
    m_iSignatureMode = 0;
}

DataMoverSingleInstancer::~DataMoverSingleInstancer() {
    m_pMetaBuf.reset();
    m_pDataBuf.reset();
    m_pReadBuf.reset();
    m_bUsingPrimaryFile = false;
    // The primary file goes before the file-system object it was opened with.
    m_pPrimaryFile.reset();
    m_pPrimaryFileFS.reset();
    // The insert queue only borrows the client.
    m_InsertQ.SetApiPtr(nullptr);
    // m_InsertQ is a member and outlives this body, so it must have let go of the client before
    // this line destroys it.
    m_pSidbApi.reset();
    m_pReconsLinkReader.reset();
    UninitializeSignatureQuery();
}

// Without a log definition the answer is false at each level, so callers need no null test of
// their own.
bool DataMoverSingleInstancer::DebugLevelAtLeast(int level) const {
    return m_pLogDef && m_pLogDef->nDebugLevel >= level;
}

void DataMoverSingleInstancer::InitCtrs() {
    std::string const sep = CCounterGroup::s_Separator;
    // Job 12 with rcid 3 gives the parts "12", "3" and "DataMover", joined by the group separator.
    std::string const name = std::to_string(m_jobContext.jobId) + sep + std::to_string(m_jobContext.rcid) + sep +
                             "DataMover";
    m_pCounterGroup = CPtr<CCounterGroup>(CCounters::Root()->CreateGroup(name));
    // The names stand in the order of the RateCounter enum, which indexes m_vRateCounters; a new
    // counter needs its place in both.
    static constexpr char const* kNames[kRateCounterCount] = {"Raw IO",        "IO",     "GetLink",
                                                              "SyncReadAhead", "AddRef", "QueryInsert"};
    m_vRateCounters.clear();
    m_vRateCounters.resize(kRateCounterCount);
    for (int i = 0; i < kRateCounterCount; ++i)
        m_vRateCounters[i] = CPtr<CAvgRateCounter>(m_pCounterGroup->CreateAvgRateCounter(kNames[i]));
}

void DataMoverSingleInstancer::UpdatePerfCounters(_JobPerfCounterCollection* counters, unsigned int index) {
    if (m_iMode == 1) {
        if (m_pSidbApi && m_pSidbApi->IsConnected()) m_pSidbApi->UpdatePerfCounters();
        if (m_pSIFS) m_pSIFS->UpdatePerfCounters(counters, index);
        return;
    }
    char const* copyType = "Kite-Copy type: Non-Kite";
    // m_bNewReadless changes the text only while m_bReadlessMode is set.
    if (m_bReadlessMode) copyType = m_bNewReadless ? "Kite-Copy type: New Readless" : "Kite-Copy type: Readless";
    ZQJobPerfManager::AddPerfCounter(counters, index, kPerfCounterIdText, 0, 0, 0, copyType);
    if (m_bUseLookAhead) {
        char text[64];
        std::snprintf(text, sizeof text, "Lookahead Links : %u", static_cast<unsigned>(m_nLookAheadLinkSlots));
        ZQJobPerfManager::AddPerfCounter(counters, index, kPerfCounterIdText, 0, 0, 0, text);
    }
    // In the new readless copy the signature query, not the link-check client, holds the
    // database's counters.
    if (m_bNewReadless && m_pSignatureQuery) {
        m_pSignatureQuery->UpdatePerfCounters();
        return;
    }
    if (m_pLinkCheckQ && m_pLinkCheckQ->GetApiPtr() && m_pLinkCheckQ->GetApiPtr()->IsConnected())
        m_pLinkCheckQ->GetApiPtr()->UpdatePerfCounters();
}

void DataMoverSingleInstancer::setSIDBStoreId(int storeId) { m_uCurEngineId = static_cast<uint32_t>(storeId); }

void DataMoverSingleInstancer::resetErrorOccuredFlag() {
    DataMoverBaseTapeCat::resetErrorOccuredFlag();
    m_bProcessingLink = false;
}

// The inner scope releases m_lockSigQuery before the base is called, so the base's work runs
// without it.
void DataMoverSingleInstancer::SetQuitFlag() {
    {
        // The reader may be waiting for answers; the wait does not hold this lock.
        ZqCriticalSectionLock lock(&m_lockSigQuery);
        if (m_pSignatureQuery) m_pSignatureQuery->Quit();
    }
    DataMoverBaseTapeCat::SetQuitFlag();
}

// Takes a host-order record; a network-order one would be logged with its bytes swapped on a
// little-endian machine.
void DataMoverSingleInstancer::DumpPrimaryRecord(CPrimaryRecord* p) {
    ZQlog(m_pLogDef, 1, "Id [%llu], AFileId [%d], AFileOffset [%llu], MetaOffset [%llu], Object [%d], ObjectOffset [%llu]",
          static_cast<unsigned long long>(p->id), static_cast<int>(p->archiveFileId),
          static_cast<unsigned long long>(p->archiveFileOffset), static_cast<unsigned long long>(p->metaOffset),
          static_cast<int>(p->objectNumber), static_cast<unsigned long long>(p->objMetaOffset));
    ZQlog(m_pLogDef, 1, "Size [%llu], MountPathId [%d], Vol [%d], ChunkId [%llu], Tag Hdrs [%d], Flags [0x%08X]",
          static_cast<unsigned long long>(p->size), static_cast<int>(p->mountPathId), static_cast<int>(p->volumeId),
          static_cast<unsigned long long>(p->chunkId), static_cast<int>(p->tagHeaderCount),
          static_cast<unsigned>(p->flags));
}

// On a nonzero result the caller's offset is left untouched, so it may be read only after 0.
int DataMoverSingleInstancer::GetMetadataOffset(unsigned long long archiveFileOffset,
                                                unsigned long long* metaDataOffset) {
    ZqCriticalSectionLock lock(&m_lockMetaOffset);
    // A null store also yields -1, so the code past the next test can use m_pSIFS without checking
    // it again.
    int const version = m_pSIFS ? m_pSIFS->GetChunkMetaDataIndexFileVersion() : -1;
    if (version == -1) {
        ZQlog(m_pLogDef, 1, "Seek starting from the beginning of the chunk.MetaDataIndex File Version is -1");
        return 1;
    }
    if (version < 3) {
        // Indexes below version 3 are searched with their own entry type and call.
        SChunkMetaDataIndexEntry90 entry;
        if (m_pSIFS->SearchChunkMetaDataIndex90(archiveFileOffset, entry) != 0) return 2;
        *metaDataOffset = entry.MOffset;
        return 0;
    }
    SChunkMetaDataIndexEntry entry;
    if (m_pSIFS->SearchChunkMetaDataIndex(archiveFileOffset, entry) != 0) return 3;
    *metaDataOffset = entry.MOffset;
    return 0;
}

uint64_t DataMoverSingleInstancer::GetLinkedDataPhysicalSizeHBO(CPrimaryRecord const& primary) {
    // A block of 65536 stored bytes holding 2 tag headers gives 65536 + 2 * 96 = 65728. Widening
    // the header size first keeps the product in 64 bits.
    return primary.size + uint64_t{kTagHeaderSize} * primary.tagHeaderCount;
}

uint64_t DataMoverSingleInstancer::GetLinkedDataPhysicalSizeHBO(SILinkHdr* link) {
    return GetLinkedDataPhysicalSizeHBO(link->Primary);
}

uint64_t DataMoverSingleInstancer::GetLinkedDataPhysicalSizeNBO(CPrimaryRecord const& primary) {
    // Each field is converted before the arithmetic, since sums of swapped values would be
    // meaningless.
    return zqbe::FromBE(primary.size) + uint64_t{kTagHeaderSize} * zqbe::FromBE(primary.tagHeaderCount);
}

uint64_t DataMoverSingleInstancer::GetLinkedDataPhysicalSizeNBO(SILinkHdr* link) {
    return GetLinkedDataPhysicalSizeNBO(link->Primary);
}

// Tag headers are not counted here. Stored size 50000 with uncompressed size 131072 gives 131072;
// with uncompressed size 0 it gives 50000.
uint64_t DataMoverSingleInstancer::GetLinkedDataLogicalSizeNBO(SILinkHdr* link) {
    return IsLinkedDataCompressedNBO(link) ? zqbe::FromBE(link->Primary.uncompressedSize)
                                           : zqbe::FromBE(link->Primary.size);
}

uint64_t DataMoverSingleInstancer::GetLinkedDataCompressedLogicalSizeNBO(SILinkHdr* link) {
    return zqbe::FromBE(link->Primary.size);
}

bool DataMoverSingleInstancer::IsLinkedDataCompressedNBO(SILinkHdr* link) {
    uint64_t const uncompressed = zqbe::FromBE(link->Primary.uncompressedSize);
    // Equal sizes count as not compressed, as does an uncompressed size of 0.
    return uncompressed != 0 && uncompressed > zqbe::FromBE(link->Primary.size);
}
