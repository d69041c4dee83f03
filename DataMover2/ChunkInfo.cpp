/*
 * Keeps the books of one chunk: its ids, state and total sizes, a record for each archive file in
 * m_archFileMap and the list of jobs behind those records. The constructor allocates the log and
 * header buffer, and Init with parameters resets the object for use. incrementSize then feeds the
 * records and totals, from which the space questions are answered. CloseChunkInfo wakes waiters
 * through a generation counter and an event. m_closeMonitor covers the counters and m_jobListLock
 * the job list; neither covers the map, so callers must not change it from several threads at
 * once.
 */
#include "DataMover2/ChunkInfo.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "platform/base/ZqAssert.h"
#include "platform/base/ZqWipe.h"
#include "platform/config/ZQPlatformInfo.h"

namespace {

// A key text is wiped before it is replaced: assignment may move it to a new buffer and
// free the old one with the key still in it.
void ReplaceKeyText(std::string& text, std::string const& value) {
    // value must not be the same string as text, or it would be wiped before it is copied.
    ZqWipe(text);
    text = value;
}

// A log message of fixed texts and numbers, each number as %llu prints it.
class LineText {
public:
    LineText& operator<<(std::string_view text) {
        // One byte stays reserved for the terminator, so at most 319 characters are kept and
        // longer text is cut.
        size_t const n = std::min(text.size(), sizeof m_text - 1 - m_len);
        std::memcpy(m_text + m_len, text.data(), n);
        m_len += n;
        return *this;
    }
    LineText& operator<<(int64_t number) {
        // The cast makes -1 print as 18446744073709551615, just as %llu would.
        auto const r =
            std::to_chars(m_text + m_len, m_text + sizeof m_text - 1, static_cast<unsigned long long>(number));
        // A number that does not fit is left out whole, since m_len moves only on success.
        if (r.ec == std::errc()) m_len = static_cast<size_t>(r.ptr - m_text);
        return *this;
    }
    char const* Text() {
        // Terminated only here, so the appends need not keep a terminator up to date.
        m_text[m_len] = '\0';
        return m_text;
    }

private:
    char m_text[320];
    size_t m_len = 0;
};

bool PlatformSaysCloudLaptop() {
    ZQPlatformInfo pi;
    return pi.IsCloudLaptopClient() == 1;
}

}  // namespace

ChunkInfo::ChunkInfo() {
    // The result is not looked at here: a failed allocation shows in m_validObject, which Init
    // sets only after both allocations worked.
    Init();
    m_state = kConstructed;
    m_chunkFlags = 0;
    m_sidbEngineId = 0;
    // Replaces what Init just stored; Init with parameters asks the platform again.
    m_cloudLaptopClient = false;
    m_hwKeySharedOnMedia = false;
}

ChunkInfo::~ChunkInfo() {
    // Freeing a string does not clear its memory, so the key texts are wiped first.
    resetHardwareEncryptionKeyAndClientNameUsed();
    m_log.reset();
    m_chunkHeaderBuffer.reset();
    m_chunkCloseEvent.reset();
}

bool ChunkInfo::Init() {
    m_log.reset(new (std::nothrow) _ZqLogDef{});
    if (!m_log) return false;
    InitZQlog(m_log.get(), "DM_CHUNK   ", "nCHUNKINFO", static_cast<int64_t>(::getpid()));
    m_chunkHeaderSize = kDefaultHeaderSize;
    // The extra zeroed byte keeps a terminator behind a header that fills the whole buffer.
    m_chunkHeaderBuffer.reset(new (std::nothrow) char[static_cast<size_t>(m_chunkHeaderSize) + 1]());
    if (!m_chunkHeaderBuffer) return false;
    m_validObject = true;
    m_cloudLaptopClient = PlatformSaysCloudLaptop();
    return true;
}

// Resets ids, sizes and the archive-file map for new use, while the log and header buffer from the
// constructor stay in place.
bool ChunkInfo::Init(DMInitParams const& p) {
    m_streamId = p.iStreamId;
    m_mediaGroupId = p.iMediaGroupId;
    m_archGroupId = static_cast<int>(p.llArchGroupId);
    m_copyId = p.iCopyId;
    m_ardmeshId = p.llArdmeshId;
    m_fileNumber = 0;
    m_volumeId = 0;
    m_totalPhysicalSize = m_totalLogicalSize = m_totalUncompressedSize = 0;
    m_chunkId = 0;
    m_archFileMap.clear();
    m_state = kInitialised;
    m_cloudLaptopClient = PlatformSaysCloudLaptop();
    return true;
}

bool ChunkInfo::CloseChunkInfo() {
    m_state = kClosed;
    {
        ZqMonitorLock lock(&m_closeMonitor);
        // A counter rather than a flag lets a waiter notice a close that came before it began to
        // wait.
        ++m_closeGeneration;
        m_closeMonitor.broadcast();
    }
    // Releases the writers waiting for this chunk's commit; later waiters wait for the next.
    if (m_chunkCloseEvent) m_chunkCloseEvent->pulse();
    ZQlog(m_log.get(), 2, "Chunk Info state is: CLOSED.");
    return true;
}

// Remembers the current generation as the starting point for WaitForCloseAfterRegistration. If it
// is 4 here, any close from now on makes it 5 or more and ends that wait. It must be called before
// the close that is to be waited for, or that close goes unnoticed.
void ChunkInfo::MarkCloseRegistered() {
    ZqMonitorLock lock(&m_closeMonitor);
    m_registeredGeneration = m_closeGeneration;
}

uint64_t ChunkInfo::getCloseGeneration() {
    ZqMonitorLock lock(&m_closeMonitor);
    return m_closeGeneration;
}

bool ChunkInfo::WaitForCloseAfterRegistration(unsigned long ms) {
    ZqMonitorLock lock(&m_closeMonitor);
    // A close since the registration has already sent its broadcast and would not wake this
    // thread, so the counters are compared before waiting.
    if (m_closeGeneration != m_registeredGeneration) return true;
    // Waits once. A timeout, or a wake-up without a close, leaves the generations equal and gives
    // false, and the caller may call again.
    m_closeMonitor.wait(ms);
    return m_closeGeneration != m_registeredGeneration;
}

bool ChunkInfo::OpenChunkInfo() {
    m_state = kOpened;
    ZQlog(m_log.get(), 2, "Chunk Info state is: OPENED.");
    return true;
}

void ChunkInfo::setChunkId(long long chunkId) {
    m_chunkId = chunkId;
    // Setting an id ends any reuse of an existing chunk.
    m_reuseExistingChunk = false;
    ZQlog(m_log.get(), 2, "THE CHUNK ID IS [%lld] ", chunkId);
}

void ChunkInfo::setJobContext(_JobContext* ctx) {
    m_jobContext = ctx;
    // The log gets the context too, so its lines go with the same job.
    ZQlogSetJobContext(m_log.get(), ctx);
}

void ChunkInfo::setHardwareEncryptionKeyAndClientNameUsed(std::string const& keyForArchMgr,
                                                          std::string const& keyForTrailer,
                                                          std::string const& clientName, std::string const& aux,
                                                          bool sharedOnMedia) {
    // The three key texts are wiped before they are replaced; the client name is no secret and is
    // simply assigned.
    ReplaceKeyText(m_hwKeyTextForArchMgr, keyForArchMgr);
    ReplaceKeyText(m_hwKeyTextForTrailer, keyForTrailer);
    m_hwKeyClientName = clientName;
    ReplaceKeyText(m_hwKeyAux, aux);
    m_hwKeySharedOnMedia = sharedOnMedia;
}

void ChunkInfo::resetHardwareEncryptionKeyAndClientNameUsed() {
    ZqWipe(m_hwKeyTextForArchMgr);
    ZqWipe(m_hwKeyTextForTrailer);
    m_hwKeyClientName.clear();
    ZqWipe(m_hwKeyAux);
    m_hwKeySharedOnMedia = false;
}

// Adds to the strings already held rather than replacing them. The parameter is this call's own
// copy, so its nodes can be moved over without copying the text again.
void ChunkInfo::SetMetaDataString(std::list<std::string> strings) { m_metadataStrings.splice(m_metadataStrings.end(), strings); }

// ---- archive-file map ----

bool ChunkInfo::getArchFileInfoFromMap(int afId, CDMArchFileInfo& out) const {
    auto it = m_archFileMap.find(afId);
    if (it == m_archFileMap.end()) return false;
    // A copy: changes to it do not reach the map, unlike those made through getArchFilePtrFromMap.
    out = it->second;
    return true;
}

CDMArchFileInfo* ChunkInfo::getArchFilePtrFromMap(int afId) {
    // Id 0 stands for the map's first record, whichever archive file that is.
    if (afId == 0) return m_archFileMap.empty() ? nullptr : &m_archFileMap.begin()->second;
    auto it = m_archFileMap.find(afId);
    return it == m_archFileMap.end() ? nullptr : &it->second;
}

// Returns the first id without checking that it is the only one; -1 means the map is empty.
int ChunkInfo::getLoneArchiveFileId() const { return m_archFileMap.empty() ? -1 : m_archFileMap.begin()->first; }

int64_t ChunkInfo::getRunningJobId() const { return m_archFileMap.empty() ? -1 : m_archFileMap.begin()->second.m_jobId; }

bool ChunkInfo::isJobRunning(long long jobId) const {
    return std::any_of(m_archFileMap.begin(), m_archFileMap.end(),
                       [&](auto const& kv) { return kv.second.m_jobId == jobId; });
}

bool ChunkInfo::isChunkNonMultiplexedForRead() const {
    // One archive file must account for every byte: a single record of 500 in a chunk of 800 gives
    // false.
    return m_archFileMap.size() == 1 && m_archFileMap.begin()->second.m_physicalSizeInChunk == m_totalPhysicalSize;
}

bool ChunkInfo::isArchFileListedForChunk(int afId) const {
    return std::find(m_chunkArchFileIds.begin(), m_chunkArchFileIds.end(), afId) != m_chunkArchFileIds.end();
}

void ChunkInfo::getBackupJobIdsForAuxCopy(std::vector<int64_t>& jobs) const {
    // Appends to what the caller passes in. Jobs that created several of the files appear several
    // times.
    for (auto const& kv : m_archFileMap) jobs.push_back(kv.second.m_createJobId);
}

bool ChunkInfo::deleteArchFileInfoFromMap(int afId) {
    auto it = m_archFileMap.find(afId);
    if (it == m_archFileMap.end()) return false;
    // Read before the erase, which invalidates the iterator.
    int64_t const job = it->second.m_jobId;
    m_archFileMap.erase(it);
    // Must follow the erase, because a job stays listed while any record still names it. With
    // files 10 and 11 of job 7, deleting 10 keeps the job and deleting 11 removes it.
    RemoveJobIdFromList(job);
    printToLog();
    return true;
}

// ---- job list ----

void ChunkInfo::AddJobIdToList(long long jobId) {
    if (jobId <= 0) return;
    ZqCriticalSectionLock lock(&m_jobListLock);
    // A job is listed once, however many archive files it has in the chunk.
    if (std::find(m_lstOfJobs.begin(), m_lstOfJobs.end(), jobId) == m_lstOfJobs.end()) m_lstOfJobs.push_back(jobId);
}

void ChunkInfo::RemoveJobIdFromList(long long jobId) {
    if (jobId <= 0) return;
    ZqCriticalSectionLock lock(&m_jobListLock);
    RemoveJobIdLocked(jobId);
}

// The caller holds m_jobListLock.
void ChunkInfo::RemoveJobIdLocked(long long jobId) {
    if (isJobRunning(jobId)) return;
    auto itTmp = std::find(m_lstOfJobs.begin(), m_lstOfJobs.end(), jobId);
    if (itTmp == m_lstOfJobs.end()) {
        // Reached when a record's job was not in the list; that is reported and the list stays as
        // it is.
        zqassert("itTmp != m_lstOfJobs.end ()", "DataMover2/ChunkInfo",
                 "void ChunkInfo::RemoveJobIdFromList(MM_longlong)", __LINE__);
        return;
    }
    m_lstOfJobs.erase(itTmp);
}

void ChunkInfo::getListOfJobs(std::vector<int64_t>& jobs) {
    // The caller gets a snapshot, so it can walk the jobs without holding the lock.
    ZqCriticalSectionLock lock(&m_jobListLock);
    jobs = m_lstOfJobs;
}

void ChunkInfo::printToLog() {
    _ZqLogDef* l = m_log.get();
    ZQlog(l, 2, "Chunk Info of MediaGroupId [%d]", m_mediaGroupId);
    ZQlog(l, 2, "ArchGroupId [%d]", m_archGroupId);
    ZQlog(l, 2, "CopyId [%d]", m_copyId);
    ZQlog(l, 2, "ArdmeshId [%lld]", static_cast<long long>(m_ardmeshId));
    ZQlog(l, 2, "StreamId [%d]", m_streamId);
    ZQlog(l, 2, "FileNumber [%d]", m_fileNumber);
    ZQlog(l, 2, "VolumeId [%d]", m_volumeId);
    for (auto const& [id, r] : m_archFileMap) {
        ZQlog(l, 2, "ArchFileId [%d]", id);
        ZQlog(l, 2, "JobId [%lld]", static_cast<long long>(r.m_jobId));
        ZQlog(l, 2, "AppId [%d]", r.m_appId);
        ZQlog(l, 2, "AppType [%d]", r.m_appType);
        ZQlog(l, 2, "PhysicalSizeInChunk [%lld]", static_cast<long long>(r.m_physicalSizeInChunk));
        ZQlog(l, 2, "LogicalSizeInChunk [%lld]", static_cast<long long>(r.m_logicalSizeInChunk));
        ZQlog(l, 2, "ChunkSeqNumber [%lld]", static_cast<long long>(r.m_chunkSeqNumber));
    }
}

// ---- single records and totals ----

bool ChunkInfo::incrementSize(int const& afId, long long physical, long long logical, long long uncompressed,
                              bool set, bool compressed) {
    auto it = m_archFileMap.find(afId);
    if (it == m_archFileMap.end()) {
        ZQlog(m_log.get(), 1,
              "**ERROR** Could not %s the byte sizes for archive file id = %d as this archFile is not found in the "
              "chunk map.",
              set ? "set" : "increment", afId);
        return false;
    }
    CDMArchFileInfo& r = it->second;
    if (set) {
        // Setting overwrites the chunk totals as well, so afterwards they count this archive file
        // alone.
        r.m_physicalSizeInChunk = m_totalPhysicalSize = physical;
        r.m_logicalSizeInChunk = m_totalLogicalSize = logical;
        r.m_uncompressedSizeInChunk = m_totalUncompressedSize = uncompressed;
    } else {
        // Record and total grow together: adding 64 to a record of 300 in a chunk of 800 gives 364
        // and 864.
        r.m_physicalSizeInChunk += physical;
        r.m_logicalSizeInChunk += logical;
        r.m_uncompressedSizeInChunk += uncompressed;
        m_totalPhysicalSize += physical;
        m_totalLogicalSize += logical;
        m_totalUncompressedSize += uncompressed;
    }
    // One line per stored record: put together directly, at a fraction of the printf cost.
    LineText line;
    line << "**After.Increment size** [this-Physical " << r.m_physicalSizeInChunk << " ][thisLogical - "
         << r.m_logicalSizeInChunk << " ][thisUncomp - " << r.m_uncompressedSizeInChunk
         << " ] [Compressed - -][total-Physical " << m_totalPhysicalSize << " ][totalLogical - " << m_totalLogicalSize
         << " ][totalUncomp - " << m_totalUncompressedSize << " ]";
    ZQlog(m_log.get(), 3, "%s", line.Text());
    // Stays set once any record was compressed; a later uncompressed one does not clear it.
    if (compressed) r.m_softwareCompressed = true;
    return true;
}

bool ChunkInfo::checkAndSetTagHeaderSeqNumber(int const& afId, long long seq) {
    auto it = m_archFileMap.find(afId);
    if (it == m_archFileMap.end()) {
        ZQlog(m_log.get(), 1,
              "**ERROR** Could not check and set tagheader Sequence Number for archive file id = %d as this archFile "
              "is not found in the chunk map.",
              afId);
        return false;
    }
    CDMArchFileInfo& r = it->second;
    if (TakeTagHeaderSeq(r, seq)) return true;
    // A refused number leaves the record unchanged, so the expected value logged here is the one
    // it was compared with.
    ZQlog(m_log.get(), 1,
          "**ERROR** Tag Header Sequence Number for archive file id = %d does not match. Expected [%lld], Got "
          "[%lld]",
          afId, static_cast<long long>(r.m_nextTagHeaderSeq), seq);
    return false;
}

// Accepts consecutive numbers, starting from whatever the first header carries, and lets 0 restart
// the count. After a first 5 it expects 6; after 6, a 9 is refused and 7 is still expected, while
// 0 is accepted and 1 comes next. With checking off, any number passes and nothing is recorded.
bool ChunkInfo::TakeTagHeaderSeq(CDMArchFileInfo& r, long long seq) {
    if (!r.m_checkTagHeaderSeq) return true;
    if (r.m_firstTagHeader) {
        r.m_nextTagHeaderSeq = seq;
        r.m_firstTagHeader = false;
    }
    if (seq != r.m_nextTagHeaderSeq) {
        if (seq != 0) return false;
        r.m_nextTagHeaderSeq = 0;
    }
    r.m_nextTagHeaderSeq += 1;
    return true;
}

void ChunkInfo::IncrementChunkReadSize(int physical, int second) {
    m_physicalBytesRead += physical;
    m_logicalBytesRead += second;
}

void ChunkInfo::IncrementChunkReadSize2(long long physical, long long second) {
    m_physicalBytesRead += physical;
    m_logicalBytesRead += second;
}

int64_t ChunkInfo::GetRemainingSpaceInChunk(long long const& wanted) {
    if (m_state != kCreated) {
        ZQlog(m_log.get(), 1, "%s: Chunk Info state is not in CREATED state. Returning 0 remaining space.",
              "GetRemainingSpaceInChunk()");
        // The same answer as for a full chunk; only the log tells the two apart.
        return 0;
    }
    int64_t const left = m_chunkSizeLimit - m_totalPhysicalSize;
    // With a limit of 1000 and 900 used, a wish for 300 gets 100. A chunk filled past its limit
    // gives 0, not a negative size.
    if (left <= 0 || wanted <= 0) return 0;
    return std::min<int64_t>(wanted, left);
}

bool ChunkInfo::isChunkHalfFilledorMore() {
    if (m_state != kCreated) {
        ZQlog(m_log.get(), 1, "%s: Chunk Info state is not in CREATED state. Returning 0 remaining space.",
              "isChunkHalfFilledorMore(void)");
        return false;
    }
    ZQlog(m_log.get(), 2, "The current size of the chunk is [%lld] ", static_cast<long long>(m_totalPhysicalSize));
    int64_t const left = m_chunkSizeLimit - m_totalPhysicalSize;
    // The half is rounded down: for a limit of 1001 it is 500, so the answer turns true at 501
    // bytes used. A chunk past its limit also counts as half filled.
    return left <= m_chunkSizeLimit / 2;
}

bool ChunkInfo::getRestartOffset(int afId, long long& offset) const {
    auto it = m_archFileMap.find(afId);
    if (it == m_archFileMap.end()) return false;
    offset = it->second.m_restartOffset;
    return true;
}

bool ChunkInfo::setRestartOffset(int afId, long long const& offset) {
    auto it = m_archFileMap.find(afId);
    if (it == m_archFileMap.end()) return false;
    it->second.m_restartOffset = offset;
    return true;
}

bool ChunkInfo::getJobManagerUpdationValues(int afId, int& size, int& time) const {
    auto it = m_archFileMap.find(afId);
    if (it == m_archFileMap.end()) {
        // Unlike getRestartOffset, this clears the outputs when the archive file is unknown.
        size = time = 0;
        return false;
    }
    size = it->second.m_jmUpdateSize;
    time = it->second.m_jmUpdateTime;
    return true;
}

bool ChunkInfo::setJobManagerUpdationValues(int afId, int size, int time) {
    auto it = m_archFileMap.find(afId);
    if (it == m_archFileMap.end()) return false;
    it->second.m_jmUpdateSize = size;
    it->second.m_jmUpdateTime = time;
    return true;
}

bool ChunkInfo::setArchFileClosePending(int afId) {
    auto it = m_archFileMap.find(afId);
    if (it == m_archFileMap.end()) return false;
    // State 1 marks a close that is pending; the reset methods turn it into 2.
    it->second.m_closeState = 1;
    // Made on first need and kept for later closes; CloseChunkInfo pulses it if it exists.
    if (!m_chunkCloseEvent) {
        try {
            m_chunkCloseEvent.reset(new (std::nothrow) ZqEvent(true));
        } catch (...) {
            // The waiting side treats a missing event as a failed wait.
        }
    }
    // True means the archive file was found and marked, even if the event could not be made.
    return true;
}

bool ChunkInfo::resetArchFileCloseState(int afId) {
    auto it = m_archFileMap.find(afId);
    if (it == m_archFileMap.end()) return false;
    // Only a pending close moves on, so a file that was never marked does not start to count as
    // closing.
    if (it->second.m_closeState == 1) it->second.m_closeState = 2;
    return true;
}

bool ChunkInfo::resetAllArchFileCloseState() {
    for (auto& kv : m_archFileMap)
        if (kv.second.m_closeState == 1) kv.second.m_closeState = 2;
    return true;
}

int ChunkInfo::getCloseArchFileCount() const {
    // State 2 still counts, so resetting a pending close does not lower the number.
    return static_cast<int>(std::count_if(m_archFileMap.begin(), m_archFileMap.end(), [](auto const& kv) {
        return kv.second.m_closeState == 1 || kv.second.m_closeState == 2;
    }));
}

// The return value says whether the archive file is known, and closed carries the answer; an
// unknown file gives -1 with closed set to false.
int ChunkInfo::getChunkClosedState(int afId, bool& closed) const {
    auto it = m_archFileMap.find(afId);
    if (it == m_archFileMap.end()) {
        closed = false;
        return -1;
    }
    closed = it->second.m_chunkClosed;
    return 0;
}

int ChunkInfo::resetChunkClosedState(int afId) {
    auto it = m_archFileMap.find(afId);
    if (it == m_archFileMap.end()) return -1;
    it->second.m_chunkClosed = false;
    return 0;
}

void ChunkInfo::setEncryptionKeys(int afId, int encType, std::string const& dataEncKey, std::string const& rsaPriKey,
                                  int needPassPhrase) {
    auto it = m_archFileMap.find(afId);
    // An unknown archive file is passed over without a log line, and the caller is not told.
    if (it == m_archFileMap.end()) return;
    CDMArchFileInfo& r = it->second;
    r.m_encryptionType = encType;
    ReplaceKeyText(r.m_dataEncKey, dataEncKey);
    ReplaceKeyText(r.m_rsaPriKey, rsaPriKey);
    r.m_needPassPhrase = needPassPhrase;
    // Logs the lengths of the keys, never their text, and nothing at all when every value is empty
    // or zero.
    if (encType || !dataEncKey.empty() || !rsaPriKey.empty() || needPassPhrase)
        ZQlog(m_log.get(), 1, "encType=%d, dataEncKey=(%d bytes), rsaPriKey=(%d bytes), needPassPhrase=%d", encType,
              static_cast<int>(dataEncKey.size()), static_cast<int>(rsaPriKey.size()), needPassPhrase);
}

void ChunkInfo::setNASObjNameandVersion(int afId, unsigned long version, std::string const& name) {
    auto it = m_archFileMap.find(afId);
    if (it == m_archFileMap.end()) return;
    ZQlog(m_log.get(), 1, "NASObjVersion=%lu, NASobjNameLength=%d", version, static_cast<int>(name.size()));
    it->second.m_nasObjVersion = version;
    it->second.m_nasObjName = name;
}

std::string ChunkInfo::getClientMachineName(int const& afId) {
    auto it = m_archFileMap.find(afId);
    if (it == m_archFileMap.end()) {
        ZQlog(m_log.get(), 1,
              "**ERROR** Could not get Client machine name for archive file id = %d as this archFile is not found in "
              "the chunk map.",
              afId);
        // The caller cannot tell this from a record whose client name is empty; the log line does.
        return {};
    }
    return it->second.m_clientName;
}

bool ChunkInfo::GetDedupSecondaryObjectsSize(unsigned long long& out) const {
    if (m_archFileMap.empty()) return false;
    // Taken from the first record alone, not summed over the chunk; with an empty map the output
    // is left untouched.
    out = static_cast<unsigned long long>(m_archFileMap.begin()->second.m_secondaryObjSize);
    return true;
}
