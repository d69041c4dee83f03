/*
 * Reads one metadata file record by record through a single buffered reader. Open brings the file
 * to the first tag, Seek gives m_Offset a known value, and GetNextLink then pairs each
 * ReadTagHeader with either ReadLinkData or SkipTagData, so that the file stands at a tag again
 * after every complete record. Both data steps work on the header left in m_TagHdr, and both move
 * m_Offset on only once the record has been read whole. Failed reads and damaged records make
 * m_Offset unknown; after them ScanForNextTagHdr can find the next tag, but only Seek makes the
 * position known again.
 */
#include "DataMover2/LinkReader.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <sys/types.h>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "common/DmErrorCodes.h"
#include "platform/base/ZqAssert.h"
#include "platform/fs/FileInterface.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/MMS2BaseError.h"

namespace {

// These prefixes are what to search a log for, and they differ from the method names in places:
// messages of SkipTagData and CheckSkippedRecord both begin with SkipTagHeader.
constexpr char kOpenFn[] = "CLinkReader::Open";
constexpr char kSeekFn[] = "Seek";
constexpr char kReadTagHeaderFn[] = "CLinkReader::ReadTagHeader";
constexpr char kSkipTagDataFn[] = "SkipTagHeader";
constexpr char kReadLinkDataFn[] = "ReadLinkData";
constexpr char kGetNextLinkFn[] = "CLinkReader::GetNextLinkPO";
constexpr char kScanFn[] = "CLinkReader::ScanForNextTagHdr";

// Records are read straight into these structures, so their sizes in memory must equal their sizes
// in the file. The same numbers serve as read lengths and as the steps by which m_Offset moves.
constexpr uint32_t kTagBytes = sizeof(_PIPE_LINE_TAG_HEADER);
constexpr uint32_t kLinkBytes = sizeof(SILinkHdr);
constexpr uint64_t kUnset = CLookAheadLinkReader::SOffset::kUnset;

// Going back over the magic just read: a relative seek of -8 in the reader's unsigned terms.
constexpr unsigned long long kBackOverMagic = ~0ull - (sizeof kTagHeaderMagic - 1);

// The caller must hold at least sizeof kTagHeaderMagic bytes, since the compare does not stop at a
// terminator.
bool IsMagic(void const* bytes) { return std::memcmp(bytes, kTagHeaderMagic, sizeof kTagHeaderMagic) == 0; }

// Times one operation on a counter of the reader.
class CounterRun {
public:
    // Only a reference to the counter pointer is kept, so the element of m_Counters must outlive
    // the run.
    explicit CounterRun(CPtr<CAvgRateCounter> const& c) : m_c(c) { m_c->Start(); }
    // A run left without Stop, by an early return for instance, is closed here with a count of 0,
    // so no Start stays without its Stop.
    ~CounterRun() {
        if (!m_stopped) m_c->Stop(0);
    }
    // Ends the run with a real count; the flag keeps the destructor from stopping the counter a
    // second time.
    void Stop(uint64_t count) {
        m_c->Stop(count);
        m_stopped = true;
    }

private:
    CPtr<CAvgRateCounter> const& m_c;
    bool m_stopped = false;
};

}  // namespace

// m_pDataMover is set in the initialiser list because InitCommon looks at it to decide where the
// counters go.
CLinkReader::CLinkReader(DataMoverSingleInstancer* dataMover, CFSInitParams params, EvDebug* debug, bool checkCrc)
    : m_Reader(&params), m_pDataMover(dataMover) {
    InitCommon(params, debug, checkCrc);
}

// m_pDataMover stays null here, so InitCommon puts the counters into a tree of the reader's own,
// named by the job id.
CLinkReader::CLinkReader(CFSInitParams params, EvDebug* debug, bool checkCrc) : m_Reader(&params) {
    InitCommon(params, debug, checkCrc);
}

void CLinkReader::InitCommon(CFSInitParams const& params, EvDebug* debug, bool checkCrc) {
    // Without a log object from the caller, messages go to the reader's own m_Debug, so Log can
    // use m_pDebug without a test.
    m_pDebug = debug ? debug : &m_Debug;
    m_ullJobId = params.ullJobId;
    m_bCheckCRC = checkCrc;
    m_nLastMMError = 0;
    m_bStopAtEof = false;
    m_StartOffset = kUnset;
    m_EndOffset = kUnset;
    // Decides in Open whether kOpenCloudReadMetadata is added to the open flags.
    m_bCloud = params.iType == 1;

    std::string const sep = CCounterGroup::s_Separator;
    std::string const mountPath = "LinkReader" + sep + "MPId " + std::to_string(params.iMountPathID);
    std::shared_ptr<CCounterGroup> group;
    // With a mover the counters hang below its group, and m_pCounters stays empty.
    if (m_pDataMover && m_pDataMover->m_pCounterGroup) {
        group = m_pDataMover->m_pCounterGroup->CreateGroup("LookAhead" + sep + mountPath);
    } else {
        // A mover whose counters are not built yet gets a tree of the reader's own, as a
        // reader without a mover does.
        m_pCounters = std::make_unique<CCounters>();
        std::string const name = m_pDataMover ? "LookAhead" + sep + mountPath
                                              : std::to_string(m_ullJobId) + sep + mountPath;
        group = m_pCounters->LocalRoot()->CreateGroup(name);
    }
    // The order must follow the enum of counter indexes in the class: the name at place i becomes
    // the counter m_Counters[i].
    static constexpr char const* kNames[kCtrCount] = {"MdRead", "MdSeek", "MdSeekRead", "MdGetOffset"};
    for (int i = 0; i < kCtrCount; ++i) m_Counters[i] = CPtr<CAvgRateCounter>(group->CreateAvgRateCounter(kNames[i]));
}

// Level 0 or below silences the reader, 1 and 2 let plain messages through, and 3 adds the detail
// ones. The level is shared with the look-ahead reader, whose Initialize sets it.
void CLinkReader::Log(bool detail, char const* format, ...) {
    int const level = g_nLookAheadDebugLvl;
    if (level <= 0 || (detail && level <= 2)) return;
    char text[2048];
    va_list args;
    va_start(args, format);
    // Cuts a message at 2047 characters and always terminates it.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The finished text goes in as an argument of "%s", so a percent sign in a path or an error
    // text is not taken for a format.
    m_pDebug->debugLvl("", 1, static_cast<long long>(m_ullJobId), "%s", text);
}

void CLinkReader::SetConvertedError(CYjError const& error) {
    m_nLastMMError = static_cast<int>(MMS2BaseError::ConvertToMMError(error));
}

// Leaves m_nLastMMError alone, so callers set the error themselves; the fixed -1 lets them fail in
// one return statement.
int CLinkReader::PositionLost() {
    m_Offset = SOffset();
    return -1;
}

// m_TagHdr is kept in network order as read, so its fields need converting at each use.
uint32_t CLinkReader::CurType() const { return zqbe::FromBE(m_TagHdr.buf_type); }

uint32_t CLinkReader::CurDataLength() const { return TagDataLengthNBO(&m_TagHdr); }

// A failed Tell touches neither m_nLastMMError nor m_Offset, so building a message cannot replace
// the error that is being reported.
long long CLinkReader::PositionForLog(char const* function) {
    unsigned long long position = 0;
    CYjError const error = m_Reader.Tell(position);
    if (error.IsError()) {
        Log(false, "%s: Cannot get current offset within metadata file [%s]. Error [%s].", function,
            m_sMetadataFile.c_str(), error.AsString().c_str());
        return -1;
    }
    return static_cast<long long>(position);
}

// Opens the file and leaves it at its first tag. A chunk header size that is already known is used
// as it is; otherwise the place is found by probing.
int CLinkReader::Open(std::string const& path, uint64_t start, uint64_t end) {
    m_sMetadataFile = path;
    m_StartOffset = start;
    m_EndOffset = end;
    Close();

    int const flags = CFileInterface::kOpenSetRead | (m_bCloud ? CFileInterface::kOpenCloudReadMetadata : 0);
    CYjError error = m_Reader.Open(path.c_str(), flags, 0);
    if (error.IsError()) {
        Log(false, "%s: Cannot open metadata file [%s] for reading, error=%s", kOpenFn, path.c_str(),
            error.AsString().c_str());
        SetConvertedError(error);
        return PositionLost();
    }
    // Seeks from the start of the file and leaves the outcome in the error variable shared with
    // the code around it.
    auto seekTo = [&](uint32_t offset) {
        error = m_Reader.Seek(offset, 0, nullptr);
        if (!error.IsError()) return true;
        Log(false, "%s: Failed to seek to offset [%08X] within the metadata file, error=%s", kOpenFn, offset,
            error.AsString().c_str());
        SetConvertedError(error);
        return false;
    };
    // Nothing is read here, so a size that does not lead to a tag shows up only at the first
    // ReadTagHeader, as a wrong magic.
    if (m_uChunkHeaderSize != 0) return seekTo(m_uChunkHeaderSize) ? 0 : PositionLost();

    // The offset doubles from 32768 to 4194304, which makes eight probes: 32768, 65536, 131072 and
    // so on.
    for (uint32_t probe = kFirstProbeOffset; probe <= kLastProbeOffset; probe *= 2) {
        // The offset that hits stays in the member: a later Open goes straight to it, and Seek
        // returns to it when it has to start again from the first tag.
        m_uChunkHeaderSize = probe;
        if (!seekTo(probe)) return PositionLost();
        char magic[sizeof kTagHeaderMagic];
        unsigned int count = 0;
        error = m_Reader.Read(magic, sizeof magic, &count);
        if (error.IsError()) {
            Log(false, "%s: Failed to read tag header from offset [%08X], error=%s", kOpenFn, probe,
                error.AsString().c_str());
            SetConvertedError(error);
            return PositionLost();
        }
        // A short read means the file ends before or within these bytes. That is no error yet,
        // just a miss like other bytes would be; only when all probes have missed is the file
        // reported as corrupt.
        if (count != sizeof magic || !IsMagic(magic)) continue;
        // The magic is part of the tag header, so the file must stand in front of it again for
        // ReadTagHeader to read the header whole.
        error = m_Reader.Seek(kBackOverMagic, 1, nullptr);
        if (error.IsError()) {
            Log(false, "%s: Failed to seek back 8 bytes, error=%s", kOpenFn, error.AsString().c_str());
            SetConvertedError(error);
            return PositionLost();
        }
        return 0;
    }
    Log(false, "%s: Cannot find the 1st tag header.", kOpenFn);
    m_nLastMMError = static_cast<int>(MMErr::kCorruptData);
    return PositionLost();
}

// True means only that the read did not fail. The count may still be smaller than the length, and
// each caller has to judge whether that is an end of file or damage.
bool CLinkReader::ReadMetadata(void* into, unsigned int length, unsigned int& count, char const* fn,
                               char const* what) {
    CYjError error;
    {
        // The run has a block of its own so that the time spent on logging a failure is not
        // counted as reading.
        CounterRun run(m_Counters[kCtrMdRead]);
        error = m_Reader.Read(into, length, &count);
        run.Stop(count);
    }
    if (!error.IsError()) return true;
    Log(false, "%s: Cannot read %s from the metadata file [%s], error=%s", fn, what, m_sMetadataFile.c_str(),
        error.AsString().c_str());
    SetConvertedError(error);
    return false;
}

int CLinkReader::ReadTagHeader() {
    // Remembered before the read, because afterwards the file stands behind the header.
    // GetRecordOffset and the CRC message of CheckSkippedRecord use it.
    unsigned long long at = 0;
    m_Reader.Tell(at);
    m_ullRecordAt = at;
    unsigned int count = 0;
    if (!ReadMetadata(&m_TagHdr, kTagBytes, count, kReadTagHeaderFn, "tag header")) return PositionLost();
    // Not one byte left means the file ends between two records. This is the regular end, so
    // m_Offset stays valid.
    if (count == 0) return 1;
    // Some bytes but not a whole header: the file was cut inside a record.
    if (count < kTagBytes) {
        Log(false, "%s: Incomplete chunk metadata. Expected [%zd] bytes, Read [%u] bytes",
            kReadTagHeaderFn, static_cast<ssize_t>(kTagBytes), count);
        m_nLastMMError = static_cast<int>(MMErr::kCorruptData);
        return PositionLost();
    }
    // Catches a walk that has got out of step with the records before any length from the header
    // is used.
    if (!IsMagic(m_TagHdr.magic)) {
        // Printed as text, with what is not printable shown as '.'.
        char text[sizeof kTagHeaderMagic + 1] = {};
        for (size_t i = 0; i < sizeof kTagHeaderMagic; ++i) {
            unsigned char const c = static_cast<unsigned char>(m_TagHdr.magic[i]);
            text[i] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.';
        }
        Log(false, "%s: Error while checking the tag magic. '%s'", kReadTagHeaderFn, text);
        m_nLastMMError = static_cast<int>(DmErr::kTagHeaderConvert);
        return PositionLost();
    }
    return 0;
}

// Expects m_TagHdr to hold the header of a link and the file to stand right behind it. On success
// m_Link holds the whole link and the file stands at the next tag.
int CLinkReader::ReadLinkData() {
    uint32_t const n = CurDataLength();
    if (n > kMaxTagDataSize) {
        long long const position = PositionForLog(kReadLinkDataFn);
        Log(false, "%s: Tag data size [%lu] exceeding  64k in metadata file [%s] at offset [%lld].",
            kReadLinkDataFn, static_cast<unsigned long>(n), m_sMetadataFile.c_str(), position);
        m_nLastMMError = static_cast<int>(MMErr::kCorruptData);
        return PositionLost();
    }
    // Every link carries exactly one SILinkHdr; anything else would not fit m_Link or
    // would leave part of it from the previous link.
    if (n != kLinkBytes) {
        // Only the header has been read so far, so the offset in this message is where the link
        // data begins, not where the record does.
        long long const position = PositionForLog(kReadLinkDataFn);
        Log(false, "%s: Link data size [%u] in metadata file [%s] at offset [%lld] is not [%u] bytes.",
            kReadLinkDataFn, n, m_sMetadataFile.c_str(), position, kLinkBytes);
        m_nLastMMError = static_cast<int>(MMErr::kCorruptData);
        return PositionLost();
    }
    unsigned int count = 0;
    // Overwrites m_Link, and with it the link an earlier GetNextLink handed out.
    if (!ReadMetadata(&m_Link, n, count, kReadLinkDataFn, "link header")) return PositionLost();
    if (count == 0 || count != n) {
        Log(false, "%s: Cannot read the link header from the metadata file [%s]. Expected [%d] Read [%d] bytes.",
            kReadLinkDataFn, m_sMetadataFile.c_str(), static_cast<int>(n), static_cast<int>(count));
        m_nLastMMError = static_cast<int>(MMErr::kCorruptData);
        return PositionLost();
    }
    // Runs after the whole link is in and before m_Offset moves, so a link with a bad CRC never
    // advances the position.
    if (m_bCheckCRC && CalcAndCheckCrc32(&m_TagHdr, &m_Link, false) != 0) {
        long long const position = PositionForLog(kReadLinkDataFn);
        Log(false, "%s: CRC mismatch in metadata file [%s] at offset [%lld].", kReadLinkDataFn,
            m_sMetadataFile.c_str(), position);
        m_nLastMMError = static_cast<int>(DmErr::kDataCrcMismatch);
        return PositionLost();
    }
    // An unknown position stays unknown until the next Seek, also over a resynchronisation.
    if (m_Offset.AfOffset != kUnset) m_Offset.AfOffset += DataMoverSingleInstancer::GetLinkedDataPhysicalSizeNBO(&m_Link);
    // The two offsets move by different amounts for a link. One that stands for a block of 131072
    // physical bytes takes AfOffset on by 131072, but MdOffset only by the tag header and the
    // SILinkHdr that lie in this file.
    if (m_Offset.MdOffset != kUnset) m_Offset.MdOffset += uint64_t{n} + kTagBytes;
    return 0;
}

// Called by SkipTagData when the CRC is to be checked. It reads the data instead of seeking over
// it, and leaves moving m_Offset to the caller.
int CLinkReader::CheckSkippedRecord() {
    uint32_t const n = CurDataLength();
    // A record that carries a CRC is no larger than this: a longer one is damage.
    if (n > kMaxTagDataSize) {
        Log(false, "%s: Tag data size [%u] exceeding  64k in metadata file [%s].", kSkipTagDataFn, n,
            m_sMetadataFile.c_str());
        m_nLastMMError = static_cast<int>(MMErr::kCorruptData);
        return PositionLost();
    }
    // The buffer is kept between records to save allocations; the limit above holds it to 65536
    // bytes.
    m_SkippedData.resize(n);
    unsigned int count = 0;
    if (!ReadMetadata(m_SkippedData.data(), n, count, kSkipTagDataFn, "tag data")) return PositionLost();
    if (count != n) {
        Log(false, "%s: Tag data of [%u] bytes runs past the end of metadata file [%s].", kSkipTagDataFn, n,
            m_sMetadataFile.c_str());
        m_nLastMMError = static_cast<int>(MMErr::kCorruptData);
        return PositionLost();
    }
    // Read whole, the record is passed: a reader may go on behind one whose CRC fails.
    if (CalcAndCheckCrc32(&m_TagHdr, m_SkippedData.data(), false) != 0) {
        // The file already stands behind the record here, so the message gives the remembered
        // start of the record instead of asking for the position.
        Log(false, "%s: CRC mismatch in metadata file [%s] at offset [%llu].", kSkipTagDataFn,
            m_sMetadataFile.c_str(), static_cast<unsigned long long>(m_ullRecordAt));
        m_nLastMMError = static_cast<int>(DmErr::kDataCrcMismatch);
        return PositionLost();
    }
    return 0;
}

// Passes the data of the record whose header is in m_TagHdr and moves m_Offset behind it. Seek
// walks with it over links as well, GetNextLink only over other records.
int CLinkReader::SkipTagData() {
    // A link cannot just be jumped over: how far it moves AfOffset is known only from the link
    // header itself, so it is read in full.
    if (CurType() == PL_DM_SI_LINK) {
        if (ReadLinkData() == 0) return 0;
        Log(false, "%s: Cannot read link data in metadata file [%s], error=%s", kSkipTagDataFn,
            m_sMetadataFile.c_str(), CYjError::Success().AsString().c_str());
        return PositionLost();
    }
    uint32_t const n = CurDataLength();
    // Both conditions are needed: a record without the flag brings no CRC to compare with, and is
    // passed by the cheaper seek below.
    if (m_bCheckCRC && (zqbe::FromBE(m_TagHdr.flags) & TAG_FLAG_CRC_PRESENT)) {
        // PositionLost has already been called inside, so a plain -1 is enough.
        if (CheckSkippedRecord() != 0) return -1;
    } else if (n != 0) {
        // Stand on the record's last byte and read it: a record whose data the file does
        // not hold is damage, not an end of file between records.
        CYjError error = m_Reader.Seek(n - 1, 1, nullptr);
        // With n = 4096 the seek moves on by 4095 bytes and this read takes the last one, which
        // leaves the file exactly behind the record. A record without data must not come here, as
        // n - 1 would wrap to 4294967295.
        char last = 0;
        unsigned int count = 0;
        if (!error.IsError()) error = m_Reader.Read(&last, 1, &count);
        if (error.IsError()) {
            Log(false, "%s: Cannot seek by size [%u] to skip tag data in metadata file [%s], error=%s",
                kSkipTagDataFn, n, m_sMetadataFile.c_str(), error.AsString().c_str());
            SetConvertedError(error);
            return PositionLost();
        }
        if (count != 1) {
            Log(false, "%s: Tag data of [%u] bytes runs past the end of metadata file [%s].",
                kSkipTagDataFn, n, m_sMetadataFile.c_str());
            m_nLastMMError = static_cast<int>(MMErr::kCorruptData);
            return PositionLost();
        }
    }
    // A record that is not a link takes up the same n + kTagBytes in the archive-file stream as in
    // this file. FsOffset has to be taken before AfOffset moves: a PL_FS_HDR met at AfOffset 5000
    // gives FsOffset 5000, its own start and not its end.
    if (m_Offset.AfOffset != kUnset) {
        if (CurType() == PL_FS_HDR) m_Offset.FsOffset = m_Offset.AfOffset;
        m_Offset.AfOffset += uint64_t{n} + kTagBytes;
    }
    if (m_Offset.MdOffset != kUnset) m_Offset.MdOffset += uint64_t{n} + kTagBytes;
    return 0;
}

// Passes records until a link turns up and returns it. The file then stands behind that link, so
// repeated calls yield the links one after the other.
int CLinkReader::GetNextLink(SILinkHdr*& out) {
    // Cleared first, so every return but the successful one leaves the caller with null.
    out = nullptr;
    for (;;) {
        int const r = ReadTagHeader();
        if (r == 1) return 1;
        if (r != 0) {
            Log(false, "%s: Cannot read tag header from the metadata file [%s], error [%d]",
                kGetNextLinkFn, m_sMetadataFile.c_str(), r);
            return r;
        }
        uint32_t const type = CurType();
        // Leaves the loop with the link's header read and its data still ahead, which is just what
        // ReadLinkData expects.
        if (type == PL_DM_SI_LINK) break;
        if (SkipTagData() != 0) {
            Log(false, "%s: Cannot skip tag data in metadata file [%s], error [%d]", kGetNextLinkFn,
                m_sMetadataFile.c_str(), -1);
            return -1;
        }
        // Tested after the skip, so the stop record is already behind the reader and another call
        // continues with the record after it.
        if (m_bStopAtEof && type == kStopRecordType) return 2;
    }
    if (ReadLinkData() != 0) {
        Log(false, "%s: Cannot read link data in metadata file [%s], error [%d]", kGetNextLinkFn,
            m_sMetadataFile.c_str(), -1);
        return -1;
    }
    // Points into the reader itself, not at a copy: the contents change with the next link read,
    // and the caller must not free it.
    out = &m_Link;
    return 0;
}

// Tries the cheapest way first: nothing to do, then a metadata offset given in the target, then
// one looked up through the mover, and last a walk over the tags that adds up their sizes.
int CLinkReader::Seek(SOffset const& target) {
    if (target.AfOffset == kUnset) zqassert("Offset.AfOffset != (uint64_t)-1", __FILE__, __func__, __LINE__);
    // For such a client the check against the range given to Open is left out.
    bool const laptop = m_pDataMover && m_pDataMover->m_bCloudLaptopClient;
    if (!laptop) {
        if (m_EndOffset == 0 && !zqassert("m_EndOffset != 0", __FILE__, __func__, __LINE__)) return -1;
        // The end is exclusive: with a range of 1000 to 5000, a target of 4999 is accepted and
        // 5000 is not. When zqassert returns nonzero, the seek goes on in spite of the failed
        // check.
        if (!(target.AfOffset >= m_StartOffset && target.AfOffset < m_EndOffset) &&
            !zqassert("Offset.AfOffset >= m_StartOffset && Offset.AfOffset < m_EndOffset", __FILE__, __func__,
                      __LINE__)) {
            return -1;
        }
    }
    // Relies on m_Offset matching the real place in the file. That is why failed reads have to go
    // through PositionLost.
    if (target.AfOffset == m_Offset.AfOffset) return 0;

    // The run is never given a count, so it closes with 0 when the lambda returns and records the
    // time alone.
    auto seekFile = [&](uint64_t offset) {
        CounterRun run(m_Counters[kCtrMdSeek]);
        return m_Reader.Seek(offset, 0, nullptr);
    };
    // The line is passed in because __LINE__ inside the lambda would be the same for all callers.
    auto logSought = [&](int line) {
        Log(true, "%s: Linker reader SEEKED to offset [Af:%lld, Md:%lld, Fs:%lld]. Line=%d", kSeekFn,
            static_cast<long long>(target.AfOffset), static_cast<long long>(target.MdOffset),
            static_cast<long long>(target.FsOffset), line);
    };

    // The three offsets of the target are adopted unchecked, so the caller must pass values that
    // belong together.
    if (target.MdOffset != kUnset) {
        CYjError const error = seekFile(target.MdOffset);
        if (error.IsError()) {
            Log(false, "%s: Failed to seek to metadata offset [%lld]. Line [%d], Err [%s]", kSeekFn,
                static_cast<long long>(target.MdOffset), __LINE__, error.AsString().c_str());
            return PositionLost();
        }
        logSought(__LINE__);
        m_Offset = target;
        return 0;
    }

    if (target.FsOffset != kUnset) {
        if (!m_pDataMover) {
            zqassert("m_pDataMover != NULL", __FILE__, __func__, __LINE__);
            return -1;
        }
        unsigned long long md = 0;
        int found;
        {
            CounterRun run(m_Counters[kCtrMdGetOffset]);
            found = m_pDataMover->GetMetadataOffset(target.AfOffset, &md);
        }
        // A lookup that finds nothing is no failure: control falls through to the walk.
        if (found == 0) {
            CYjError const error = seekFile(md);
            if (error.IsError()) {
                Log(false, "%s: Failed to seek to MD offset [%lld]. Line [%d], Err [%s]", kSeekFn,
                    static_cast<long long>(md), __LINE__, error.AsString().c_str());
                return PositionLost();
            }
            logSought(__LINE__);
            m_Offset = SOffset(md, target.FsOffset, target.FsOffset);
            return 0;
        }
    }

    // Tags can only be walked forwards, so a target behind the current position means starting
    // again at the first tag, which stands for m_StartOffset.
    if (m_Offset.AfOffset != kUnset && target.AfOffset < m_Offset.AfOffset) {
        CYjError const error = seekFile(m_uChunkHeaderSize);
        if (error.IsError()) {
            Log(false, "%s: Failed to seek to MD offset [%llx]. Line [%d], Err [%s]", kSeekFn,
                static_cast<unsigned long long>(m_uChunkHeaderSize), __LINE__, error.AsString().c_str());
            return PositionLost();
        }
        m_Offset = SOffset(m_uChunkHeaderSize, m_StartOffset, kUnset);
    }

    // Times the walk as a whole, whichever return ends it; the reads inside are counted on their
    // own too.
    CounterRun walk(m_Counters[kCtrMdSeekRead]);
    for (;;) {
        // The target has to be the start of a record. From 1000, a record of 500 bytes leads to
        // 1500: a target of 1500 succeeds, while 1200 lies inside the record and gives -1. An
        // unknown position also ends here, because kUnset is the largest value there is.
        if (target.AfOffset <= m_Offset.AfOffset) {
            if (target.AfOffset == m_Offset.AfOffset) return 0;
            Log(false, "%s: Failed to seek to Af offset [%lld]. Cur Af offset [%lld]", kSeekFn,
                static_cast<long long>(target.AfOffset), static_cast<long long>(m_Offset.AfOffset));
            return -1;
        }
        // The end of the file counts as a failure here, as the target was not reached.
        int const r = ReadTagHeader();
        if (r != 0) {
            Log(false, "%s: Cannot read tag header from the metadata file [%s], error [%d]", kSeekFn,
                m_sMetadataFile.c_str(), r);
            return -1;
        }
        if (SkipTagData() != 0) {
            Log(false, "%s: Cannot skip tag data in metadata file [%s], error=%s", kSeekFn,
                m_sMetadataFile.c_str(), CYjError::Success().AsString().c_str());
            return -1;
        }
    }
}

// Meant for going on after damage: it compares the last bytes read with the magic at every byte,
// so the next tag may lie at any alignment. m_Offset is not worked out from the place found.
int CLinkReader::ScanForNextTagHdr() {
    char window[sizeof kTagHeaderMagic] = {};
    size_t held = 0;
    for (;;) {
        char byte = 0;
        unsigned int count = 0;
        CYjError error = m_Reader.Read(&byte, 1, &count);
        if (error.IsError()) {
            Log(false, "%s: Failed to read from metadata file [%s]. Err [%s].", kScanFn,
                m_sMetadataFile.c_str(), error.AsString().c_str());
            SetConvertedError(error);
            return PositionLost();
        }
        if (count == 0) {
            Log(true, "%s: Hit EOF while looking for next tag header in metadata file [%s].", kScanFn,
                m_sMetadataFile.c_str());
            return 1;
        }
        // Drops the oldest byte once the window is full. With one stray byte before the magic, the
        // first eight bytes read do not match; the ninth pushes the stray one out and completes
        // the magic.
        if (held == sizeof window) {
            std::memmove(window, window + 1, sizeof window - 1);
            --held;
        }
        window[held++] = byte;
        if (held < sizeof window || !IsMagic(window)) continue;

        // Puts the file back in front of the magic, so that ReadTagHeader can be the next call.
        error = m_Reader.Seek(kBackOverMagic, 1, nullptr);
        if (error.IsError()) {
            Log(false, "%s: Failed to seek back 8 bytes, error=%s", kScanFn, error.AsString().c_str());
            SetConvertedError(error);
            return PositionLost();
        }
        // The position is wanted for the message only, so a failing Tell is logged and the tag
        // still counts as found.
        unsigned long long position = 0;
        CYjError const told = m_Reader.Tell(position);
        if (told.IsError()) {
            Log(false, "%s: Failed to get current offset within metadata file [%s], error=%s", kScanFn,
                m_sMetadataFile.c_str(), told.AsString().c_str());
        }
        Log(false, "%s: Found next tag header within metadata file [%s] at offset [%lld], error=%s", kScanFn,
            m_sMetadataFile.c_str(), static_cast<long long>(position), told.AsString().c_str());
        return 0;
    }
}

// May be called on a reader that is not open; Open relies on this when it closes whatever was open
// before.
int CLinkReader::Close() {
    if (m_Reader.IsValid()) m_Reader.Close();
    return 0;
}
