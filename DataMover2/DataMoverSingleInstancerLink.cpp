// Opening a link's data in its SFile (or older data file), with the database's alternates
// tried when it cannot be opened; and the cloning read of client-side deduplication.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/SfileMultiBlkRdr.h"
#include "MediaFileSystem/MountPathInfo.h"
#include "MediaFileSystem/SIFile.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "common/TagHeader.h"
#include "platform/base/YjCRC.h"
#include "platform/base/YjFile.h"
#include "platform/base/ZqException.h"
#include "platform/fs/FSInitParams.h"
#include "platform/identity/LoggedOnUser.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/MMS2BaseError.h"
#include "platform/sidb/SIDBClientApi.h"

namespace {

constexpr char kCloningPrefix[] = "ReadSfileDataForCloning";
// ReadClonedBlock narrows the size to unsigned int, so anything above the largest 32-bit value is
// refused before the cast could cut it down to a smaller read.
constexpr uint64_t kMaxCloningReadSize = 0xFFFFFFFFull;
// What OpenDataFileAndSeek reads ahead with when the cloning read opens an SFile.
constexpr unsigned int kCloningOpenOption = 65536;
// The CRC covers a header up to its CRC field, then the record's data.
constexpr size_t kCrcCoveredHeaderBytes = offsetof(_PIPE_LINE_TAG_HEADER, crc32);

// objMetaOffset packs two numbers: the SFile number in the high 32 bits and the byte offset in the
// low 32. For example, 0x0000000300010000 means SFile 3, offset 65536.
uint32_t SFileNumberOf(uint64_t objMetaOffset) { return static_cast<uint32_t>(objMetaOffset >> 32); }
uint32_t SFileOffsetOf(uint64_t objMetaOffset) { return static_cast<uint32_t>(objMetaOffset); }

// The token is kept as a number, so it passes through uintptr_t to reach pointer width before it
// becomes a handle-like pointer.
void* TokenOf(SMountInfo const& mp) { return reinterpret_cast<void*>(static_cast<uintptr_t>(mp.hLogonToken)); }

// The mount path's description was parsed as a data-server path.
bool IsDataServer(SMountInfo const& mp) { return media_fsTapeCat::IsDataServerMountPath(mp.sMountPath); }

// Where the mount path's volumes are reached from this host.
std::string const& LocalRoot(SMountInfo const& mp) { return IsDataServer(mp) ? mp.DataServer.sPath : mp.sMountPath; }

// File-system parameters of a primary's mount path.
CFSInitParams PrimaryFSInitParams(SMountInfo const& mp, uint32_t mountPathId, bool cloud, int32_t webDeviceType,
                                         long long jobId, std::string const& clientName) {
    // There are three cases, tried in this order: cloud, data server, plain disk. Only the first
    // and the last take the mount path itself as the host path; a data server's description fills
    // in its own parameters.
    CFSInitParams params;
    DataServerMountPathInfo const& ds = mp.DataServer;
    // A path that parses as a data-server path but whose protocol lies outside the range from
    // kProtocolSan to kProtocolIp is handled as a plain disk path.
    bool const dataServer = IsDataServer(mp) && ds.nProtocol >= DataServerMountPathInfo::kProtocolSan &&
                            ds.nProtocol <= DataServerMountPathInfo::kProtocolIp;
    if (cloud) {
        params.iType = 1;
        params.iSubType = webDeviceType;
        params.Host.sPath = mp.sMountPath;
    } else if (dataServer) {
        // This must stay ahead of the common assignments below: mount path id, job, user,
        // password, token and client name are written after it and win over anything it put in
        // those fields.
        ds.FillFSInitParams(params);
    } else {
        params.iType = 0;
        params.iSubType = -1;
        params.Host.sPath = mp.sMountPath;
    }
    params.iMountPathID = static_cast<int32_t>(mountPathId);
    params.ullJobId = static_cast<uint64_t>(jobId);
    params.User.sUserName = mp.sUserName;
    params.User.sPassword = mp.sPassword;
    params.User.ullToken = mp.hLogonToken;
    params.sClientName = clientName;
    return params;
}

}  // namespace

// Tries the link's own primary first, then the database's alternates in the order they were
// returned, until a reader opens. On true, m_pPrimaryFile is open on the block, m_RefHdrPrimary is
// the record that opened and m_nSIMode is 1. On false the reader is gone. The records come by
// value, so a caller may pass m_RefHdrPrimary itself although the loop overwrites it.
bool DataMoverSingleInstancer::OpenLink(CPrimaryRecord primary, CSecondaryRecord secondary) {
    CPrimaryRecord current = primary;
    CSecondaryRecord const sec = secondary;
    std::vector<CPrimaryRecord> alternates;
    // The database is asked at most once per link; next is the index of the first alternate not
    // yet tried.
    bool fetched = false;
    size_t next = 0;
    // Why the link's own block did not open: the user is told, not only the log.
    std::string why;
    // A reader that failed is never left for a later read to use.
    auto fail = [&]() {
        // The flag and the reader are cleared together, so that no later read finds the flag set
        // with no reader behind it.
        m_bUsingPrimaryFile = false;
        m_pPrimaryFile.reset();
        // The message speaks of the link's own primary, not of the alternate tried last, because
        // why is filled at the first failure only. Its ending depends on whether the database
        // returned any alternates.
        if (!why.empty())
            SetErrorStringF("Cannot open the stored block of primary %llu, in SFile %u at offset %u of chunk %llu on "
                            "volume %u: %s; %s",
                            static_cast<unsigned long long>(primary.id), SFileNumberOf(primary.objMetaOffset),
                            SFileOffsetOf(primary.objMetaOffset), static_cast<unsigned long long>(primary.chunkId),
                            primary.volumeId, why.c_str(),
                            alternates.empty() ? "the store holds no other copy of it"
                                               : "no other copy of it opens either");
        return false;
    };

    for (;;) {
        // Set before each attempt, so that after a success the member describes the record whose
        // block is being read, which may be an alternate and not the link's own primary.
        m_RefHdrPrimary = current;
        long long const amId = GetAMIdToUse();
        SMountInfo mp;
        // An unknown mount path ends the search at once, for an alternate as well as for the
        // link's own record. Only a reader that fails to open makes the loop go on to the next
        // alternate.
        if (!LinkMountPathInfo(current, amId, mp)) {
            if (why.empty()) why = "mount path id " + std::to_string(current.mountPathId) + " is not known here";
            return fail();
        }

        // A volume on disk may have been moved to tape, so it is recalled before the open is
        // attempted. The two recall outputs are not looked at here: the open that follows decides
        // whether the chunk can be read.
        if (!m_bCloud) {
            unsigned int recallMountPathId = 0;
            unsigned int recallSecond = 0;
            m_MediaObject->CheckAndRecallVolumeFromTape(
                CYjPath::Append(LocalRoot(mp), SingleInstancer_FS::GetVolumeDirName(current.volumeId)), current.chunkId,
                current.volumeId, static_cast<int>(amId), current.mountPathId, recallMountPathId, recallSecond,
                TokenOf(mp), true);
        }

        int const result = OpenLinkReader(current, mp);
        // Set before the result is known; both ways of giving up on this reader, fail and the step
        // to the next alternate, take it back.
        m_bUsingPrimaryFile = true;
        if (result == 0) {
            m_nSIMode = 1;
            return true;
        }
        // Must run while m_pPrimaryFile still exists, since the error code is taken from that
        // reader.
        OnLinkReaderOpenFailure(current, mp, result);
        // Later failures leave the text alone, so the user reads why the link's own block did not
        // open and not why some alternate did not.
        if (why.empty()) {
            std::string const chunk = CYjPath::Append(
                CYjPath::Append(LocalRoot(mp), SingleInstancer_FS::GetVolumeDirName(current.volumeId)),
                SingleInstancer_FS::GetChunkDirName(current.chunkId));
            // The error text belongs to the reader, so it is copied out before the reset further
            // down. An empty text is replaced by a general phrase, so why is never left empty
            // after a failure and the next pass does not overwrite it.
            std::string const text = FXErrorUtil::Text(m_pPrimaryFile->GetLastError());
            why = (PrimaryInSFileContainer(current)
                       ? CYjPath::Append(chunk, SingleInstancer_FS::GetSFileContainerName(SFileNumberOf(current.objMetaOffset)))
                       : chunk) +
                  ": " + (text.empty() ? "it does not open" : text);
        }
        // Asking only after a failure spares a link that opens at once the round trip to the
        // database. If the query fails or brings nothing, there is nothing left to try.
        if (!fetched) {
            if (!FetchAlternatePrimaries(current, sec, alternates)) return fail();
            fetched = true;
        }

        // The failed reader is dropped here, so the next alternate starts with a newly made one.
        m_bUsingPrimaryFile = false;
        m_pPrimaryFile.reset();
        // With two alternates, next goes 0, 1, 2: both are tried, and the third failure to open
        // finds 2 >= 2 and gives up after three opens in all.
        if (next >= alternates.size()) {
            ZQlog(m_pLogDef, 1, "Cannot find any alternate records for prim id [%llu], Sec Id [%llu]",
                  static_cast<unsigned long long>(primary.id),
                  static_cast<unsigned long long>(sec.id));
            return fail();
        }
        current = alternates[next++];
        ZQlog(m_pLogDef, 1,
              "Going to use primary record [%llu], Afid [%d], Chunk id [%llu], Meta Offset [%llu], Obj Meta Offset "
              "[%llu]",
              static_cast<unsigned long long>(current.id), static_cast<int>(current.archiveFileId),
              static_cast<unsigned long long>(current.chunkId), static_cast<unsigned long long>(current.metaOffset),
              static_cast<unsigned long long>(current.objMetaOffset));
    }
}

bool DataMoverSingleInstancer::LinkMountPathInfo(CPrimaryRecord const& current, long long amId, SMountInfo& mp) {
    // A missing media object counts as a failed lookup and takes the same error path.
    if (m_MediaObject && m_MediaObject->GetMountPathInfo(current.mountPathId, static_cast<unsigned>(amId), mp))
        return true;
    ZQlog(m_pLogDef, 1, "Cannot get information pertaining to mount path id [%d], AMID [%ld].",
          static_cast<int>(current.mountPathId), static_cast<long>(amId));
    // A zero mount path, volume or chunk id means that the record names no place at all. The chunk
    // reported bad is therefore the one in m_chunkInfo, not current.chunkId, which may itself be
    // the zero.
    if (current.mountPathId == 0 || current.volumeId == 0 || current.chunkId == 0) {
        std::vector<unsigned long long> chunks{static_cast<unsigned long long>(m_chunkInfo.getChunkId())};
        StoreBadChunkInfoInDB(nullptr, &chunks, nullptr);
    }
    // The code left by the lookup serves twice: as the mover's error code and, converted to an
    // event id, as the reason the job is pending.
    int const code = static_cast<int>(media_fsTapeCat::MediaFSGetLastError(m_MediaObject));
    setErrorCode(code);
    SetJobPendingReason(MMS2BaseError::getEvEventErrorCodeID(code), EV_MSG_TYPE_300, m_jobContext.jobId, nullptr);
    return false;
}

// Opens the block in whichever of three layouts the record describes, and returns 0 on success.
// Whatever the result, m_pPrimaryFile exists afterwards, which OpenLink and
// OnLinkReaderOpenFailure rely on when they ask it for the error.
int DataMoverSingleInstancer::OpenLinkReader(CPrimaryRecord const& current, SMountInfo const& mp) {
    CFSInitParams params = PrimaryFSInitParams(mp, current.mountPathId, m_bCloud, m_iWebDeviceType,
                                               m_jobContext.jobId, m_cargohostClientName);
    bool const inSFileOrReference = (current.flags & kPrimaryFlagInSFile) != 0;
    // Flag clear: a data file found by archive file offset, meta offset and object number. Flag
    // set with object number 0: a data file addressed by objMetaOffset alone. Flag set with a
    // non-zero object number: an SFile container, handled after this block.
    if (!inSFileOrReference || current.objectNumber == 0) {
        // The older layouts get a new reader for each open, while the SFile case below keeps an
        // existing one.
        m_pPrimaryFile = std::make_unique<CSIFile>(m_pLogDef);
        m_pPrimaryFile->Init(&params, current.chunkId, current.volumeId, false);
        return inSFileOrReference
                   ? m_pPrimaryFile->OpenDataFile_1(current.objMetaOffset)
                   : m_pPrimaryFile->OpenDataFile_5(current.archiveFileOffset, current.metaOffset,
                                                    static_cast<int>(current.objectNumber), current.objMetaOffset,
                                                    true);
    }
    // Consecutive links into SFiles can share one reader; Init points it at the chunk and volume
    // of the current record each time.
    if (!m_pPrimaryFile) m_pPrimaryFile = std::make_unique<CSIFile>(m_pLogDef);
    m_pPrimaryFile->Init(&params, current.chunkId, current.volumeId, false);
    // The offset is where the block's start tag lies, so the first bytes read are that tag. The
    // last argument is 0, where the cloning read passes kCloningOpenOption.
    return m_pPrimaryFile->OpenDataFileAndSeek(current.objectNumber, SFileNumberOf(current.objMetaOffset),
                                               SFileOffsetOf(current.objMetaOffset), 0);
}

void DataMoverSingleInstancer::OnLinkReaderOpenFailure(CPrimaryRecord const& current, SMountInfo const& mp,
                                                       int result) {
    bool const inSFileOrReference = (current.flags & kPrimaryFlagInSFile) != 0;
    // The reader's own error is translated into the mover's error code. The caller must not have
    // reset m_pPrimaryFile yet, as it is used here without a null check.
    setErrorCode(static_cast<int>(MMS2BaseError::ConvertToMMError(m_pPrimaryFile->GetLastError())));
    unsigned long long const id = current.id;
    // The three messages follow the three layouts of OpenLinkReader, so the log shows which way of
    // opening was tried.
    if (!inSFileOrReference)
        ZQlog(m_pLogDef, 1, "Failed to open the data file representing the primary files object. Prim [%llu]", id);
    else if (current.objectNumber == 0)
        ZQlog(m_pLogDef, 1,
              "Failed to open the data file representing the primary files object. retCode [%d], Prim [%llu]",
              result, id);
    else
        ZQlog(m_pLogDef, 1,
              "Failed to open SI link. MPId [%d], Vol [%d], Chunk [%llu], Object No [%d], SFile No [%d], Offset "
              "[%llu]. Primary Id [%llu]",
              static_cast<int>(current.mountPathId), static_cast<int>(current.volumeId),
              static_cast<unsigned long long>(current.chunkId), static_cast<int>(current.objectNumber),
              static_cast<int>(SFileNumberOf(current.objMetaOffset)),
              static_cast<unsigned long long>(SFileOffsetOf(current.objMetaOffset)), id);
    // A result of -2 leaves the database's records as they are. Any other failure is passed on so
    // that the primary can be checked and marked bad, which affects later jobs that would refer to
    // it.
    if (result != -2) CheckAndMarkPrimarySIDBRecordsBad(TokenOf(mp), mp.sMountPath, current, inSFileOrReference);
}

bool DataMoverSingleInstancer::FetchAlternatePrimaries(CPrimaryRecord& current, CSecondaryRecord const& sec,
                                                       std::vector<CPrimaryRecord>& alternates) {
    // The query takes the record through a non-const pointer, so the id is saved first and the log
    // lines name the record that was asked about.
    unsigned long long const id = current.id;
    // ConnectSIDB returns at once when a client is already connected to the current engine, so
    // calling it for each query is cheap.
    if (int const rc = ConnectSIDB(); rc != 0) {
        SetPendingReasonSIDBConnect(rc);
        ZQlog(m_pLogDef, 1, "Cannot talk to SIDB engine.");
        return false;
    }
    ZQlog(m_pLogDef, 1, "Talking to SIDB engine to get alternate records for Prim id [%llu],  Sec Id [%llu]", id,
          static_cast<unsigned long long>(sec.id));
    // The query wants a modifiable record and sec is const, so it works on a copy.
    CSecondaryRecord asked = sec;
    int const rc = m_pSidbApi->QueryAlternatePrimaries(&current, &asked, 0, &alternates);
    // An empty list is treated as a failure too, so true promises the caller at least one
    // alternate.
    if (rc != 0 || alternates.empty()) {
        ZQlog(m_pLogDef, 1, "Cannot get the alternate primaries for Prim id [%llu],  Sec Id [%llu], Alternates [%d]",
              id, static_cast<unsigned long long>(sec.id), static_cast<int>(alternates.size()));
        return false;
    }
    ZQlog(m_pLogDef, 1, "Got [%d] alternate primary records.", static_cast<int>(alternates.size()));
    return true;
}

// Reads the start tag of the block that a primary points to, and fills found with the identity it
// carries. It returns 0 or an error code, with the reason in why. Unlike OpenLink it tries no
// alternates. When block is given, the stored bytes are returned as well.
int DataMoverSingleInstancer::ReadLinkedBlockIdentity(CPrimaryRecord const& primary, SBlockIdentity& found,
                                                      std::string& why, std::vector<char>* block) {
    char const* const who = "ReadLinkedBlockIdentity";
    uint32_t const sfile = SFileNumberOf(primary.objMetaOffset);
    uint32_t const offset = SFileOffsetOf(primary.objMetaOffset);
    // Every failure leaves through here, so the reason, the log, the error string and the error
    // code always agree with the returned value.
    auto fail = [&](int64_t code, std::string const& reason) {
        why = reason;
        ZQlog(m_pLogDef, 1, "%s: [ERROR] Primary [%llu]: %s", who, static_cast<unsigned long long>(primary.id),
              why.c_str());
        SetErrorStringF("The link of primary %llu leads to no stored block: %s",
                        static_cast<unsigned long long>(primary.id), why.c_str());
        setErrorCode(static_cast<int>(code));
        return static_cast<int>(code);
    };
    std::string const place = "SFile " + std::to_string(sfile) + " offset " + std::to_string(offset) + " of chunk " +
                              std::to_string(primary.chunkId) + " on volume " + std::to_string(primary.volumeId);
    // The older layouts keep no start tag that could name the block.
    if (!PrimaryInSFileContainer(primary)) return fail(MMErr::kCorruptData, "it names no block of an SFile container");
    SMountInfo mp;
    if (!m_MediaObject ||
        !m_MediaObject->GetMountPathInfo(primary.mountPathId, static_cast<unsigned>(GetAMIdToUse()), mp)) {
        // A lookup that failed without leaving a code would otherwise return 0, which means
        // success to the caller; kItemNotFound stands in for it.
        int64_t const code = media_fsTapeCat::MediaFSGetLastError(m_MediaObject);
        return fail(code != 0 ? code : MMErr::kItemNotFound,
                    "mount path id " + std::to_string(primary.mountPathId) + " is not known");
    }
    CFSInitParams params =
        PrimaryFSInitParams(mp, primary.mountPathId, m_bCloud, m_iWebDeviceType, m_jobContext.jobId, m_cargohostClientName);
    // A local reader is used, so a link that OpenLink holds open in m_pPrimaryFile keeps its
    // position.
    CSIFile reader(m_pLogDef);
    reader.Init(&params, primary.chunkId, primary.volumeId, false);
    if (reader.OpenDataFileAndSeek(primary.objectNumber, sfile, offset, 0) != 0)
        return fail(MMS2BaseError::ConvertToMMError(reader.GetLastError()), place + " does not open");
    _PIPE_LINE_TAG_HEADER start;
    // A short read is refused along with a failed one, since a partly filled header must not be
    // interpreted.
    if (reader.ReadData(&start, sizeof start) != sizeof start) return fail(MMErr::kCorruptData, place + " holds no tag");
    // The magic shows that the bytes are a tag header, and the type that it is the one that opens
    // a block. An offset pointing into the middle of a block could pass the first test but not the
    // second.
    if (!HasTagHeaderMagic(start) || zqbe::FromBE(start.buf_type) != PL_DM_SI_START)
        return fail(MMErr::kCorruptData, place + " holds no block's start tag");
    found = BlockIdentityOf(start);
    if (block) {
        // The stored length is the frame, the data, and one header for each tag inside. A primary
        // of size 65536 with 2 tag headers takes kBlockFrameLen + 65536 + 2 * kTagHeaderSize
        // bytes.
        uint64_t const frame = CSfileMultiBlkRdr::kBlockFrameLen;
        uint64_t const stored = frame + primary.size + uint64_t{kTagHeaderSize} * primary.tagHeaderCount;
        // The reader has already moved past the start tag, so the copy in memory becomes the front
        // of the block and only the rest is read.
        block->assign(reinterpret_cast<char const*>(&start), reinterpret_cast<char const*>(&start) + sizeof start);
        // The size comes from the record and may be damaged, so it is bounded before memory is
        // reserved for it. Above the limit, block holds the start tag alone and the call still
        // returns 0.
        if (stored <= kMaxDedupBufSizeLimit + frame) {
            auto const rest = static_cast<unsigned>(stored - sizeof start);
            block->resize(stored);
            // A short or failed read does not fail the call, because the identity is already
            // known. The vector is cut to the bytes that arrived, so its length tells the caller
            // how much there is.
            unsigned const got = reader.ReadData(block->data() + sizeof start, rest);
            // A failed read answers a code above any count asked for.
            block->resize(sizeof start + (got <= rest ? got : 0));
        }
    }
    return 0;
}

// Reads the records of a stored block into buffer and makes them belong to archive file afId. The
// order is fixed: find the mount path, read the bytes, look at the encryption word, then restamp.
// A ZqException from any of these steps is logged and becomes false.
bool DataMoverSingleInstancer::ReadSfileData(uint32_t afId, uint32_t& keyReference, CPrimaryRecord const& primary,
                                             char* buffer, uint64_t size, bool& encrypted) {
    char const* const kPrefix = kCloningPrefix;
    if (size > kMaxCloningReadSize) {
        ZQlog(m_pLogDef, 1,
              "%s  (char *)[ERROR]Read size exceeded the max-size. Cannot read the data file representing the primary "
              "files object. Prim [%llu]",
              kPrefix, static_cast<unsigned long long>(primary.id));
        return false;
    }
    encrypted = false;
    try {
        long long const amId = GetAMIdToUse();
        SMountInfo mp;
        if (!m_MediaObject || !m_MediaObject->GetMountPathInfo(primary.mountPathId, static_cast<unsigned>(amId), mp)) {
            ZQlog(m_pLogDef, 1, "%s: [ERROR]:Cannot get information pertaining to mount path id [%d], amid = [%ld].",
                  kPrefix, static_cast<int>(primary.mountPathId), static_cast<long>(amId));
            int const code = static_cast<int>(media_fsTapeCat::MediaFSGetLastError(m_MediaObject));
            setErrorCode(code);
            SetJobPendingReason(MMS2BaseError::getEvEventErrorCodeID(code), EV_MSG_TYPE_300, m_jobContext.jobId,
                                nullptr);
            return false;
        }
        // Skips the block's start tag, so reading begins at the first record: offset 4096 becomes
        // 4096 + kTagHeaderSize. The sum is made in 64 bits, so an offset close to 4 GB does not
        // wrap to the front of the file.
        uint64_t const start = uint64_t{SFileOffsetOf(primary.objMetaOffset)} + kTagHeaderSize;
        CFSInitParams params = PrimaryFSInitParams(mp, primary.mountPathId, m_bCloud, m_iWebDeviceType,
                                                   m_jobContext.jobId, m_cargohostClientName);
        params.uReadOptions = ~0u;
        // Lives to the end of the try block, so both the open and the read run under the mount
        // path's token, and it ends on every way out, an exception included.
        CImpersonator impersonation(TokenOf(mp));
        char const* const path = mp.sMountPath.c_str();
        if (!ReadClonedBlock(afId, primary, params, start, path, buffer, size)) return false;

        constexpr uint64_t kHdr = kTagHeaderSize;
        // A buffer shorter than one header cannot be examined, so encrypted stays false.
        // RestampClonedRecords then refuses it, unless the size is 0.
        if (size >= kHdr) {
            _PIPE_LINE_TAG_HEADER first;
            std::memcpy(&first, buffer, sizeof first);
            // Only the upper 16 bits count: 0x00010000 gives 1 and means encrypted, while
            // 0x0000FFFF gives 0 and does not. The first record answers for the whole block.
            encrypted = (zqbe::FromBE(first.enc_word) >> 16) != 0;
        }
        if (!RestampClonedRecords(afId, keyReference, primary, start, path, buffer, size)) return false;
        ZQlog(m_pLogDef, 1,
              "%s: [backward-referencing-Data cloned]: [Primary-id - %llu] [Sfile - %s].[Offset - %llu][Size - "
              "%u][Encrypted - %s]",
              kPrefix, static_cast<unsigned long long>(primary.id), path, static_cast<unsigned long long>(start),
              static_cast<unsigned int>(size), encrypted ? "Yes" : "No");
        return true;
    } catch (ZqException const& e) {
        ZQlog(m_pLogDef, 1, "%s: [ERROR]Exception thrown. %s", kPrefix, e.what());
        return false;
    }
}

bool DataMoverSingleInstancer::ReadClonedBlock(uint32_t afId, CPrimaryRecord const& primary,
                                               CFSInitParams& params, uint64_t start, char const* path,
                                               char* buffer, uint64_t size) {
    char const* const kPrefix = kCloningPrefix;
    auto const size32 = static_cast<unsigned int>(size);
    ZQlog(m_pLogDef, 1,
          "%s: [Reading data for backward-referencing]:[AFile-id %u] [Primary-id - %llu] [Sfile - %s].[Offset - "
          "%llu][Size - %u]",
          kPrefix, afId, static_cast<unsigned long long>(primary.id), path, static_cast<unsigned long long>(start),
          size32);

    // This is the same reader that OpenLink uses, so a cloning read moves it away from a link that
    // was open. Such a link has to be opened again before more of it is read.
    if (!m_pPrimaryFile) m_pPrimaryFile = std::make_unique<CSIFile>(m_pLogDef);
    m_pPrimaryFile->Init(&params, primary.chunkId, primary.volumeId, false);
    // The object number passed is 0, not the primary's, and the seek goes to the first record
    // after the start tag.
    if (m_pPrimaryFile->OpenDataFileAndSeek(0, SFileNumberOf(primary.objMetaOffset), start, kCloningOpenOption) !=
        0) {
        ZQlog(m_pLogDef, 1, "%s: [ERROR]:Cannot open Sfile [%s], error=%s", kPrefix, path,
              m_pPrimaryFile->GetLastError().AsString().c_str());
        return false;
    }
    // Seen as an int, a failure code is negative. A short read is refused as well, because the
    // restamping walks through exactly size bytes and would otherwise meet bytes that were never
    // read.
    auto const got = static_cast<int>(m_pPrimaryFile->ReadData(buffer, size32));
    if (got < 0 || static_cast<unsigned int>(got) != size32) {
        ZQlog(m_pLogDef, 1, "[ERROR]: Read SFile (%s) Failed (%s). Error [%d][%s]. Size [%u].", path, kPrefix, got,
              m_pPrimaryFile->GetLastError().AsString().c_str(), size32);
        return false;
    }
    return true;
}

// Walks the records in buffer, verifies each one, and changes the archive file id where it
// differs. The work is done in place, so after false the records ahead of the bad one may already
// be changed and the buffer must be discarded.
bool DataMoverSingleInstancer::RestampClonedRecords(uint32_t afId, uint32_t& keyReference,
                                                    CPrimaryRecord const& primary, uint64_t start, char const* path,
                                                    char* buffer, uint64_t size) {
    char const* const kPrefix = kCloningPrefix;
    constexpr uint64_t kHdr = kTagHeaderSize;
    // Each step is one header plus its data. Records of 100 and 50 bytes start at 0 and kHdr +
    // 100, and the walk ends at 2 * kHdr + 150, which has to equal size exactly; any remainder is
    // taken for another header.
    for (uint64_t pos = 0; pos < size;) {
        // Neither a header nor its data may reach past what was read.
        if (pos + kHdr > size) {
            ZQlog(m_pLogDef, 1, "%s:[ERROR] Tag header cut short [File - %s][Offset - %llu][At - %llu]", kPrefix,
                  path, static_cast<unsigned long long>(start), static_cast<unsigned long long>(pos));
            setErrorCode(static_cast<int>(MMErr::kCorruptData));
            return false;
        }
        _PIPE_LINE_TAG_HEADER h;
        // Records follow each other without regard to alignment, so the header is copied to a
        // local before its fields are used.
        std::memcpy(&h, buffer + pos, sizeof h);
        // Checked before the length is taken: without the magic, the length field would be
        // arbitrary bytes and the walk would lose its place.
        if (std::memcmp(h.magic, kTagHeaderMagic, sizeof kTagHeaderMagic) != 0) {
            ZQlog(m_pLogDef, 1, "%s:[ERROR] TagOffset Not valid[File - %s][Offset - %llu]", kPrefix, path,
                  static_cast<unsigned long long>(start));
            return false;
        }
        uint32_t const length = TagDataLengthNBO(&h);
        // pos is 64 bits wide and the length 32, so the sum cannot wrap and a huge damaged length
        // is caught here, before the CRC reads the data.
        if (pos + kHdr + length > size) {
            ZQlog(m_pLogDef, 1,
                  "%s:[ERROR] Record data runs past the block [File - %s][Offset - %llu][At - %llu][Length - %u]",
                  kPrefix, path, static_cast<unsigned long long>(start), static_cast<unsigned long long>(pos),
                  length);
            setErrorCode(static_cast<int>(MMErr::kCorruptData));
            return false;
        }
        // A fresh CRC over damaged bytes would vouch for them: the stored one is checked first.
        if (CalcAndCheckCrc32(&h, buffer + pos + kHdr, false) != 0) {
            ZQlog(m_pLogDef, 1,
                  "%s:[ERROR] CRC verification on the data failed [File - %s][Offset - %llu][At - %llu][Primary-id - "
                  "%llu]",
                  kPrefix, path, static_cast<unsigned long long>(start), static_cast<unsigned long long>(pos),
                  static_cast<unsigned long long>(primary.id));
            SetErrorString("CRC failure on the data");
            setErrorCode(static_cast<int>(DmErr::kDataCrcMismatch));
            return false;
        }
        // A record that already carries afId is left as it is, byte for byte. keyReference is set
        // only by records that are changed, so the last such record decides it, and if there is
        // none the caller's value stays.
        if (zqbe::FromBE(h.afile_id) != afId) {
            // The new id goes in before the CRC is computed, so that the CRC is taken over the
            // header as it will be stored.
            h.afile_id = zqbe::ToBE(afId);
            keyReference = zqbe::FromBE(h.key_ref);
            // Only a record that came with a CRC gets a new one; the flag is not added to others.
            if ((zqbe::FromBE(h.flags) & TAG_FLAG_CRC_PRESENT) != 0) {
                CYjCRC32 crc;
                // Header first, then data, in one running CRC; the other order would give a
                // different value.
                crc.UpdateCRC32(&h, kCrcCoveredHeaderBytes);
                crc.UpdateCRC32(buffer + pos + kHdr, length);
                h.crc32 = zqbe::ToBE(crc.GetCRC32());
            }
            std::memcpy(buffer + pos, &h, sizeof h);
        }
        pos += kHdr + length;
    }
    return true;
}

// Takes the record in network byte order and converts a copy. buffer.size() is the number of bytes
// to read, so the caller must size the string beforehand. The key reference and the encryption
// answer are not passed back.
bool DataMoverSingleInstancer::ReadSfileData(uint32_t afId, CPrimaryRecord const& primaryNBO, std::string& buffer) {
    CPrimaryRecord primary = primaryNBO;
    ConvertByteOrder(&primary);
    uint32_t keyReference = 0;
    bool encrypted = false;
    return ReadSfileData(afId, keyReference, primary, buffer.data(), buffer.size(), encrypted);
}
