/*
 * Common base for media back ends: it sets up a stream's state and buffers, keeps the last error,
 * and supplies neutral defaults for operations that a particular medium may replace. Init copies
 * the parameters, logs the user on, gets the volume facts and block size through the media
 * manager, cuts the buffers to that block size and ends in a medium-specific hook. Buffers,
 * staging offsets and the block-written check all depend on the block size, so SetVolBlockSize
 * adjusts them together. The last part lists collected files and reports volume sizes.
 */
#include "MediaFileSystem/cargohostFS.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "MediaFileSystem/VolumeDirectorySize.h"
#include "common/ZQlog.h"
#include "platform/base/WinErrorCodes.h"
#include "platform/base/YjError.h"
#include "platform/base/ZqTime.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/log/EvDebug.h"
#include "platform/server/MMS2BaseError.h"
#include "platform/server/ZQJobClient.h"
#include "platform/server/ZQMediaManager.h"
#include "platform/server/MMErrorCodes.h"
#include "common/DmErrorCodes.h"

namespace {

// Last error numbers of the media file system.

bool ReadCargohostNumber(char const* name, unsigned int& value) {
    // False means the setting was not read. Callers set the value to 0 beforehand and treat a
    // stored 0 like a missing setting.
    ZQPlatformInfo info;
    return info.getNumber(ZqRegNames::kCargohost, name, &value) != 0;
}

// Integer division rounds down, so block - 1 is added first: 102400 bytes with 65536-byte blocks
// gives 167935 / 65536 = 2 blocks, or 131072 bytes. A size below one block, 0 included, gives one
// block. The block must be positive.
long long RoundUpToBlocks(long long size, long long block) {
    if (size < block) return block;
    return (size + block - 1) / block * block;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Identity of an object on media

MediaFSArchiveFileId_t::MediaFSArchiveFileId_t()
    : m_bReuse(false), m_nHardwareKeyState(2), m_bReadHint(false), m_bHotTier(false) {}

MediaFSArchiveFileId_t::~MediaFSArchiveFileId_t() = default;

// ---------------------------------------------------------------------------------------
// Construction and destruction

media_fsTapeCat::media_fsTapeCat(_JobContext* jobContext) : m_pJobContext(jobContext) {
    // Both loggers must exist before the first Log call further down, because Log writes to each
    // of them.
    m_pLogDef = new _ZqLogDef();
    InitZQlog(m_pLogDef, "MEDIAFS    ", "V_MEDIAFS", static_cast<int64_t>(::getpid()));
    ZQlogSetJobContext(m_pLogDef, m_pJobContext);
    m_pDebug = std::make_unique<EvDebug>("MEDIAFS");
    std::memset(m_szTrailer, 0, sizeof m_szTrailer);
    std::memset(m_szHeader, 0, sizeof m_szHeader);
    std::memset(m_szMessage, 0, sizeof m_szMessage);
    std::memset(m_szPath, 0, sizeof m_szPath);
    std::memset(m_szDisplayText, 0, sizeof m_szDisplayText);
    Log(2, "MediaFS Constructor Invoked");
    MediaFSSetLastError(0);
}

media_fsTapeCat::~media_fsTapeCat() {
    // Goes first because it may write to the log, whose definition is deleted last for the same
    // reason. Called from a destructor, this runs the version of this class and not a derived
    // override.
    closeDeviceHandle();
    delete m_pVolInfo;
    delete m_pDriveInfo;
    delete m_pJobClient;
    delete m_pLogDef;
}

// ---------------------------------------------------------------------------------------
// Helpers

void media_fsTapeCat::Log(int level, char const* format, ...) const {
    // The text is formatted once, cut at 4095 characters, because two loggers need it and a
    // va_list cannot be walked twice without a copy. It is passed on as an argument to "%s", so
    // percent signs in a path are not read as format codes.
    char line[4096];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    ZQlog(m_pLogDef, level, "%s", line);
    m_pDebug->DebugLvl("media_fs", level, static_cast<long long>(JobId()), "%s", line);
}

// Keeps the text in the message buffer besides logging it. Text too long for the buffer is cut,
// and Log applies its own limit after that.
void media_fsTapeCat::SetMessage(int level, char const* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(m_szMessage, sizeof m_szMessage, format, ap);
    va_end(ap);
    Log(level, "%s", m_szMessage);
}

void media_fsTapeCat::SetLastError(long long code, char const* text) {
    MediaFSSetLastError(code);
    m_sErrorString = text;
}

// With 65536-byte blocks, a result of 65536 passes and a short 32768 does not. A result of -1
// passes only when eom is 1 and m_bCloseChunk is set.
bool media_fsTapeCat::BlockWritten(long result, int eom) const {
    return result == m_nVolBlockSize || (result == -1 && eom == 1 && m_bCloseChunk);
}

// A path exactly as long as the buffer is refused too, since the terminator needs a byte. After a
// refusal the old path stays in place; null is stored as an empty path.
bool media_fsTapeCat::SetPath(char const* path) {
    if (!path) path = "";
    size_t const n = std::strlen(path);
    if (n >= sizeof m_szPath) {
        Log(1, "**ERROR** The access path of %zu characters does not fit the media path", n);
        return false;
    }
    std::memcpy(m_szPath, path, n + 1);
    return true;
}

// ---------------------------------------------------------------------------------------
// Default virtual operations

long media_fsTapeCat::ConvertAndSetLastMMError(CYjError error) {
    long long const number = MMS2BaseError::ConvertToMMError(error);
    // The error's own words: a host shows this text, and the code locations are for the log.
    m_sErrorString = FXErrorUtil::Text(error);
    // An error without words of its own still leaves the host some text, taken from its full
    // string form.
    if (m_sErrorString.empty()) m_sErrorString = error.AsString();
    MediaFSSetLastError(number);
    return static_cast<long>(number);
}

bool media_fsTapeCat::CheckQuitFlag() { return m_bQuit; }
int media_fsTapeCat::WriteIntercept(char const*, unsigned long, DmDataType) { return 0; }
int media_fsTapeCat::WriteInterceptPadding(int) { return 0; }
int media_fsTapeCat::shouldFlushBuffer() { return 1; }

// Setting the handle to -1 makes a second call do nothing, so an explicit close and the destructor
// can both run.
void media_fsTapeCat::closeDeviceHandle() {
    if (fdnative > 0) {
        Log(2, "Closing file  handle ");
        ::close(fdnative);
        fdnative = -1;
    }
}

void media_fsTapeCat::setMaxChunkSize(long long) {}
int media_fsTapeCat::isNAS() { return 0; }
// The volume info object doubles as the initialised mark: InitFromMediaManager creates it, and
// Init tests it to refuse a second plain call. For DM_USER_APPLN_DR_READER Init skips that step
// and leaves the pointer null.
bool media_fsTapeCat::isInitialized() { return m_pVolInfo != nullptr; }

// Gives KB, whereas m_nVolBlockSize holds bytes. The result is -1 when there is no volume info or
// no reserve mount to ask.
long long media_fsTapeCat::getBlockSize() {
    if (!m_pVolInfo || !m_pReserveMount) return -1;
    return m_pReserveMount->getBlockSizeKB();
}

int media_fsTapeCat::WriteRetrySupported() {
    Log(1, "Write retry not supported for the current media type ");
    return 0;
}

int media_fsTapeCat::WriteFileMark() { return 0; }
int media_fsTapeCat::InitRecycled() { return 0; }
int media_fsTapeCat::ReInitializeMedia() { return -1; }

// Clears retry as well as failing, so a caller that looks only at the flag does not try again.
int media_fsTapeCat::RepositionMediaForWrite(bool& retry) {
    retry = false;
    Log(1, "Write Retry is being performed for a media type that does not support it ");
    return -1;
}

// The defaults from here on ignore their arguments and leave output parameters untouched. A caller
// that gets 0 from GetMetaDataSeekOffset or GetTesmarVersionFromChunkMapTrailer must not take the
// offset or the version text as filled in.
int media_fsTapeCat::SetSeekOffset(long long) { return 0; }
int media_fsTapeCat::WriteToDataFile(char const*, long, int*) { return 0; }
int media_fsTapeCat::WriteToMetaData(char const*, long, int*) { return 0; }
int media_fsTapeCat::StartDataFile(unsigned long long, unsigned long long, unsigned int) { return 0; }
int media_fsTapeCat::EndDataFile() { return 0; }
int media_fsTapeCat::getSingleInstanceID(char*, int) { return 0; }
int media_fsTapeCat::OpenDataFile(char*) { return 0; }
long media_fsTapeCat::ReadFromDataFile(char*, long) { return 0; }
long media_fsTapeCat::ReadFromMetaData(char*, long) { return 0; }
int media_fsTapeCat::GetMetaDataSeekOffset(long long, long long, long long&) { return 0; }
int media_fsTapeCat::GetTesmarVersionFromChunkMapTrailer(long long, std::string&) { return 0; }
void media_fsTapeCat::resetDataFileNumber() {}
int media_fsTapeCat::validateChunkSize() { return 1; }
int media_fsTapeCat::isHardWareEncryptionSupported() { return 0; }
int media_fsTapeCat::enableHardwareEncryption(unsigned int, unsigned char*) { return 0; }
int media_fsTapeCat::disableHardwareEncryption() { return 0; }

int media_fsTapeCat::CheckAndRecallVolumeFromTape(std::string, unsigned long long, unsigned int, int, unsigned int,
                                                  unsigned int&, unsigned int&, void*, bool) {
    return 1;
}

int media_fsTapeCat::ReleaseSiloVolResourceLock(unsigned int, bool, bool) { return 1; }
int media_fsTapeCat::LocateChunk(long long) { return 1; }
// Init itself does not lower this flag, so a quit request outlasts a re-initialisation.
void media_fsTapeCat::SetQuitFlag() { m_bQuit = true; }

// ---------------------------------------------------------------------------------------
// Set-up

int media_fsTapeCat::Init(MediaFsInitParams params, bool reinit) {
    // A second Init must leave a working object exactly as it was.
    if (!reinit && m_pVolInfo) {
        SetLastError(DmErr::kAlreadyInitialized, "Trying to re-initialize an already initialized media");
        return -1;
    }
    // Tested before any member changes, so a refused path leaves the object as it was. SetPath
    // below applies the same limit, which is why its result is not looked at.
    if (params.m_sAccessPath.size() >= sizeof m_szPath) {
        SetLastError(DmErr::kPathTooLong, "The access path of the media is too long");
        Log(1, "**ERROR** Access path of %zu characters refused", params.m_sAccessPath.size());
        return -1;
    }

    m_nVolId = params.m_nVolId;
    m_nDomainId = params.m_nDomainId;
    SetPath(params.m_sAccessPath.c_str());
    m_nMediaOpType = params.m_nUserApplicationType;
    m_pReserveMount = params.m_pReserveMount;
    m_pOMLParams = params.m_pOMLParams;
    m_pDriveDetails = params.m_pDriveDetails;
    m_nFileMarkIncrement = 1;

    if (!reinit) {
        m_nVolBlockSize = 0;
    } else {
        // Both pointers are cleared as well as freed: a failure further down, such as the logon,
        // would otherwise leave the destructor to delete them a second time. The block size is
        // kept here, while a first Init zeroes it so that AllocateStreamBuffers can fall back to
        // its default.
        delete m_pVolInfo;
        m_pVolInfo = nullptr;
        delete m_pDriveInfo;
        m_pDriveInfo = nullptr;
    }

    if (!m_LoggedOnUser.Logon()) {
        SetLastError(MMErr::kImpersonation, "Impersonate user has failed.");
        Log(1, "Cannot logon the user [%s\\%s]", m_LoggedOnUser.Domain().c_str(), m_LoggedOnUser.UserName().c_str());
        return -1;
    }

    m_nDataMoverMode = params.m_nDataMoverMode;
    Log(2, "DataMoverMode = [%d]", m_nDataMoverMode);
    m_nNumFiles = 0;
    m_nFreeKB = 0;
    m_bCalculatedSpace = false;
    m_nWriteCachedFileMark = -1;
    m_nReadCachedFileMark = -1;
    m_nFileNumber = -1;

    // The order matters: the media manager step finds the block size from which the buffers are
    // cut. A DR reader skips that step and gets its block size from AllocateStreamBuffers.
    if (m_nMediaOpType != DM_USER_APPLN_DR_READER && InitFromMediaManager(params) != 0) return -1;
    if (AllocateStreamBuffers(reinit) != 0) return -1;

    m_nPhysicalBytes = 0;
    m_nLogicalBytes = 0;
    m_bWriteTimerRunning = false;
    m_bReadTimerRunning = false;

    unsigned int flag = 0;
    m_bSmartLockRetention = ReadCargohostNumber("EnableIsilonSmartLock", flag) && flag != 0;
    // Looked up only when no drive is involved; with a drive id the flag keeps its former value.
    if (params.m_nDriveId == 0) {
        flag = 0;
        m_bUpdTransferInfoOnReads = ReadCargohostNumber("UpdDataTransferInfoForRestores", flag) && flag != 0;
    }

    // Runs last, so that the medium's own set-up finds path, block size and buffers ready. The
    // default InitRecycled does nothing and returns 0.
    return reinit ? InitRecycled() : InitSpecific();
}

int media_fsTapeCat::InitFromMediaManager(MediaFsInitParams const& params) {
    m_pMsgInstance = params.m_pMsgInstance;
    m_sMediaHostName = params.m_sMediaHostName;
    m_sClientName = params.m_sClientName;

    ZQPI_Cargohost cargohost;
    ZQPI_Focus focus;
    if (cargohost.setFocus(focus.getFocus())) {
        m_bCalculatedSpace = cargohost.getTesmarCalculatedSpace();
    }

    if (!GetCentralServerName(m_sArdhiverName)) {
        SetLastError(DmErr::kNoCentralServer, "Failed to get the host name of the central management server");
        Log(1, "**ERROR** The central server name is not available");
        return -1;
    }

    // With nothrow a failed allocation gives null and is reported as kNoMemory. If only one of the
    // two objects is made, its member keeps it until the destructor or a re-initialisation frees
    // it.
    m_pVolInfo = new (std::nothrow) ZQMMvolInfo(m_nVolId, m_pMsgInstance);
    m_pDriveInfo = new (std::nothrow) ZQMMdriveInfo(params.m_nDriveId, m_pMsgInstance);
    if (!m_pVolInfo || !m_pDriveInfo) {
        SetLastError(MMErr::kNoMemory, "Failed to allocate required memory");
        return -1;
    }

    if (m_pReserveMount) {
        m_nNumFiles = m_pReserveMount->getNumFilesOnVolume();
        if (m_nNumFiles < 1) Log(2, "Number of files on the volume is [%lld]", m_nNumFiles);
    }

    // Kind 1 goes to the write mark and kind 2 to the read mark; another kind is dropped. A mark
    // that is not stored here stays at the -1 that Init gave it.
    if (!cargohost.IsFileMarkCachingDisabled(true) && m_pReserveMount) {
        int64_t mark = -1;
        int kind = 0;
        if (m_pReserveMount->getNumCachedFileMarkOnVolume(mark, kind) == -1) {
            Log(2, "No cached file mark for the volume");
        } else if (kind == 1) {
            m_nWriteCachedFileMark = mark;
        } else if (kind == 2) {
            m_nReadCachedFileMark = mark;
        }
    } else {
        Log(2, "File mark caching is disabled");
    }

    m_bDoNotWriteToMedia = cargohost.getDMDoNotWriteToMedia();
    if (m_bDoNotWriteToMedia) Log(1, "The DataMoverDoNotWriteToMedia is set to true");

    if (m_nDataMoverMode == 1) {
        unsigned long long freeBytes = 0;
        // The figure from the medium is preferred and turned from bytes into KB, so 1073741824
        // becomes 1048576. When that call fails the reserve mount's count is used, and a count of
        // 0 or a missing reserve mount is recorded as 1 KB.
        if (getFreeSpaceFromMedia(&freeBytes) >= 0) {
            m_nFreeKB = static_cast<long long>(freeBytes / 1024);
            Log(2, "KBremaining from Disk = %lld", m_nFreeKB);
        } else {
            m_nFreeKB = m_pReserveMount ? m_pReserveMount->getFreeBytesKB() : 0;
            if (m_nFreeKB == 0) m_nFreeKB = 1;
            Log(2, "KBremaining from DB = %lld", m_nFreeKB);
        }
    }

    long long kb = getBlockSize();
    // An answer of -1 is asked for once more, while 0 fails at once. With the default
    // getBlockSize, a missing reserve mount gives -1 both times, so the set-up ends here.
    if (kb == -1) kb = getBlockSize();
    if (kb == 0 || kb == -1) {
        SetLastError(DmErr::kNoBlockSize,
                     "Failed to determine the block size that will be used to write or read from the media");
        return -1;
    }
    m_nVolBlockSize = kb * 1024;
    Log(2, "The volume will be recorded with the block size [%lld] KB", kb);
    return 0;
}

int media_fsTapeCat::AllocateStreamBuffers(bool reinit) {
    if (m_nVolBlockSize <= 0) m_nVolBlockSize = kDefaultVolBlockSize;
    long long readSize = m_nVolBlockSize;
    long long writeSize = m_nVolBlockSize;
    if (m_nMediaOpType != DM_USER_APPLN_DR_READER) {
        unsigned int kb = 0;
        if (ReadCargohostNumber("dwReadBufferKB", kb) && kb != 0) {
            readSize = RoundUpToBlocks(static_cast<long long>(kb) * 1024, m_nVolBlockSize);
            Log(2, "Read buffer size set to [%lld] bytes", readSize);
        }
        kb = 0;
        // The write setting is not read on a re-initialisation, where the existing write buffer is
        // only fitted to the block size further down.
        if (!reinit && ReadCargohostNumber("dwWriteBufferKB", kb) && kb != 0) {
            writeSize = RoundUpToBlocks(static_cast<long long>(kb) * 1024, m_nVolBlockSize);
            Log(2, "Write buffer size set to [%lld] bytes", writeSize);
        }
    }

    // The read buffer must hold at least what a refill asks for; it grows when that grows.
    m_nReadBufferSize = 0;
    // The recorded size is 0 at this point and is filled in only after success, so a failed
    // allocation cannot leave a size without memory behind it.
    if (!AllocateBuffer(m_pReadBuffer, readSize)) {
        SetLastError(MMErr::kNoMemory, "Failed to allocate required memory");
        return -1;
    }
    m_nReadBufferSize = readSize;

    if (!reinit) {
        m_nWriteBufferSize = 0;
        if (!AllocateBuffer(m_pWriteBuffer, writeSize)) {
            SetLastError(MMErr::kNoMemory, "Failed to allocate required memory");
            return -1;
        }
        m_nWriteBufferSize = writeSize;
        m_nWriteOffset = m_nFlushOffset = m_nReadOffset = m_nReadEnd = 0;
        m_bWriteMode = false;
    } else if (m_nVolBlockSize != m_nWriteBufferSize) {
        Log(2, "Block size changes from [%lld] to [%lld]", m_nWriteBufferSize, m_nVolBlockSize);
        // A smaller block keeps the present memory and only lowers the recorded size: a 256 KB
        // buffer with a 64 KB block is used as 64 KB from then on. Only a larger block, or a
        // missing buffer, needs an allocation.
        if (m_nVolBlockSize > m_nWriteBufferSize || !m_pWriteBuffer.Ptr()) {
            m_nWriteBufferSize = 0;
            if (!AllocateBuffer(m_pWriteBuffer, m_nVolBlockSize)) {
                SetLastError(MMErr::kNoMemory, "Failed to allocate required memory");
                return -1;
            }
        }
        m_nWriteBufferSize = m_nVolBlockSize;
        m_nWriteOffset = m_nFlushOffset = 0;
    }
    return 0;
}

bool media_fsTapeCat::SetVolBlockSize(unsigned long size) {
    long long const block = static_cast<long long>(size);
    // Unequal offsets mean that bytes are staged but not yet flushed; resetting the offsets
    // further down would lose them.
    if (block <= 0 || m_nWriteOffset != m_nFlushOffset) {
        Log(1, "**ERROR** Block size [%lu] refused: %s", size,
            block <= 0 ? "no block" : "part of a block is still staged for writing");
        return false;
    }
    // Every medium write and every refill is one block: a buffer smaller than a block, or
    // a write buffer that is no whole number of blocks, would be overrun.
    long long const writeSize = m_pWriteBuffer.Ptr() ? RoundUpToBlocks(m_nWriteBufferSize, block) : 0;
    // A 256 KB buffer with a new 96 KB block grows to 288 KB, three whole blocks. Rounding never
    // goes below the old size, so buffers do not shrink here, and one that was never allocated
    // gives 0 and is left alone.
    long long const readSize = m_pReadBuffer.Ptr() ? RoundUpToBlocks(m_nReadBufferSize, block) : 0;
    if ((writeSize > m_nWriteBufferSize && !m_pWriteBuffer.ReAllocate(static_cast<uint64_t>(writeSize))) ||
        (readSize > m_nReadBufferSize && !m_pReadBuffer.ReAllocate(static_cast<uint64_t>(readSize)))) {
        // A failed growth has emptied that buffer: the object is no longer initialised.
        if (!m_pWriteBuffer.Ptr()) m_nWriteBufferSize = 0;
        if (!m_pReadBuffer.Ptr()) m_nReadBufferSize = 0;
        SetLastError(MMErr::kNoMemory, "Failed to allocate required memory");
        return false;
    }
    // Sizes are recorded only after both growths have worked, and the block size follows last, so
    // a failed call leaves the old block size in force.
    if (writeSize > 0) m_nWriteBufferSize = writeSize;
    if (readSize > 0) m_nReadBufferSize = readSize;
    m_nWriteOffset = m_nFlushOffset = 0;
    m_nVolBlockSize = block;
    return true;
}

// Sets the read-only mark together with the days; SetChunkRetentionDays changes the days alone and
// leaves the mark as it is.
void media_fsTapeCat::SetChunkAsReadOnly(unsigned long days) {
    m_bChunksReadOnly = true;
    m_nRetentionDays = static_cast<int>(days);
    Log(1, "All the chunks will be created as read only and the Retention days will be set to %lu ", days);
}

void media_fsTapeCat::SetChunkRetentionDays(unsigned long days) {
    m_nRetentionDays = static_cast<int>(days);
    Log(1, "All the chunks retention day will be set to %lu ", days);
}

void media_fsTapeCat::SetWriteRetryOptions(bool enabled, int maxRetries) {
    m_bWriteRetry = enabled;
    m_retryWriteCount = maxRetries;
}

// ---------------------------------------------------------------------------------------
// Small free helpers of this unit

std::string convertSlashes(char const* text) {
    // Null gives an empty string. Each backslash is replaced one for one, so the length stays the
    // same: a\b/c becomes a/b/c.
    std::string out;
    out.reserve(128);
    if (!text) return out;
    for (char const* p = text; *p; ++p) out += (*p == '\\') ? '/' : *p;
    return out;
}

std::string NasMfs::GetFilerName() const { return m_sFilerName; }

bool IsMediaFSItemNotFoundError(CYjError const& error) {
    // The kind of error is tested before its number, since the same number means different things
    // as an MM, errno or Win32 code. Among the errno values, 2 is ENOENT and 20 is ENOTDIR, where
    // a part of the path is not a folder. An error of another kind gives false.
    if (FXErrorUtil::IsMM(error)) return FXErrorUtil::IsMM(error, MMErr::kItemNotFound) || FXErrorUtil::IsMM(error, MMErr::kPathNotFound);
    if (FXErrorUtil::IsErrNo(error)) {
        return FXErrorUtil::IsErrNo(error, 2) || FXErrorUtil::IsErrNo(error, 20) || FXErrorUtil::IsErrNo(error, 14);
    }
    if (FXErrorUtil::IsWin32(error)) return FXErrorUtil::IsWin32(error, WinErr::kPathNotFound) || FXErrorUtil::IsWin32(error, WinErr::kFileNotFound);
    return false;
}

// Does the same lookup as ReadCargohostNumber, for callers that hold an unsigned long.
bool media_fsTapeCat::CargohostNumber(char const* name, unsigned long& value) {
    ZQPlatformInfo info;
    return info.getNumber(ZqRegNames::kCargohost, name, &value) != 0;
}

int media_fsTapeCat::WriteCollectFile(FILE*& handle, CFSInterface* fs, int runNumber, chunkcollect::NameFilter accept,
                                      char const* createFailure) {
    chunkcollect::SPassResult const r =
        chunkcollect::Write(handle, fs, m_szPath, runNumber, accept,
                            [this](std::string const& text) { Log(1, "%s", text.c_str()); });
    // Each outcome other than kWritten returns -1 with its own last error number, which is how a
    // caller tells them apart. createFailure serves as a format string with the file name as its
    // one argument, so it must hold a single %s.
    switch (r.outcome) {
    case chunkcollect::Outcome::kWritten:
        return 0;
    case chunkcollect::Outcome::kCannotCreate:
        MediaFSSetLastError(DmErr::kCollectFileCreate);
        Log(1, createFailure, r.fileName.c_str());
        return -1;
    case chunkcollect::Outcome::kWalkFailed:
        // The order counts: the conversion stores the text and number of the walk error, then
        // kTraverse replaces the number while the text stays.
        ConvertAndSetLastMMError(r.error);
        MediaFSSetLastError(DmErr::kTraverse);
        Log(1, "Failed to traverse the mount path [%s] ", m_szPath);
        return -1;
    case chunkcollect::Outcome::kCannotReopen:
        break;
    }
    MediaFSSetLastError(DmErr::kCollectFileReopen);
    Log(1, "Failed to open the chunk collect file [%s] for reading ", r.fileName.c_str());
    return -1;
}

// Running out of names also returns -1, so a caller looping over the list must check the last
// error: kEndOfMountPath is the normal end, the other numbers are failures.
int media_fsTapeCat::NextCollectedFile(FILE* handle, std::string& file) {
    switch (chunkcollect::NextLine(handle, file)) {
    case chunkcollect::ReadOutcome::kLine:
        return 0;
    case chunkcollect::ReadOutcome::kNoFile:
        MediaFSSetLastError(DmErr::kNoCollectFile);
        Log(1, "We have failed to open or create the chunk collect file... there is no way to know the access path of "
               "the file that needs to be opened ");
        return -1;
    case chunkcollect::ReadOutcome::kReadError:
        MediaFSSetLastError(DmErr::kCollectFileRead);
        Log(1, "Failed to read the file name from the chunk collect file for the magnetic mountpath [%s] ", m_szPath);
        return -1;
    case chunkcollect::ReadOutcome::kEnd:
        break;
    }
    MediaFSSetLastError(DmErr::kEndOfMountPath);
    Log(1, "Reached the end of all the data on the magnetic mountpath [%s] ", m_szPath);
    return -1;
}

int media_fsTapeCat::RecordVolumeSize(CFSInterface* fs, char const* where) {
    long long size = 0;
    CYjError error = GetSizeOfVolumeDirectory(fs, m_szPath, &size);
    if (error.IsError()) {
        Log(1, "Error in walking the directory [%s], error=%s", m_szPath, error.AsString().c_str());
        return -1;
    }
    // Without volume info there is nothing to report the size through; this gives -1 with no log
    // line, after the walk has been done.
    if (!m_pVolInfo) return -1;
    MMVolumeSize entry;
    entry.uVolumeId = static_cast<uint32_t>(m_nVolId);
    // The division drops the remainder, so a folder holding less than kMB bytes is reported as 0.
    entry.uSizeMB = static_cast<uint32_t>(static_cast<unsigned long long>(size) / kMB);
    if (m_pVolInfo->setVolumeSize(std::vector<MMVolumeSize>{entry}) != 0) {
        Log(1, "%s:Unable to set volume size for volume [%d]", where, m_nVolId);
        return -1;
    }
    return 0;
}

bool media_fsTapeCat::GetCentralServerName(std::string& name, bool* focusFailed) {
    // Cleared first, so a false result comes with an empty name. focusFailed, when given, tells a
    // failed setFocus (true) from a missing host name (false).
    name.clear();
    if (focusFailed) *focusFailed = false;
    ZQPI_Cargohost cargohost;
    ZQPI_Focus focus;
    if (!cargohost.setFocus(focus.getFocus())) {
        if (focusFailed) *focusFailed = true;
        return false;
    }
    char const* host = cargohost.getArdhiverHostName();
    if (!host || !*host) return false;
    // Copied into the string while cargohost still exists, since the pointer may refer to memory
    // that it owns.
    name = host;
    return true;
}
