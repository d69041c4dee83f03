// Data verification of deduplicated storage: the stored blocks of one chunk, SFile by
// SFile, counted into the mount path's statistics.
#include <cerrno>
#include <algorithm>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/SDDBMntPathInfo.h"
#include "MediaFileSystem/MountPathInfo.h"
#include "MediaFileSystem/SIFile.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "common/ZQlog.h"
#include "common/DmErrorCodes.h"
#include "platform/base/YjFile.h"
#include "platform/base/ZqAssert.h"
#include "platform/base/ZqException.h"
#include "platform/base/ZqTime.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/counters/StopWatch.h"
#include "platform/fs/FSInterface.h"
#include "platform/identity/LoggedOnUser.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/MMS2BaseError.h"

// Holds 0 until MountPathAccessCheckAttempts first reads the setting; after that every mover of
// the process shares the stored count.
std::atomic<uint32_t> DataMoverSingleInstancer::s_uMaxAttemptCount{0};

namespace {

// Prefix for the log lines of the initialisation, as kReadFn is for those of the chunk reads.
constexpr char kInitPrimFileFn[] = "InitPrimFile";
constexpr char kReadFn[] = "ReadChnkPrimData";

// Result codes of the verification reads.
constexpr int kTransient = -1;
// The chunk folder could not be found although its mount path answered. The codes here are
// negative because ReadChunkPrimaryData returns a byte count when it succeeds.
constexpr int kNoChunkFolder = -2;
constexpr int kIndexBad = -3;
// Comes with neededSize set to the size of the block that did not fit, so the caller can come back
// with a larger buffer.
constexpr int kBufferTooSmall = -4;
constexpr int kSFileOpenBad = -5;
constexpr int kDataDamaged = -6;
constexpr int kAccessDenied = -7;
constexpr int kMountPathUnreachable = -11;
constexpr int kSFileOpenTransient = -13;
// The next valid block lies in an SFile above the caller's limit. It has not been counted or read
// and remains the current entry.
constexpr int kAboveSFileLimit = -14;
// Results of InitPrimaryFile.
constexpr int kInitMountPathNotInList = -8;
constexpr int kInitMountPathNotInRegistry = -9;
constexpr int kInitMountPathOffline = -10;
constexpr int kInitFailed = -100;

// Flags of ReadChunkPrimaryData.
constexpr int kListOnly = 0x1;
// Has an effect only together with kListOnly: a reading call opens the SFile anyway.
constexpr int kCheckSFiles = 0x400;
// Entries without this bit go into the statistics, but are not read and their ids are not
// returned.
constexpr uint32_t kEntryValid = 0x1;

// The mount-path root that every chunk folder of a disk mount path lies below.
constexpr char kMountPathRootName[] = "ZQ_MAGNETIC";
constexpr char kAttemptCountName[] = "nMountPathAccessCheckAttemptCount";
constexpr uint32_t kDefaultAttemptCount = 5;
// A remembered result counts for this many seconds, the tenth included.
constexpr int64_t kAccessCheckFreshSecs = 10;
constexpr uint64_t kAccessCheckPauseMs = 1000;

// What the last check of one mount-path root found, and when. The time decides whether
// CheckChunkFolderAccess may still rely on the result.
struct _SMountPathAccessCheck {
    time_t tLastCheck = 0;
    bool bAccessible = false;
};

// Results of the mount-path check per root, for every mover of the process; created on
// first use under m_dataVerfActivityLock and never freed (movers may check until exit).
std::map<std::string, _SMountPathAccessCheck>* mpAccessCheck = nullptr;

// Stores a result with the current time, replacing the earlier one for that root. It takes
// m_dataVerfActivityLock itself.
void RememberAccessCheck(std::string const& root, bool accessible) {
    ZqCriticalSectionLock lock(&DataMoverSingleInstancer::m_dataVerfActivityLock);
    if (!mpAccessCheck) mpAccessCheck = new std::map<std::string, _SMountPathAccessCheck>;
    (*mpAccessCheck)[root] = {static_cast<time_t>(ZqTime::WallSeconds()), accessible};
}

// True only when the error belongs to the errno family and has this number. The family must be
// compared too, since another family may use the same number for something else.
bool IsErrNo(CYjError const& error, int e) {
    return error.IsError() && FXErrorUtil::Family(error) == FXErrorUtil::kFamilyErrNo && FXErrorUtil::Number(error) == e;
}

}  // namespace

// The primary file's store parameters: the cloud store (with its cache mount path), the
// data server's or the mount path's own, each with the mount path's user.
void DataMoverSingleInstancer::FillPrimaryFileParams(CFSInitParams& params, SMountInfo const& info, int volumeId,
                                                     int mountPathId, int32_t cacheMountPath) {
    DataServerMountPathInfo const& ds = info.DataServer;
    if (m_bCloud) {
        // A cloud store is opened as type 4 when a cache mount path was found and as type 1 when
        // cacheMountPath is 0.
        params.iType = cacheMountPath != 0 ? 4 : 1;
        params.iSubType = m_iWebDeviceType;
        params.Host.sPath = info.sMountPath;
        params.iMountPathID = mountPathId;
        if (cacheMountPath != 0) {
            params.iCacheMountPathID = cacheMountPath;
            ZQlog(m_pLogDef, 1, "%s: Using mountpath [%d] as cache for hybrid cloud volume [%d].", kInitPrimFileFn,
                  cacheMountPath, volumeId);
        }
    } else if (ds.nProtocol >= DataServerMountPathInfo::kProtocolSan &&
               ds.nProtocol <= DataServerMountPathInfo::kProtocolIp) {
        // The data server description fills in its own parameters first; the mount path id, job,
        // user and client name are then set over them.
        ds.FillFSInitParams(params);
        params.iMountPathID = mountPathId;
    } else {
        params.iType = 0;
        params.iSubType = -1;
        params.Host.sPath = info.sMountPath;
        params.iMountPathID = mountPathId;
    }
    params.ullJobId = static_cast<uint64_t>(m_jobContext.jobId);
    params.uReadOptions = ~0u;
    params.User.sUserName = info.sUserName;
    params.User.sPassword = info.sPassword;
    params.User.ullToken = info.hLogonToken;
    params.sClientName = m_cargohostClientName;
}

// Binds the mover to one chunk for the verification reads. It looks up the mount path, finds the
// cache of a cloud volume or asks for a recall from tape, and then builds the file-system
// interface, the primary file and the index store from one set of parameters. Returns 0, or a
// kInit code that tells why the mount path can't be used. The read methods expect it to have
// succeeded.
int DataMoverSingleInstancer::InitPrimaryFile(uint64_t chunkId, int volumeId, int mountPathId, uint64_t domainId,
                                              _SDDBMntPathInfo* mpInfo, int engineId) {
    // Created for the first chunk and kept for later ones; it serves the recall below, not the
    // reads.
    if (!m_MediaObject) {
        m_MediaObject = new (std::nothrow) SingleInstancer_FS(&m_jobContext);
        if (!m_MediaObject) {
            ZQlog(m_pLogDef, 1, " %s : Failed to allocate memory for SingleInstancer Media Object.", kInitPrimFileFn);
            return kInitFailed;
        }
    }

    SMountInfo info;
    // Fills info on success. On failure the reason is in the mover's error code, which is read
    // before other calls can change it.
    if (!IsMPIdValid(static_cast<unsigned int>(mountPathId), static_cast<long>(domainId), info)) {
        int const code = getErrorCode();
        // The job gets a pending reason only if there is an error code to translate; the returned
        // kInit code is chosen separately.
        if (code != 0) SetJobPendingReason(getEvEventErrorCodeID(code), EV_MSG_TYPE_500, 0, nullptr);
        switch (code) {
            case DmErr::kMountPathNotInList: return kInitMountPathNotInList;
            case DmErr::kMountPathNotInRegistry: return kInitMountPathNotInRegistry;
            case DmErr::kMountPathOffline: return kInitMountPathOffline;
            default: return kInitFailed;
        }
    }

    // 0: no cache mount path. A cloud mount path not of the cloud type gets no look-up and
    // so stays a plain cloud store.
    int32_t cacheMountPath = 0;
    if (m_bCloud && info.iMountPathType == SMountInfo::kCloudMountPathType) {
        m_iWebDeviceType = info.iSubType;
        ZQlog(m_pLogDef, 1, "This is Cloud File and SubType is:[%d]", m_iWebDeviceType);
        cacheMountPath = SingleInstancer_FS::FindCacheMountPath(static_cast<uint64_t>(volumeId),
                                                                static_cast<uint32_t>(engineId), s_pHybVols,
                                                                static_cast<uint32_t>(info.iAttributes), nullptr,
                                                                nullptr, true);
        // -1 means that the look-up failed, while 0 means the volume simply has no cache. Going on
        // with -1 would pass it along as a mount path id.
        if (cacheMountPath == -1) {
            ZQlog(m_pLogDef, 1,
                  "Failed to find cloud type (regular/hybrid) for volume [%d]. mountPathId [%d]. nEngineId [%d]. "
                  "MPAttr [%x].",
                  volumeId, mountPathId, engineId, static_cast<unsigned>(info.iAttributes));
            return kInitFailed;
        }
    }

    DataServerMountPathInfo const& ds = info.DataServer;
    if (!m_bCloud) {
        // A data server mount path has its own path, and the volume folder must be built below
        // that one.
        std::string const volumeFolder = CYjPath::Append(ds.bIsDataServMP ? ds.sPath : info.sMountPath,
                                                         SingleInstancer_FS::GetVolumeDirName(
                                                             static_cast<uint32_t>(volumeId)));
        m_MediaObject->SetMlmContext(m_pMsgInstance);
        unsigned int recallMountPath = 0;
        unsigned int recallSecond = 0;
        // Asked for before the store objects are built, so that a volume moved to tape has been
        // requested by the time its files are opened.
        m_MediaObject->CheckAndRecallVolumeFromTape(volumeFolder, chunkId, static_cast<unsigned int>(volumeId),
                                                    static_cast<int>(domainId), static_cast<unsigned int>(mountPathId),
                                                    recallMountPath, recallSecond,
                                                    reinterpret_cast<void*>(info.hLogonToken), true);
    }

    CFSInitParams params;
    FillPrimaryFileParams(params, info, volumeId, mountPathId, cacheMountPath);
    // mpInfo is optional here, unlike in the read methods, which take it by reference.
    if (mpInfo) mpInfo->m_strMountPath = info.sMountPath;

    // Kept as a member because CheckChunkFolderAccess probes the mount path and the chunk folder
    // through it.
    m_pPrimaryFileFS.reset(CFSInterface::GetFSInterfaceInstance(params));
    if (!m_pPrimaryFileFS) {
        ZQlog(m_pLogDef, 1, "Failed to get FS Interface instance");
        return kInitFailed;
    }

    m_pPrimaryFile = std::make_unique<CSIFile>(m_pLogDef);
    if (m_pPrimaryFile->Init(&params, chunkId, static_cast<unsigned int>(volumeId), false) != 0) {
        ZQlog(m_pLogDef, 1, "Failed to initialize primary file");
        return kInitFailed;
    }

    // A store left by an earlier chunk lets go of its token before it goes: the token
    // belongs to the mount path's user.
    if (m_pPrimarySIFS) m_pPrimarySIFS->DetachUserToken();
    m_pPrimarySIFS = std::make_unique<SingleInstancer_FS>(&m_jobContext, params, m_bZQSIDevice, m_iWebDeviceType);
    // The name is taken from the primary file after its Init, so that the index and the SFiles are
    // looked for in the same chunk folder.
    m_pPrimarySIFS->SetChunkDirName(m_pPrimaryFile->GetChunkDirName());
    m_pPrimarySIFS->AttachUserToken(reinterpret_cast<void*>(params.User.ullToken));

    // -1 tells the next read to start at the first index entry. Without it the new chunk would be
    // read from a position that belongs to the previous one.
    m_llSfileIdxPos = -1;
    return 0;
}

// Releases the index store after detaching its token, and does nothing if there is none. The
// primary file and the file-system interface stay, but the reads need the store as well and return
// kTransient until InitPrimaryFile has run again.
int DataMoverSingleInstancer::DeInitPrimaryFile() {
    if (m_pPrimarySIFS) {
        m_pPrimarySIFS->DetachUserToken();
        m_pPrimarySIFS.reset();
    }
    return 0;
}

// Reads, or with kListOnly just lists, the next run of valid blocks. Returns the bytes read, 0 for
// a listing, or a negative code. Between calls m_SFileIndexEntry holds the entry to handle next,
// not yet counted, and m_bSfileOpened tells whether its SFile is ready. endOfChunk is only ever
// set to true here: it can come together with the last run's data, and passing it in as true ends
// the call before a block is collected.
int DataMoverSingleInstancer::ReadChunkPrimaryData(int flags, bool checkIndexAccess, uint32_t sfileLimit,
                                                   char* buffer, uint32_t bufferSize, uint64_t& neededSize,
                                                   uint32_t& sfileNumber, std::vector<ReadPrimary>& primaries,
                                                   uint64_t& highestSfileOffset, _SDDBMntPathInfo& mpInfo,
                                                   bool& endOfChunk) {
    primaries.clear();
    SSfileContainerIndexEntry& E = m_SFileIndexEntry;
    if (!m_pPrimarySIFS || !m_pPrimaryFile) {
        ZQlog(m_pLogDef, 1, "%s: No chunk is bound for reading its primary data.", kReadFn);
        return kTransient;
    }
    bool const listing = (flags & kListOnly) != 0;

    int result = 0;
    // Only the first call on a chunk starts the index; later ones go on from the entry the
    // previous call stopped at.
    if (m_llSfileIdxPos == -1 &&
        StartChunkPrimaryData(listing, checkIndexAccess, bufferSize, neededSize, sfileNumber, mpInfo, result))
        return result;
    if (SkipToChunkPrimaryRun(sfileLimit, sfileNumber, mpInfo, endOfChunk, result)) return result;
    if (!m_bSfileOpened) {
        if (int const r = OpenChunkPrimarySfile(flags, sfileNumber); r != 0) return r;
    }

    // The entry is neither counted nor passed over, so a call with a buffer of neededSize bytes
    // picks up the same block. A listing copies no data and skips this test.
    if (!listing && E.SizeOnDisk > bufferSize) {
        neededSize = E.SizeOnDisk;
        return kBufferTooSmall;
    }

    // Taken now because collecting the run moves E on to the entry after it.
    uint64_t const start = E.SFileOffset;
    uint64_t total = 0;
    if (int const r = CollectChunkPrimaryRun(bufferSize, sfileNumber, primaries, highestSfileOffset, mpInfo,
                                             endOfChunk, total);
        r != 0)
        return r;
    // The run has at least one block, so a total of 0 means that its entries claim to take no room
    // on disk.
    if (total == 0) {
        ZQlog(m_pLogDef, 1, "%s: Internal Error while trying to read from Sfile offset [%llu]", kReadFn,
              static_cast<unsigned long long>(start));
        return kDataDamaged;
    }
    if (listing) return 0;
    return ReadChunkPrimaryRun(buffer, start, total, mpInfo);
}

// Opens the index and loads the first entry. Returns true when the caller must stop and return
// result, false when it can go on.
bool DataMoverSingleInstancer::StartChunkPrimaryData(bool listing, bool checkIndexAccess, uint32_t bufferSize,
                                                     uint64_t& neededSize, uint32_t& sfileNumber,
                                                     _SDDBMntPathInfo& mpInfo, int& result) {
    SingleInstancer_FS* const S = m_pPrimarySIFS.get();
    SSfileContainerIndexEntry& E = m_SFileIndexEntry;
    m_bSfileOpened = false;
    // The probe is optional. Its failures are told apart from those of the first read because a
    // refused access then points at the mount path rather than at the index.
    if (checkIndexAccess) {
        int const probe = S->TryOpeningSFileContainerIndex();
        if (probe != 0) {
            sfileNumber = 0;
            result = GetDataVerfErrorForSFileIndexOpenFailure(probe, true);
            return true;
        }
    }
    int const first = S->GetFirstSfileContainerIndexEntry(&m_llSfileIdxPos, E);
    if (first != 0) {
        sfileNumber = 0;
        // A later call starts the chunk again rather than from a position never read.
        m_llSfileIdxPos = -1;
        result = GetDataVerfErrorForSFileIndexOpenFailure(first, false);
        return true;
    }
    mpInfo.InitLogging(m_pLogDef);
    mpInfo.SetIsCloud(m_bCloud);
    if (m_bCloud && mpInfo.IsCloudAccurate()) {
        auto& kept = mpInfo.GetSfileSizes();
        // The sizes are fetched into a copy and written back only on success, so a failed look-up
        // leaves the kept sizes as they were.
        std::map<int32_t, unsigned long long> sizes(kept.begin(), kept.end());
        int const r = S->GetSfileSizesCloud(sizes);
        if (r != 0) {
            ZQlog(m_pLogDef, 1, "Error: GetSfileSizesCloud failed.");
            // Sends the next call back to the first entry, so that the size look-up is tried
            // again.
            m_llSfileIdxPos = -1;
            result = GetDataVerfErrorForSFileIndexOpenFailure(r, false);
            return true;
        }
        for (auto const& [number, size] : sizes) kept[number] = size;
    }
    if (!listing && E.SizeOnDisk > bufferSize) {
        neededSize = E.SizeOnDisk;
        result = kBufferTooSmall;
        return true;
    }
    return false;
}

// Moves to the first valid entry in SFile sfileNumber or a later one, counting what it passes.
// Returns true when the call must end: at the end of the index, on an error, or above the limit.
// When asked for SFile 4, a valid entry of SFile 2 is counted and passed without being read.
bool DataMoverSingleInstancer::SkipToChunkPrimaryRun(uint32_t sfileLimit, uint32_t& sfileNumber,
                                                     _SDDBMntPathInfo& mpInfo, bool& endOfChunk, int& result) {
    SingleInstancer_FS* const S = m_pPrimarySIFS.get();
    SSfileContainerIndexEntry& E = m_SFileIndexEntry;
    uint32_t walkedSfile = E.SFileNumber;
    bool const startsLower = E.SFileNumber < sfileNumber;

    // Entries before the first valid one of SFile sfileNumber or later are only counted.
    result = 0;
    while (!((E.Flags & kEntryValid) != 0 && E.SFileNumber >= sfileNumber)) {
        mpInfo.UpdateCounters(E.Flags, E.SizeOnDisk, E.SFileNumber);
        // The index answers 0 for an entry, 1 for its end and -2 for a failure worth trying again;
        // other results mean that the index is bad.
        int const r = S->GetNextSfileContainerIndexEntry(&m_llSfileIdxPos, E);
        if (r == 1) {
            endOfChunk = true;
            mpInfo.UpdateSfileFragInfo();
            break;
        }
        if (r == -2) {
            ZQlog(m_pLogDef, 1, "Failed to get next SFile index entry (1). Err -2");
            result = kTransient;
            break;
        }
        if (r != 0) {
            ZQlog(m_pLogDef, 1, "Failed to get next SFile index entry (1). Err [%d]",
                  static_cast<int>(S->MediaFSGetLastError()));
            result = kIndexBad;
            break;
        }
        if (E.SFileNumber != walkedSfile) {
            walkedSfile = E.SFileNumber;
            // The open file belongs to the SFile just left, so the caller has to open the new one.
            m_bSfileOpened = false;
        }
    }
    // At the end of the index the entry is the last one, already counted: no limit applies.
    if (result == 0 && !endOfChunk && E.SFileNumber > sfileLimit) result = kAboveSFileLimit;
    if (result != 0 || endOfChunk) {
        // If the walk began below the SFile asked for and found nothing to read, the number goes
        // down by one: asked for 5 with the entry at 3, the caller gets 4. An entry below
        // sfileNumber means the number is at least 1, so the unsigned value can't wrap.
        if (startsLower) --sfileNumber;
        return true;
    }
    return false;
}

// Makes the SFile of the current entry ready and reports its number, which may be higher than the
// one asked for. A listing does not open the file and checks it only with kCheckSFiles. On failure
// m_bSfileOpened stays false, so the next call tries the same SFile again.
int DataMoverSingleInstancer::OpenChunkPrimarySfile(int flags, uint32_t& sfileNumber) {
    CSIFile* const R = m_pPrimaryFile.get();
    sfileNumber = m_SFileIndexEntry.SFileNumber;
    int r = 0;
    if ((flags & kListOnly) == 0) {
        r = R->OpenDataFile_4(0, sfileNumber, 0, true);
    } else if ((flags & kCheckSFiles) != 0) {
        r = R->IsSFileValid(sfileNumber);
    }
    if (r != 0) {
        int64_t const mm = MMS2BaseError::ConvertToMMError(R->GetLastError());
        setErrorCode(static_cast<int>(mm));
        ZQlog(m_pLogDef, 1, "Failed to open SFile [%d], MMErr [%d], Ret [%d]", static_cast<int>(sfileNumber),
              static_cast<int>(mm), r);
        // A result of -1 is lasting: corrupt data means damage, the rest a bad open. A result of
        // -2 may pass, and hardware errors get their own code so that the caller can tell them
        // from other transient ones.
        if (r == -1) return mm == MMErr::kCorruptData ? kDataDamaged : kSFileOpenBad;
        if (r == -2)
            return mm == MMErr::kTapeHardwareError || mm == MMErr::kStorageHardwareError ? kSFileOpenTransient
                                                                                           : kTransient;
        return kSFileOpenBad;
    }
    // Set for listings too, where it means that the SFile has been dealt with, so its check runs
    // once and not again for every run.
    m_bSfileOpened = true;
    return 0;
}

// Gathers blocks until the SFile, the buffer or the index ends, and leaves the first entry not
// taken in m_SFileIndexEntry. With a buffer of 1000 and sizes 400, 500 and 300, room falls to 600
// and then 100, so the third block waits for the next call and total is 900.
int DataMoverSingleInstancer::CollectChunkPrimaryRun(uint32_t bufferSize, uint32_t sfileNumber,
                                                     std::vector<ReadPrimary>& primaries,
                                                     uint64_t& highestSfileOffset, _SDDBMntPathInfo& mpInfo,
                                                     bool& endOfChunk, uint64_t& total) {
    SingleInstancer_FS* const S = m_pPrimarySIFS.get();
    SSfileContainerIndexEntry& E = m_SFileIndexEntry;
    // One run: consecutive valid blocks of this SFile that fit the buffer together.
    uint64_t room = bufferSize;
    for (;;) {
        // The first block is taken without a room test: a reading call has already compared it
        // with the buffer, and a listing may take it whatever its size.
        primaries.emplace_back(E.PrimaryRecordId, static_cast<int>(E.SizeOnDisk));
        total += E.SizeOnDisk;
        // Stops at 0, because in a listing the first block may be larger than the buffer and the
        // unsigned difference would wrap.
        room = room > E.SizeOnDisk ? room - E.SizeOnDisk : 0;
        highestSfileOffset = std::max<uint64_t>(highestSfileOffset, E.SFileOffset);
        mpInfo.UpdateCounters(E.Flags, E.SizeOnDisk, E.SFileNumber);
        int const r = S->GetNextSfileContainerIndexEntry(&m_llSfileIdxPos, E);
        if (r == 1) {
            endOfChunk = true;
            mpInfo.UpdateSfileFragInfo();
            break;
        }
        if (r == -2) {
            ZQlog(m_pLogDef, 1, "Failed to get next SFile index entry (2). Err -2");
            return kTransient;
        }
        if (r != 0) {
            ZQlog(m_pLogDef, 1, "Failed to get next SFile index entry (2). Err [%d]",
                  static_cast<int>(S->MediaFSGetLastError()));
            return kIndexBad;
        }
        // sfileNumber is a copy and still names the SFile of this run, so the caller's number fits
        // the blocks it gets back.
        if (E.SFileNumber != sfileNumber) {
            m_bSfileOpened = false;
            break;
        }
        // The run is read in one go from its first offset, so an invalid entry has to end it: its
        // bytes would lie between the valid blocks.
        if ((E.Flags & kEntryValid) == 0 || room < E.SizeOnDisk) break;
    }
    return 0;
}

// Reads total bytes from start in a single call, which relies on the blocks of the run lying back
// to back. The index has already moved past the run, so the next call does not retry a failed
// read; the caller's list of primaries tells which blocks were affected.
int DataMoverSingleInstancer::ReadChunkPrimaryRun(char* buffer, uint64_t start, uint64_t total,
                                                  _SDDBMntPathInfo& mpInfo) {
    CSIFile* const R = m_pPrimaryFile.get();
    int const seek = R->Seek(start);
    if (seek != 0) {
        ZQlog(m_pLogDef, 1, "%s: Cannot seek to offset [%llu], errCode [%d]", kReadFn,
              static_cast<unsigned long long>(start), seek);
        return seek == -2 ? kTransient : kDataDamaged;
    }

    // Times the read alone, without the seek, and only a complete read enters the speed figure.
    CStopWatch watch;
    watch.Start();
    unsigned int const got = R->ReadData(buffer, static_cast<unsigned int>(total));
    watch.Stop();
    if (got == total) {
        mpInfo.UpdateReadSpeed(watch.Time(), total);
        return static_cast<int>(total);
    }
    ZQlog(m_pLogDef, 1, "%s: Cannot read [%d] bytes. ReadBytes [%d]. Sfile Curr/Next=%d", kReadFn,
          static_cast<int>(total), static_cast<int>(got), static_cast<int>(m_SFileIndexEntry.SFileNumber));
    ZQlog(m_pLogDef, 1, "%s: Attempted to read [%d] bytes @ offset [%llu] from [%s] Sfile [%u]", kReadFn,
          static_cast<int>(total), static_cast<unsigned long long>(start), R->GetChunkDirName().c_str(),
          static_cast<unsigned>(R->GetSFileNumber()));
    // The two marker values say that the read itself failed, which may pass. A short count means
    // that the SFile ends before the index says it should, and that is damage.
    return got == CSIFile::kReadBad || got == CSIFile::kReadNotBad ? kTransient : kDataDamaged;
}

// Appends the ids of valid blocks without clearing ids first. It shares the index position with
// ReadChunkPrimaryData, but here the current entry is already used up, while there it is still to
// be handled. Mixing the two on one bound chunk would skip or repeat an entry.
int DataMoverSingleInstancer::ReadPrimaryDataIds(std::vector<uint64_t>& ids, uint32_t idLimit, bool& endOfChunk,
                                                 bool checkIndexAccess) {
    SingleInstancer_FS* const S = m_pPrimarySIFS.get();
    SSfileContainerIndexEntry& E = m_SFileIndexEntry;
    if (!S || !m_pPrimaryFile) {
        ZQlog(m_pLogDef, 1, "%s: No chunk is bound for reading its primary data.", "ReadPrimaryDataIds");
        return kTransient;
    }
    uint32_t added = 0;
    // A limit of 0 means no limit. Only ids added by this call count, not those already in the
    // vector.
    auto full = [&] { return idLimit != 0 && added >= idLimit; };

    if (m_llSfileIdxPos == -1) {
        if (checkIndexAccess) {
            int const probe = S->TryOpeningSFileContainerIndex();
            if (probe != 0) return GetDataVerfErrorForSFileIndexOpenFailure(probe, true);
        }
        int const first = S->GetFirstSfileContainerIndexEntry(&m_llSfileIdxPos, E);
        if (first != 0) {
            // Puts the start mark back, so that a later call begins with the first entry again.
            m_llSfileIdxPos = -1;
            return GetDataVerfErrorForSFileIndexOpenFailure(first, false);
        }
        if ((E.Flags & kEntryValid) != 0) {
            ids.push_back(E.PrimaryRecordId);
            ++added;
        }
        // Needed for a limit of 1, which the first entry alone can reach.
        if (full()) return 0;
    }
    for (;;) {
        int const r = S->GetNextSfileContainerIndexEntry(&m_llSfileIdxPos, E);
        if (r == 1) {
            endOfChunk = true;
            return 0;
        }
        if (r == -2) {
            ZQlog(m_pLogDef, 1, "Failed to get next SFile index entry. Err -2");
            return kTransient;
        }
        if (r != 0) {
            ZQlog(m_pLogDef, 1, "Failed to get next SFile index entry. Err [%d]",
                  static_cast<int>(S->MediaFSGetLastError()));
            return kIndexBad;
        }
        if ((E.Flags & kEntryValid) == 0) continue;
        ids.push_back(E.PrimaryRecordId);
        ++added;
        // When the limit is met by the last entry of the index, endOfChunk is still unset; the
        // next call sets it and adds no id.
        if (full()) return 0;
    }
}

// Turns a failed index open into a verification code, from the outside in: logon and mount path
// first, then the chunk folder, and the index itself last. A missing chunk folder is thus reported
// as such and not as a bad index. Cloud stores skip the folder check.
int DataMoverSingleInstancer::GetDataVerfErrorForSFileIndexOpenFailure(int indexResult, bool fromAccessProbe) {
    int64_t const err = media_fsTapeCat::MediaFSGetLastError(m_pPrimarySIFS.get());
    if (fromAccessProbe && (err == MMErr::kAccessDenied || err == MMErr::kLogonFailure)) return kMountPathUnreachable;
    if (indexResult == -2 && err == MMErr::kImpersonation) {
        ZQlog(m_pLogDef, 1, "Failed to get first SFile idx entry. Err [%d]", static_cast<int>(err));
        return kAccessDenied;
    }
    if (!m_bCloud) {
        try {
            // Has to outlive the folder check, so that the folders are probed as the mount path's
            // user.
            CImpersonator impersonation(m_pPrimarySIFS ? m_pPrimarySIFS->GetUserToken() : nullptr);
            int const access = CheckChunkFolderAccess(m_pPrimaryFile ? m_pPrimaryFile->GetChunkDirName()
                                                                      : std::string());
            if (access != 0) return access;
            // The folder could be reached this time, yet the store's error speaks of logon, access
            // or hardware, so the mount path is blamed rather than the index.
            if (err == MMErr::kLogonFailure || err == MMErr::kTapeHardwareError || err == MMErr::kAccessDenied)
                return kMountPathUnreachable;
        } catch (ZqException const& e) {
            ZQlog(m_pLogDef, 1, "Impersonation failure. Exception thrown [%s]", e.getMessage());
            return kAccessDenied;
        }
    }
    if (indexResult == -2) {
        ZQlog(m_pLogDef, 1, "Failed to get first SFile idx entry. Err [%d]", static_cast<int>(err));
        return kTransient;
    }
    ZQlog(m_pLogDef, 1, "Failed to get first SFile container index entry. Err [%d]", static_cast<int>(err));
    return kIndexBad;
}

uint32_t DataMoverSingleInstancer::MountPathAccessCheckAttempts() {
    uint32_t attempts = s_uMaxAttemptCount.load();
    if (attempts != 0) return attempts;
    // Set beforehand and again when getNumber returns 0, so a setting that can't be read gives 5
    // attempts.
    unsigned long value = kDefaultAttemptCount;
    ZQPlatformInfo info;
    if (info.getNumber(ZqRegNames::kCargohost, kAttemptCountName, &value) == 0) value = kDefaultAttemptCount;
    // The count runs down to 0 after each check: a configured 0 would never get there.
    uint32_t const read = value == 0 ? 1 : static_cast<uint32_t>(std::min<unsigned long>(value, UINT32_MAX));
    uint32_t expected = 0;
    // Concurrent first callers read the same value; the first one stored stands.
    s_uMaxAttemptCount.compare_exchange_strong(expected, read);
    return s_uMaxAttemptCount.load();
}

// Tells a mount path that is away for a while from a chunk folder that is really gone. The root
// must answer in every round; a recent result shared by the movers can settle the matter sooner,
// and only then is the chunk folder looked up. With 5 attempts and no recent result, that makes
// five probes with four pauses of one second.
int DataMoverSingleInstancer::CheckChunkFolderAccess(std::string const& chunkFolder) {
    uint32_t attempts = MountPathAccessCheckAttempts();
    errno = 0;

    size_t const at = chunkFolder.find(kMountPathRootName);
    if (at == std::string::npos) {
        ZQlog(m_pLogDef, 1, "Invalid mount path [%s] encountered.", chunkFolder.c_str());
        return kTransient;
    }
    // Cuts the path off behind the root name, so /mnt/a/ZQ_MAGNETIC/x gives /mnt/a/ZQ_MAGNETIC.
    // All chunks below that root share one remembered result.
    std::string const root = chunkFolder.substr(0, at) + kMountPathRootName;
    {
        ZqCriticalSectionLock lock(&m_dataVerfActivityLock);
        // Created before the loop, because the look-up there uses the map without testing for
        // null.
        if (!mpAccessCheck) mpAccessCheck = new std::map<std::string, _SMountPathAccessCheck>;
    }

    time_t lastCheck = 0;
    for (;;) {
        bool exists = false;
        CYjError error;
        if (m_pPrimaryFileFS) {
            error = m_pPrimaryFileFS->PathExists(root.c_str(), &exists);
        } else {
            ZQlog(m_pLogDef, 1, "FS Interface NULL for MP [%s].", root.c_str());
            error = FXErrorUtil::ErrorErrNo(FXCODELOCATION, EINVAL, "No file-system interface");
        }
        if (error.IsError() || !exists) {
            ZQlog(m_pLogDef, 1, "MP [%s] not found, considering it as transient error. Exists = [%d], Err=[%s]",
                  root.c_str(), exists ? 1 : 0, error.AsString().c_str());
            // Shared with the other movers, which treat the root as inaccessible for the next
            // seconds even if their own probe succeeds.
            RememberAccessCheck(root, false);
            return kTransient;
        }

        // A copy is taken, so the lock is not held while logging or sleeping.
        std::optional<_SMountPathAccessCheck> cached;
        {
            ZqCriticalSectionLock lock(&m_dataVerfActivityLock);
            auto it = mpAccessCheck->find(root);
            if (it != mpAccessCheck->end()) cached = it->second;
        }
        time_t const now = static_cast<time_t>(ZqTime::WallSeconds());
        // A failure remembered at second 100 still counts at 110. At 111 it is stale, and the root
        // has to pass the remaining attempts instead.
        if (cached && now - cached->tLastCheck <= kAccessCheckFreshSecs) {
            if (!cached->bAccessible) {
                ZQlog(m_pLogDef, 1, "Mount path [%s] is inaccessible, considering it as transient error. Err=[%d]",
                      root.c_str(), errno);
                return kTransient;
            }
            lastCheck = cached->tLastCheck;
            break;
        }
        if (--attempts == 0) {
            // Every attempt found the root, so other movers can rely on this result and skip the
            // pauses.
            RememberAccessCheck(root, true);
            break;
        }
        ZqTime::SleepMs(kAccessCheckPauseMs);
    }

    ZQlog(m_pLogDef, 1, "Mount path [%s] is accessible. LastAccessChkTime [%d], CurrTime [%d]", root.c_str(),
          static_cast<int>(lastCheck), static_cast<int>(ZqTime::WallSeconds()));
    bool exists = false;
    errno = 0;  // the log lines above may have left one
    // The interface can't be null here: without one, the loop has already returned kTransient.
    CYjError const error = m_pPrimaryFileFS->PathExists(chunkFolder.c_str(), &exists);
    // Denial may show in errno or in the returned error, so both are tested. It must not be
    // reported as a missing folder, since the data may well be there.
    bool const denied = errno == EACCES || IsErrNo(error, EACCES);
    if (error.IsError() || !exists || denied) {
        ZQlog(m_pLogDef, 1, "Chunk folder [%s] not found. Err=[%d]", chunkFolder.c_str(), denied ? EACCES : errno);
        return denied ? kAccessDenied : kNoChunkFolder;
    }
    return 0;
}

// Logs the read offsets when the chunk has a single archive file, and goes on to the primary file
// only while one is in use.
void DataMoverSingleInstancer::LogPrimaryFileDetails() {
    int const afId = m_chunkInfo.getLoneArchiveFileId();
    CDMArchFileInfo af;
    // An id of -1 means there is no single archive file to report, so the offsets are left out.
    if (afId != -1 && m_chunkInfo.getArchFileInfoFromMap(afId, af)) {
        ZQlog(m_pLogDef, 1, "The current Read offset into the chunk Physical %lld Logical %lld ArchFileId %d",
              static_cast<long long>(af.m_currentPhysicalOffset), static_cast<long long>(af.m_currentLogicalOffset),
              afId);
    }
    if (!m_bUsingPrimaryFile) return;
    if (m_bUseLookAhead && !zqassert("m_bUseLookAhead == false", __FILE__, __func__, __LINE__)) return;
    if (!m_pPrimaryFile) {
        zqassert("m_pPrimaryFile.get() != __null", __FILE__, __func__, __LINE__);
        return;
    }
    m_pPrimaryFile->ToString();
}
