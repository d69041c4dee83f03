// Older single-instance write path: runs of deduplicable records in data files of their own,
// marked in the chunk metadata file by reference-header start and end records, and each item
// header preceded by a metadata-offset record.
#include <cstring>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "common/DmErrorCodes.h"
#include "common/DmEventIds.h"
#include "common/ZQlog.h"
#include "formats/SIRecords.h"
#include "platform/base/ZqByteOrder.h"

namespace {

// File data of another kind, handled as PL_DATA is.
constexpr uint32_t kOtherDataRecordType = 0x125;
// Option headers of an item; written whole to the metadata, after a run's end record.
constexpr uint32_t kOptionHeaderTypes[] = {0x81, 0x82, 0x86, 0x95, 0x122, 0x12e, 0x13a};

constexpr char kMetaWriteFailed[] =
    "**ERROR** %s: Failed to write to meta data file during Single Instance backup for archive file id %d";
constexpr char kMetaHdrInfoFailed[] =
    "**ERROR** %s: Failed to write HDR info of %d bytes to meta data file during Single Instance backup for archive "
    "file id %d";
constexpr char kDataWriteFailed[] =
    "**ERROR** %s: Failed to write %d bytes to data file during Single Instance backup for archive file id %d";
// The record writer's name, which the failures of its steps carry too.
constexpr char kOlderWriteFn[] = "DataMoverSingleInstancer::WriteATagHdrDataPairForSI";
constexpr char kNoSingleInstanceId[] =
    "**ERROR** %s: Failed to get Single InstanceID during Single Instance backup for archive file id %d";

bool IsOptionHeader(uint32_t type) {
    for (uint32_t t : kOptionHeaderTypes)
        if (t == type) return true;
    return false;
}

// The run state after a record: 1 starts a run, 2 continues it, 3 is the first record after
// it, 0 is outside any run.
int32_t NextRunState(int32_t state, bool dedupable) {
    switch (state) {
        case 0:
        case 3: return dedupable ? 1 : 0;
        case 1:
        case 2: return dedupable ? 2 : 3;
        default: return 0;
    }
}

}  // namespace

int DataMoverSingleInstancer::FailWithMediaError() {
    setErrorCode(static_cast<int>(media_fsTapeCat::MediaFSGetLastError(m_MediaObject)));
    return -1;
}

bool DataMoverSingleInstancer::StageOwnRecord(_PIPE_LINE_TAG_HEADER* record, int size, int& err) {
    record->flags = zqbe::ToBE(zqbe::FromBE(record->flags) & ~TAG_FLAG_CRC_PRESENT);
    if (m_bCrcOnMedia && CalcAndStoreCrc32(record) != 0) return false;
    return WriteToMetaDataCache(reinterpret_cast<char const*>(record), size, &err) == size;
}

int DataMoverSingleInstancer::WriteATagHdrDataPairForSI(_PIPE_LINE_TAG_HEADER* nbo, bool& newChunk,
                                                        bool& resetMetaOffset) {
    char const* const fn = kOlderWriteFn;
    _PIPE_LINE_TAG_HEADER hbo;
    if (convertFromntohTagHeader(&hbo, nbo) != 0) return -1;
    uint32_t const type = hbo.buf_type;
    int const afId = static_cast<int>(hbo.afile_id);
    int const size = static_cast<int>(hbo.stored_size ? hbo.stored_size : hbo.data_size);
    char const* const record = reinterpret_cast<char const*>(nbo);
    char const* const data = record + kTagHeaderSize;
    int err = 0;
    m_nSIMode = NextRunState(m_nSIMode, (hbo.flags & TAG_FLAG_DEDUPABLE) != 0);

    auto metaWrite = [&](char const* p, int n) { return n == 0 || WriteToMetaDataCache(p, n, &err) == n; };
    auto fail = [&](char const* format, auto... args) {
        ZQlog(m_pLogDef, 1, format, fn, args...);
        return FailWithMediaError();
    };
    auto noMediaObject = [&] {
        FailWith(DmErr::kMediaObjectNull, DmEvent::kNoMediaObject);
        ZQlog(m_pLogDef, 1, "%s: The media object is NULL", fn);
        return -1;
    };
    // Header then data into the metadata, with the messages of an item start.
    auto wholeToMeta = [&] {
        if (!metaWrite(record, kTagHeaderSize)) return fail(kMetaWriteFailed, afId);
        if (!metaWrite(data, size)) return fail(kMetaHdrInfoFailed, size, afId);
        return 0;
    };
    auto endRun = [&] { return writeReferenceHDREnd(afId, size, &hbo, nullptr, err); };

    if (type == PL_DATA || type == kOtherDataRecordType) {
        if (m_nSIMode == 3) return writeReferenceHDREnd(afId, size, &hbo, record, err);
        if (m_nSIMode == 1) {
            ++m_nObjectNumber;
            if (!m_MediaObject) return noMediaObject();
            if (StartRunDataFileForSI(afId, err) != 0) return -1;
        }
        if (m_nSIMode == 1 || m_nSIMode == 2) {
            ZQlog(m_pLogDef, 3, "writing tag header type PL_DATA. SizofData = %d", size);
            if (!metaWrite(record, kTagHeaderSize)) return fail(kMetaWriteFailed, afId);
            if (size != 0 && WriteToDataFileCache(data, size, &err) != size) return fail(kDataWriteFailed, size, afId);
            return 0;
        }
        ZQlog(m_pLogDef, 3, "writing tag header type PL_DATA. SizeofData = %d", size);
        if (!metaWrite(record, kTagHeaderSize)) return fail(kMetaWriteFailed, afId);
        ZQlog(m_pLogDef, 3, "writing DataBuffer to Metadata. SizeofData = %d", size);
        if (!metaWrite(data, size)) return fail(kMetaWriteFailed, afId);
        return 0;
    }

    if (type == PL_FS_HDR || type == PL_SQL_DB_HDR) {
        if (m_nSIMode == 3 && endRun() != 0) return -1;
        if (checkMediaSpaceAndSpanIfNeeded(afId, kItemSpaceCheckBytes, newChunk, false) != 0) return -1;
        if (!m_MediaObject) return noMediaObject();
        if (WriteMetadataOffsetForSI(afId, newChunk, resetMetaOffset, err) != 0) return -1;
        ZQlog(m_pLogDef, 3, "writing tag header type %s. SizeofData = %d",
              type == PL_FS_HDR ? "PL_FS_HDR" : "PL_SQL_DB_HDR", size);
        return wholeToMeta();
    }

    if (IsOptionHeader(type)) {
        if (m_nSIMode == 3 && endRun() != 0) return -1;
        ZQlog(m_pLogDef, 3, "writing tag header type PL_FS_OPT_HDR. SizeofData = %d", size);
        return wholeToMeta();
    }

    if (type == PL_SDM_PADDING) {
        ZQlog(m_pLogDef, 1, "PL_SDM_PADDING is NOT supported");
        return -1;
    }

    if (type == PL_FS_SIGNATURE || type == kClientSignatureRecordType) {
        // Nothing of the signature is written; a run it closes still ends here, or the run's
        // data file would stay open while the next run starts another.
        return m_nSIMode == 3 ? endRun() : 0;
    }

    // Restore reads the data of every record inside a run's reference headers from the run's
    // data file: a record after a run goes behind the run's end record.
    if (m_nSIMode == 3 && endRun() != 0) return -1;
    ZQlog(m_pLogDef, 3, "writing tag header type DEFAULT. SizeofData = %d", size);
    return wholeToMeta();
}

// A run's first record: the media object opens the run's data file, and the run's start
// record, naming it, goes into the metadata.
int DataMoverSingleInstancer::StartRunDataFileForSI(int afId, int& err) {
    ZQlog(m_pLogDef, 2, "Starting a Data File -- Current File AF Offset=(%lld), Meta Offset=(%lld)",
          static_cast<long long>(m_ullCurAfOffset), static_cast<long long>(m_ullDataFileMetaOffset));
    if (m_MediaObject->StartDataFile(m_ullCurAfOffset, m_ullDataFileMetaOffset,
                                     static_cast<unsigned int>(m_nObjectNumber)) != 0) {
        ZQlog(m_pLogDef, 1,
              "**ERROR** %s: Failed to Signal Start Data file during Single Instance backup for archive "
              "file id %d",
              kOlderWriteFn, afId);
        return FailWithMediaError();
    }
    char name[SingleInstanceReferenceHdrEx::kNameSize] = {};
    if (m_MediaObject->getSingleInstanceID(name, static_cast<int>(sizeof name)) != 0) {
        ZQlog(m_pLogDef, 1, kNoSingleInstanceId, kOlderWriteFn, afId);
        return FailWithMediaError();
    }
    SingleInstanceReferenceHdrEx start = MakeShortReferenceHdr(PL_DM_SI_METADATA_REF_HDR_START, name);
    ZQlog(m_pLogDef, 3, "writing tag header type PL_DM_SI_METADATA_REF_HDR_START. SizofData = %d",
          static_cast<int>(kRefHdrShortRecordSize) - kTagHeaderSize);
    if (!StageOwnRecord(&start.TagHdr, static_cast<int>(kRefHdrShortRecordSize), err)) {
        ZQlog(m_pLogDef, 1, kMetaHdrInfoFailed, kOlderWriteFn, static_cast<int>(kRefHdrShortRecordSize), afId);
        return FailWithMediaError();
    }
    return 0;
}

// An item header's metadata-offset record, which restore finds the item's records by.
int DataMoverSingleInstancer::WriteMetadataOffsetForSI(int afId, bool newChunk, bool& resetMetaOffset, int& err) {
    m_nObjectNumber = 0;
    // A buffer of records that spans to a new chunk restarts the metadata offset once.
    if (newChunk && !resetMetaOffset) {
        m_ullMetaOffset = 0;
        resetMetaOffset = true;
    }
    m_ullCurAfOffset = m_ullOlderRecordAfOffset;
    m_ullDataFileMetaOffset = m_ullMetaOffset;
    SIMetadataOffsetHdr offset = MakeMetadataOffsetHdr(m_ullCurAfOffset);
    ZQlog(m_pLogDef, 3, "writing tag header type PL_DM_SI_METADATA_OFFSET_HDR. SizeofData = %d",
          static_cast<int>(sizeof offset));
    if (!StageOwnRecord(&offset.TagHdr, static_cast<int>(sizeof offset), err)) {
        ZQlog(m_pLogDef, 1, kMetaHdrInfoFailed, kOlderWriteFn, static_cast<int>(sizeof offset), afId);
        return FailWithMediaError();
    }
    return 0;
}

int DataMoverSingleInstancer::writeReferenceHDREnd(int afId, int size, _PIPE_LINE_TAG_HEADER* hdr, char const* rec,
                                                   int& err) {
    static char const fn[] = "DataMoverSingleInstancer::writeReferenceHDREnd";
    auto fail = [&](char const* format, auto... args) {
        ZQlog(m_pLogDef, 1, format, fn, args...);
        return FailWithMediaError();
    };
    if (!m_MediaObject) return fail(kNoSingleInstanceId, afId);
    char name[SingleInstanceReferenceHdrEx::kNameSize] = {};
    if (m_MediaObject->getSingleInstanceID(name, static_cast<int>(sizeof name)) != 0)
        return fail(kNoSingleInstanceId, afId);
    SingleInstanceReferenceHdrEx end = MakeShortReferenceHdr(PL_DM_SI_METADATA_REF_HDR_END, name);
    ZQlog(m_pLogDef, 3, "writing tag header type PL_DM_SI_METADATA_REF_HDR_END. SizeofData = %d",
          static_cast<int>(kRefHdrShortRecordSize));
    if (!StageOwnRecord(&end.TagHdr, static_cast<int>(kRefHdrShortRecordSize), err))
        return fail(kMetaHdrInfoFailed, static_cast<int>(kRefHdrShortRecordSize), afId);
    if (FlushDataFileBuffer() != 0)
        return fail("**ERROR** %s: Failed to Flush Data File Buffer before End Data file during Single Instance backup "
                    "for archive file id %d",
                    afId);
    if (m_MediaObject->EndDataFile() != 0)
        return fail("**ERROR** %s: Failed to Signal End Data file during Single Instance backup for archive file id %d",
                    afId);
    if (!rec || !hdr || (hdr->buf_type != PL_DATA && hdr->buf_type != kOtherDataRecordType)) return 0;
    if (WriteToMetaDataCache(rec, kTagHeaderSize, &err) != kTagHeaderSize) return fail(kMetaWriteFailed, afId);
    if (size != 0 && WriteToMetaDataCache(rec + kTagHeaderSize, size, &err) != size)
        return fail(kMetaHdrInfoFailed, size, afId);
    return 0;
}
