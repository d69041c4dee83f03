#pragma once
// Archive-manager client of the central server. The stand-in keeps archive files, chunks
// and their offsets in the central-server database of the platform home, so that every
// client, in this process or another, sees what the others committed. Every call is
// recorded under its name ("ArchiveManagerDS::getChunk", ...) and fails when a fault is
// planned for that name.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/YjError.h"
#include "platform/server/ArMgrMsgHandler.h"
#include "platform/server/ArchiveManagerMsgs.h"

// An archive file's deduplication as its chunk closes reported it: blocks stored new
// (primaries) and blocks that referenced stored ones (references), with their bytes.
struct ArchiveFileDedup {
    int64_t primaries = 0;
    int64_t primaryBytes = 0;
    int64_t primaryMetadataBytes = 0;
    int64_t references = 0;
    int64_t referencedBytes = 0;
    int64_t referenceMetadataBytes = 0;
};

// One archive file of a copy as an operator's listing shows it.
struct ArchiveFileListing {
    int64_t afId = 0;
    int64_t copyId = 0;
    std::string name;
    // Closed by its writer, or ended by a backup that failed (never both).
    bool closed = false;
    bool failed = false;
    // Bytes of its committed chunks: all of it once closed, what a failed or unfinished
    // backup left on media otherwise.
    int64_t physSize = 0;
    int64_t logSize = 0;
    // When its backup started (seconds since the epoch; 0 when not recorded) and what it was
    // given to read (none recorded by a platform home of before).
    int64_t backupTime = 0;
    std::vector<std::string> sources;
    // Committed chunks holding a part of it, and the volumes they are on, ascending.
    int64_t chunks = 0;
    std::vector<int64_t> volumes;
    // Whether a committed chunk reported deduplication for it, and the sums over them.
    bool dedup = false;
    ArchiveFileDedup dedupSums;
    // Whether its data is encrypted under a key of its own.
    bool encrypted = false;
};

class ArchiveManagerDS {
public:
    // Error numbers of the archive manager.
    static constexpr int64_t kErrNoSuchArchFile = 0x10000003;
    static constexpr int64_t kErrNoSuchChunk = 0x10000004;
    static constexpr int64_t kErrNoMoreChunks = 0x10000005;
    static constexpr int64_t kErrBadRequest = 0x10000006;
    static constexpr int64_t kErrNotConfigured = 0x10000007;

    explicit ArchiveManagerDS(int64_t jobId = 0) : m_llJobId(jobId) {}

    int64_t JobId() const { return m_llJobId; }

    // Arguments: ullArg = {archive file id, archive group id, Ardmesh id, copy id, job id},
    // sText = media host client name. The copy's record is answered, else any copy's.
    CYjError getAfileInfo(GetAfileInfoArgs_t const& args, GetAfileInfoRet_t& ret);
    // Creates the archive file's record in a copy; an existing one is left as it is.
    CYjError createAfile(CreateAfileArgsDS_t const& args);
    // Hands out a chunk id for writing. A scripted answer under the call's name,
    // "reuse <chunk> <physStart> <logStart> <phys> <log> <uncomp>", hands back an
    // existing chunk instead (what a store that appends receives).
    CYjError getNewChunkId(GetNewChunkIdArgsDS_t const& args, GetNewChunkIdRetDS_t& ret);
    CYjError setVolumeIdForChunk(SetVolumeIdForChunkArgsDS_t const& args);
    // Phase 1 of a chunk close: the archive files' start offsets on the request's copy. A
    // scripted answer "empty" answers no entry at all.
    CYjError getCloseChunkInfo(CloseChunkArgsDS_t const& args, CloseChunkInfoRetDS_t& ret);
    // Phase 2: commits the chunk with its archive files and answers the next chunk id. The
    // dedup counters of an entry are kept when it counts any or carries per-split sizes
    // (a chunk of a dedup store).
    CYjError closeChunk(CloseChunkArgsDS_t const& args, int64_t& nextChunkId);
    CYjError closeAfile(CloseAfileArgsDS_t const& args);
    // Every archive file of every copy, by id then copy. Reads only.
    CYjError listAfiles(std::vector<ArchiveFileListing>& out);
    // The committed chunk holding the offset (0 gives the first chunk).
    CYjError getChunk(GetChunkArgsDS_t const& args, GetChunkRetDS_t& ret);
    // The committed chunk after the current one; kErrNoMoreChunks after the last.
    CYjError getNextChunk(GetNextChunkArgsDS_t const& args, GetChunkRetDS_t& ret);
    CYjError getAgingRule(uint32_t copyId, GetAgingRuleRetDS_t& ret);
    // The text with which wrapped keys are decrypted, in clear; the caller wipes it. Kept
    // wrapped at rest. Never recorded.
    CYjError getNetworkPassword(std::string& password);

    // The client's message handler (and its message cache).
    ArMgrMsgHandler* getMsgHandler() { return &m_msgHandler; }

private:
    int64_t m_llJobId;
    ArMgrMsgHandler m_msgHandler;
};

// The network password as kept at rest (Zqc::wrapText form); the host's configuration
// hands it out in this form.
CYjError GetWrappedNetworkPassword(std::string& wrapped);

// Release version text of the central server; 0 on success.
int GetAHReleaseVersion(std::string& version);

// Number of an administrative domain (Ardmesh).
class ZQArdmesh {
public:
    explicit ZQArdmesh(uint32_t ardmeshId) : m_uId(ardmeshId) {}
    // 0 on success.
    int getArdmeshNumber(uint64_t& number) const;

private:
    uint32_t m_uId;
};

// What the central server's operator configures. Tests and the example host set these;
// the data-path library never calls them.
namespace centraladmin {
CYjError SetAgingRule(uint32_t copyId, uint64_t retainDays, uint64_t extendedRetainDays);
// Stored wrapped; fails when no key-wrap secret is configured.
CYjError SetNetworkPassword(std::string const& password);
CYjError SetReleaseVersion(std::string const& version);
// Appends a key record of an archive file to the key table the key query answers; several
// records of one archive file are answered in the order they were added.
CYjError AddAfileKey(uint32_t amId, uint32_t copyId, uint64_t afId, uint32_t cipherType, std::string const& wrappedKey);
// The key texts the archive-file query answers for an archive file (Create keeps them
// for the chunk-map trailer).
CYjError SetAfileKeyTexts(uint64_t afId, uint32_t copyId, uint32_t keyKind, uint32_t encryptionType,
                          std::string const& dataEncKey, std::string const& rsaPriKey, uint32_t needPassPhrase);
CYjError SetArdmeshNumber(uint32_t ardmeshId, uint64_t number);
CYjError SetApplication(int64_t appId, int64_t appType, std::string const& clientName);
// Texts as the application manager's table holds them; an empty text is a missing value.
CYjError SetAppTypeParams(int64_t appType, std::string const& chunkSizeMB, std::string const& updateIntervalSec);
// Ends an archive file whose backup failed: it no longer counts as open, and no listing
// takes it for a complete one. Its uncommitted chunks stay uncounted.
CYjError FailAfile(uint32_t copyId, uint64_t afId);
}  // namespace centraladmin

namespace zqcontrol::server {
// Operation names of the stand-in above for zqcontrol::Faults, Recorder and Script.
inline constexpr char kOpArchiveManagerDSCloseAfile[] = "ArchiveManagerDS::closeAfile";
inline constexpr char kOpArchiveManagerDSCloseChunk[] = "ArchiveManagerDS::closeChunk";
inline constexpr char kOpArchiveManagerDSCreateAfile[] = "ArchiveManagerDS::createAfile";
inline constexpr char kOpArchiveManagerDSGetAfileInfo[] = "ArchiveManagerDS::getAfileInfo";
inline constexpr char kOpArchiveManagerDSGetAgingRule[] = "ArchiveManagerDS::getAgingRule";
inline constexpr char kOpArchiveManagerDSGetChunk[] = "ArchiveManagerDS::getChunk";
inline constexpr char kOpArchiveManagerDSGetCloseChunkInfo[] = "ArchiveManagerDS::getCloseChunkInfo";
inline constexpr char kOpArchiveManagerDSGetNetworkPassword[] = "ArchiveManagerDS::getNetworkPassword";
inline constexpr char kOpArchiveManagerDSGetNewChunkId[] = "ArchiveManagerDS::getNewChunkId";
inline constexpr char kOpArchiveManagerDSGetNextChunk[] = "ArchiveManagerDS::getNextChunk";
inline constexpr char kOpArchiveManagerDSSetVolumeIdForChunk[] = "ArchiveManagerDS::setVolumeIdForChunk";
inline constexpr char kOpGetAHReleaseVersion[] = "GetAHReleaseVersion";
inline constexpr char kOpZQArdmeshGetArdmeshNumber[] = "ZQArdmesh::getArdmeshNumber";
}  // namespace zqcontrol::server
