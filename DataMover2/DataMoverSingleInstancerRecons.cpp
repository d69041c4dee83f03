// Dedup-database reconstruction: the links of a chunk's metadata file, handed to the host.
#include <cstdint>
#include <cstring>
#include <string>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/LinkReader.h"
#include "MediaFileSystem/MountPathInfo.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "common/DmErrorCodes.h"
#include "common/TagHeader.h"
#include "common/ZQlog.h"
#include "platform/base/ZqException.h"
#include "platform/identity/LoggedOnUser.h"
#include "platform/log/EvEvent.h"
#include "platform/server/ZQMMreserveMount.h"

namespace {

// Reads the links out of a chunk's metadata file and hands them over in batches, each entry a tag
// header and a link in host byte order. InitializeDedupDBReconstructorLinkReader has to succeed
// first, as it opens the file and sets the flag that GetDedupDBReconstructorLinks checks. The
// latter is then called repeatedly until it sets done. Initialising again closes the file still
// open and reuses the same reader object for the next one, while
// DeInitializeDedupDBReconstructorLinkReader closes and frees it.
constexpr char kInitFn[] = "DataMoverBase::InitializeDedupDBReconstructorLinkReader";
constexpr char kGetFn[] = "DataMoverBase::GetDedupDBReconstructorLinks()";

}  // namespace

// The protocol is judged only for a data server mount path outside the cloud; in other cases the
// field may hold any number. The range test depends on the constants from kProtocolSan to
// kProtocolIp being numbered in sequence.
bool DataMoverSingleInstancer::DataServerTypeValid(char const* fn) {
    int32_t const protocol = m_dataServerMountPath.nProtocol;
    if (m_bCloud || !m_dataServerMountPath.bIsDataServMP ||
        (protocol >= DataServerMountPathInfo::kProtocolSan && protocol <= DataServerMountPathInfo::kProtocolIp))
        return true;
    ZQlog(m_pLogDef, 1, "%s : Invalid  Data Server configuration type [%d].", fn, protocol);
    return false;
}

bool DataMoverSingleInstancer::BuildReconsFSInitParams(std::string const& metadataFile, CFSInitParams& params) {
    // The base parameters are filled in first; the metadata file, the user token and the read
    // options are then set on top of them.
    if (!DataServerTypeValid(kInitFn) || !BuildDiskFSInitParams(params)) return false;
    if (m_bCloud) params.iSubType = m_iWebDeviceType;
    params.Host.sPath = metadataFile;
    void* const token = m_MediaObject->GetLoggedOnUser()->GetToken();
    params.User.ullToken = reinterpret_cast<uintptr_t>(token);
    params.uReadOptions = ~uint32_t{0};
    return true;
}

int DataMoverSingleInstancer::InitializeDedupDBReconstructorLinkReader() {
    // Closing comes before all checks, so an initialisation that fails leaves no open reader, and
    // a later read is refused instead of continuing with the previous chunk's links.
    if (m_bReconsReaderOpen) {
        m_pReconsLinkReader->Close();
        m_bReconsReaderOpen = false;
    }
    if (!m_MediaObject) {
        ZQlog(m_pLogDef, 1, "%s: Media Object is not allocated!.", kInitFn);
        return -1;
    }
    if ((m_jobModeFlags & DM_JOB_MODE_DDB_RECON_READER) == 0) {
        ZQlog(m_pLogDef, 1, "%s: Dedup DB Reconstructor mode is not set.!", kInitFn);
        return -1;
    }
    try {
        // With no m_pSIFS the name is empty too, so a single test covers both failures.
        std::string const file = m_pSIFS ? m_pSIFS->GetMetaDataFileName() : std::string();
        if (file.empty()) {
            ZQlog(m_pLogDef, 1, "%s: Failed to get meta data file name from media object.", kInitFn);
            return -1;
        }
        // Lives to the end of the try block, so that building the parameters, creating the reader
        // and opening the file all happen while it exists.
        CImpersonator impersonation(m_MediaObject->GetLoggedOnUser()->GetToken());
        // Built for the first file and kept. Later files reach the same reader through Open, so
        // the parameters built here are not renewed per chunk.
        if (!m_pReconsLinkReader) {
            CFSInitParams params;
            if (!BuildReconsFSInitParams(file, params)) return -1;
            // Every record's CRC checked, as a restore reads them: a rebuild takes no field of a
            // record that fails it.
            m_pReconsLinkReader = std::make_unique<CLinkReader>(this, params, nullptr, true);
        }
        // The tag stream starts right after the chunk header, which fills the volume's first block.
        m_pReconsLinkReader->SetChunkHeaderSize(static_cast<uint32_t>(m_MediaObject->GetVolBlockSize()));
        if (m_pReconsLinkReader->Open(file, 0, 0) != 0) {
            ZQlog(m_pLogDef, 1, "%s: Error in opening metadata file [%s]. ", kInitFn, file.c_str());
            return -1;
        }
        ZQlog(m_pLogDef, 1, "Initialized DDB Link Reader [%s].", file.c_str());
        m_bReconsReaderOpen = true;
        return 0;
    } catch (ZqException const& e) {
        ZQlog(m_pLogDef, 1, "%s: Caught exception. Error [%s]", kInitFn, e.getMessage());
        return -1;
    }
}

// Writes from the start of buffer on each call. count is restarted at 0, but filled is added to
// and done is only ever set to true, so the caller has to initialise both.
int DataMoverSingleInstancer::GetDedupDBReconstructorLinks(char* buffer, int size, int& filled, int& count,
                                                           bool& done) {
    if (!m_bReconsReaderOpen) {
        ZQlog(m_pLogDef, 1, "%s: Link Reader not initialize.", kGetFn);
        return -1;
    }
    count = 0;
    // Signed: a negative size leaves no room at all.
    int64_t placed = 0;
    // A link is read only if a whole entry still fits. With room for two and a half entries, two
    // are placed and the call returns 0 with done untouched; the third link stays unread for the
    // next call.
    while (placed + kReconsLinkEntrySize <= int64_t{size}) {
        SILinkHdr* link = nullptr;
        int const r = m_pReconsLinkReader->GetNextLink(link);
        if (r == 1) {
            ZQlog(m_pLogDef, 1, "%s: 0 bytes read from meta data file. EOF.", kGetFn);
            done = true;
            break;
        }
        if (r != 0) {
            ZQlog(m_pLogDef, 1, "%s: Cannot read tag header from the metadata file", kGetFn);
            // Stored first, because the choice of error text and the pending reason below both use
            // getErrorCode(). Entries placed before the failure remain counted in filled and
            // count.
            setErrorCode(m_pReconsLinkReader->GetLastMMErrorCode());
            // Read whole, a record that fails its CRC is passed: a next call reads on behind it.
            auto const at = static_cast<unsigned long long>(m_pReconsLinkReader->GetRecordOffset());
            if (getErrorCode() == static_cast<int>(DmErr::kDataCrcMismatch))
                SetErrorStringF("%s (the record at offset %llu)", MetadataCrcFailure().c_str(), at);
            else
                SetErrorStringF("The metadata file %s of chunk %lld cannot be read on from the record at offset %llu",
                                m_pSIFS->GetMetaDataFileName().c_str(), static_cast<long long>(m_chunkInfo.getChunkId()),
                                at);
            SetJobPendingReason(getEvEventErrorCodeID(getErrorCode()), EV_MSG_TYPE_300, m_jobContext.jobId, nullptr);
            return -1;
        }
        SILinkHdrWithTagHdr entry;
        if (convertFromntohTagHeader(&entry.TagHdr, m_pReconsLinkReader->GetTagHdr()) != 0) {
            ZQlog(m_pLogDef, 1, "%s: Failed to convertFromntohTagHeader.", kGetFn);
            // The host's number for a link record it cannot take apart.
            setErrorCode(static_cast<int>(DmErr::kCacheCorrupt));
            SetJobPendingReason(getEvEventErrorCodeID(getErrorCode()), EV_MSG_TYPE_300, m_jobContext.jobId, nullptr);
            return -1;
        }
        // The conversion works on this copy, so the reader's own record stays in network order.
        std::memcpy(static_cast<void*>(&entry.Link), link, sizeof entry.Link);
        ConvertByteOrder(&entry.Link);
        std::memcpy(buffer + placed, &entry, sizeof entry);
        placed += kReconsLinkEntrySize;
        filled += kReconsLinkEntrySize;
        ++count;
    }
    return 0;
}

// May be called in any state: without an open file the close is skipped, and resetting an empty
// pointer does nothing.
int DataMoverSingleInstancer::DeInitializeDedupDBReconstructorLinkReader() {
    if (m_bReconsReaderOpen) {
        m_pReconsLinkReader->Close();
        m_bReconsReaderOpen = false;
    }
    m_pReconsLinkReader.reset();
    return 0;
}
