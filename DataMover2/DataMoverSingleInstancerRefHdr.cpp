// Older reference-header scheme: restore's handling of the start and end records.
#include <cstring>
#include <string>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "MediaFileSystem/SIFile.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "common/TagHeader.h"
#include "formats/SIReferencedName.h"
#include "platform/base/YjFile.h"
#include "platform/base/ZqAssert.h"
#include "platform/base/ZqByteOrder.h"

namespace {

// Handles the records that bracket a run of data in the older reference-header layout. The start
// record decides where the run's data comes from: a data file in the chunk directory, opened
// through m_pSIFS, or a primary stored elsewhere, followed through OpenLink. While a primary is
// followed, its own start record arrives at the same method and is compared with m_RefHdrPrimary.
// The end record closes the data file or leaves the primary, after which the reference's own
// headers may have to be read past. m_nSIMode becomes 1 when a data file has been opened and 3 at
// the end record.
constexpr size_t kNameOffset = offsetof(SingleInstanceReferenceHdrEx, Name) - sizeof(_PIPE_LINE_TAG_HEADER);
// Offsets here count from the start of the body, which arrives without its tag header, so the
// header's size is taken off the structure's offset.
constexpr size_t kVersionOffset = offsetof(SingleInstanceReferenceHdrEx, Version) - sizeof(_PIPE_LINE_TAG_HEADER);
constexpr size_t kDataOffsetOffset =
    offsetof(SingleInstanceReferenceHdrEx, DataOffset) - sizeof(_PIPE_LINE_TAG_HEADER);
constexpr size_t kRecsOffset = offsetof(SingleInstanceReferenceHdrEx, Recs) - sizeof(_PIPE_LINE_TAG_HEADER);
// A short body is exactly the part in front of Recs; OnPlRefHdrStart relies on this when it takes
// body size as the sign that records are present.
static_assert(kRecsOffset == kRefHdrShortBodySize);

// The name of an end record's data file, for the log: never beyond its field.
std::string LoggedName(char const* body) {
    char const* const field = body + kNameOffset;
    // A name that fills the field has no terminator, hence the bounded length.
    return std::string(field, strnlen(field, SingleInstanceReferenceHdrEx::kNameSize));
}

}  // namespace

bool DataMoverSingleInstancer::OnPlRefHdrStart(char* body, uint64_t bodySize) {
    char const* const who = "OnPlRefHdrStart";
    // The fields below are read at fixed offsets, so no size but the two known ones may pass.
    if (!body || (bodySize != kRefHdrShortBodySize && bodySize != kRefHdrExBodySize)) {
        ZQlog(m_pLogDef, 1, "%s: Invalid reference header of [%llu] bytes.", who,
              static_cast<unsigned long long>(bodySize));
        return false;
    }
    uint32_t version = 0;
    std::memcpy(&version, body + kVersionOffset, sizeof version);
    version = zqbe::FromBE(version);
    // Records travel only in an extended body; behind a short one the buffer holds whatever
    // the read before it left there.
    SIDBRecords* const recs =
        bodySize == kRefHdrExBodySize ? reinterpret_cast<SIDBRecords*>(body + kRecsOffset) : nullptr;
    // A short body reads as 0 for both values, so it can neither count as a reference nor match a
    // followed primary.
    uint32_t const hasRecords = recs ? zqbe::FromBE(recs->HasRecords) : 0;
    uint32_t isPrimary = recs ? zqbe::FromBE(recs->IsPrimary) : 0;

    if (m_bUsingPrimaryFile) {
        // The start record of the primary being followed: it must describe that primary.
        if (version != 1 && !zqassert("ntohl(SIRefHdr.Version) == 1", __FILE__, who, __LINE__)) return false;
        CPrimaryRecord found;
        // Without records, found stays as constructed and isPrimary is 0, which makes the
        // comparison below fail. IsPrimary is written back so that the buffer holds it in host
        // order like the converted Primary.
        if (recs) {
            ConvertToHostByteOrder(&recs->Primary);
            recs->IsPrimary = isPrimary;
            found = recs->Primary;
        }
        if (isPrimary == 1 && found.size == m_RefHdrPrimary.size &&
            std::memcmp(found.signature, m_RefHdrPrimary.signature, sizeof found.signature) == 0)
            return true;
        ZQlog(m_pLogDef, 1, "The primary records are not equal. IsPrimary [%d]. Possibly the data is corrupt",
              static_cast<int>(isPrimary));
        DumpPrimaryRecord(&found);
        DumpPrimaryRecord(&m_RefHdrPrimary);
        return false;
    }

    // hasRecords can be non-zero only when recs is set, so the pointer needs no test of its own
    // here.
    if ((version == 1 || version == 2) && hasRecords != 0 && isPrimary == 0) {
        // A reference: the run's data is a primary stored elsewhere.
        ConvertToHostByteOrder(&recs->Primary);
        ConvertToHostByteOrder(&recs->Secondary);
        return OpenLink(recs->Primary, recs->Secondary);
    }
    // Nothing has to be opened for such a run, and m_nSIMode keeps its value.
    if (version == 2 && hasRecords == 0) return true;

    if (!m_pSIFS) {
        ZQlog(m_pLogDef, 1, "%s: No store to open the data file from.", who);
        return false;
    }
    // What remains has its data in a file named by the header. A version 1 record with a short
    // body opens that file with OpenDataFile; a version 2 record that is itself a primary opens it
    // at the stored DataOffset.
    std::string name;
    if (!ReferencedName(body + kNameOffset, SingleInstanceReferenceHdrEx::kNameSize, name)) {
        ZQlog(m_pLogDef, 1, "%s: The reference header names no data file in chunk [%lld].", who,
              static_cast<long long>(m_chunkInfo.getChunkId()));
        return false;
    }
    m_sPrimaryDataFile = CYjPath::Append(m_pSIFS->GetChunkDirName(), name);
    if (version == 2) {
        uint64_t offset = 0;
        std::memcpy(&offset, body + kDataOffsetOffset, sizeof offset);
        // The two calls report failure differently: any non-zero result here, only a negative one
        // from OpenDataFile.
        if (m_pSIFS->OpenDataFile2(m_sPrimaryDataFile.c_str(), zqbe::FromBE(offset)) != 0) {
            ZQlog(m_pLogDef, 1, "ReadDataSpecific(): Failed to open the datafile %s", m_sPrimaryDataFile.c_str());
            return false;
        }
    } else if (m_pSIFS->OpenDataFile(m_sPrimaryDataFile.data()) < 0) {
        ZQlog(m_pLogDef, 1, "ReadDataSpecific(): Failed to open the datafile %s", m_sPrimaryDataFile.c_str());
        return false;
    }
    m_nSIMode = 1;
    return true;
}

bool DataMoverSingleInstancer::OnPlRefHdrEnd(char* body) {
    char const* const who = "OnPlRefHdrEnd";
    // Set before anything can fail, so the run counts as ended even when false is returned.
    m_nSIMode = 3;
    int const afId = m_nCurrentAFileId;
    if (!m_bUsingPrimaryFile) {
        m_sPrimaryDataFile = body ? LoggedName(body) : std::string();
        if (!m_pSIFS || m_pSIFS->EndDataFile() < 0) {
            ZQlog(m_pLogDef, 1, "ReadDataSpecific(): Failed to close datafile %s for archFile Id = %d",
                  m_sPrimaryDataFile.c_str(), afId);
            return false;
        }
        return true;
    }

    // The followed primary has ended.
    m_bUsingPrimaryFile = false;
    m_pPrimaryFile.reset();
    if (m_bLinkDataOpen) return true;

    // The reference's own copy of the run's headers, which the primary's records replaced.
    char* const buf = m_pReadDiscardBuffer.get();
    auto const* nbo = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(buf);
    for (;;) {
        // Headers are read back to back, with no data between them, until the reference's own end
        // header turns up. Each read refreshes buf, and nbo with it.
        int const got = ReadDataSpecific(buf, kTagHeaderSize, eTagHdr, eReadFromMetaData, afId);
        if (got != kTagHeaderSize) {
            ZQlog(m_pLogDef, 1, "%s: Error while reading secondary tag headers. Expected %d. Read %d bytes", who,
                  kTagHeaderSize, got);
            return false;
        }
        if (!HasTagHeaderMagic(*nbo)) {
            // One zeroed byte more than the magic keeps the logged text terminated.
            char magic[sizeof kTagHeaderMagic + 1] = {};
            std::memcpy(magic, buf, sizeof kTagHeaderMagic);
            ZQlog(m_pLogDef, 1, "%s: Error while checking the tag magic of secondary tag headers. '%s'", who, magic);
            return false;
        }
        if (zqbe::FromBE(nbo->buf_type) == PL_DM_SI_METADATA_REF_HDR_END) break;
    }
    // Taken before the data is read, because that read overwrites the header nbo points at.
    // Reading the data leaves the stream behind the end record.
    int const length = static_cast<int>(TagDataLengthNBO(nbo));
    if (length != 0) {
        int const got = ReadDataSpecific(buf, length, eTagData, eReadFromMetaData, afId);
        if (got != length) {
            ZQlog(m_pLogDef, 1, "%s: Error while reading the data portion of PL_DM_SI_METADATA_REF_HDR_END. Expecting = %d, Read = %d",
                  who, length, got);
            return false;
        }
    }
    return true;
}
