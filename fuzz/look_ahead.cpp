// The restore's look-ahead link walk over a dedup chunk one of whose files is the input:
// the read-ahead thread reads links from the metadata file, plans the SFile reads per
// batch (compaction maps included) and the restore takes the links with their blocks.
// Input: a selector byte, a start byte, then the file's bytes.
//   selector & 3: how the SFiles are read: 0 overlapped (cloud, compaction maps read),
//   1 non-overlapped, 2 inline, 3 inline (cloud); selector >> 2: the file replaced (the
//   metadata file, SFile 1, 2 or 3, the metadata index, the SFile index).
//   start: the link the restore starts at.
// A damaged SFile costs only its own links: every block of another SFile comes whole.
#include <map>

#include "DataMover2/LookAheadLinkReader.h"
#include "DataMover2/SfileMultiBlkRdr.h"
#include "MediaFileSystem/AsyncIoManager2.h"
#include "MediaFileSystem/SIFile.h"
#include "fuzz/DedupHost.h"

namespace {

using namespace zqfuzz::dedup;
using SOffset = CLookAheadLinkReader::SOffset;

constexpr size_t kReplaceable = 6;
constexpr int kMaxLinks = 256;

struct Mode {
    bool cloud;
    uint32_t attributes;
    unsigned long ioMode;
};
Mode const kModes[] = {
    {true, CSfileMultiBlkRdr::kAttrReadCloudCmpctMap, 0},
    {false, 0, 0},
    {false, 0, CSfileMultiBlkRdr::kIoModeInlineOther},
    {true, CSfileMultiBlkRdr::kAttrReadCloudCmpctMap, CSfileMultiBlkRdr::kIoModeInlineCloud},
};

// Link index by primary record id, the restore's way of knowing which link it got.
std::map<uint64_t, size_t> const& LinksById() {
    static std::map<uint64_t, size_t> const byId = [] {
        std::map<uint64_t, size_t> m;
        auto const& links = TheHost().chunk.links;
        for (size_t i = 0; i < links.size(); ++i) {
            SILinkHdr l = links[i].record.Link;
            ConvertByteOrder(&l);
            m[l.Primary.id] = i;
        }
        return m;
    }();
    return byId;
}

// The block's bytes from the slots that cover it; false when a read failed or left part
// of it unread. `out` is the target's scratch buffer, kept between links and inputs: a
// fresh one for every block made the target's own copies a good part of each input.
bool FromSlots(SSfileBlock const* b, std::vector<char>& out) {
    out.resize(b->m_uBlockLen);
    uint64_t const first = b->m_ullPhysicalOffset;
    uint64_t const end = first + b->m_uBlockLen;
    uint64_t covered = first;
    for (IoSlot* s : b->m_vecSlots) {
        if (s->WaitForIO(true) != 0 || s->LastError.IsError()) return false;
        uint64_t const from = std::max(covered, s->uOffset);
        uint64_t const to = std::min(end, s->uOffset + s->uBytesRead);
        if (from != covered || to <= from) break;
        std::copy(s->pBuffer + (from - s->uOffset), s->pBuffer + (to - s->uOffset), out.begin() + (from - first));
        covered = to;
    }
    return covered == end;
}

// The block read through the record's CSIFile, as the restore does without slots.
bool FromSIFile(SSfileBlock const* b, CPrimaryRecord const& p, std::vector<char>& out) {
    CSIFile& f = b->GetSIFile();
    out.resize(b->m_uBlockLen);
    if (f.OpenDataFileAndSeek(p.objectNumber, static_cast<uint32_t>(p.objMetaOffset >> 32),
                              static_cast<uint32_t>(p.objMetaOffset), 0) != 0)
        return false;
    return f.ReadMetaData(out.data(), static_cast<unsigned>(out.size())) == out.size();
}

// What the restore does with a prepared link; traps on bytes of another block.
void Take(LookAheadLink const* l, size_t replaced, bool inlineRead) {
    if (l->nError != CLookAheadLinkReader::kLinkOk || !l->pSfileBlock) return;
    SSfileBlock const* b = l->pSfileBlock;
    SFileInfoCached const* r = b->GetSFileInfo();
    if (!r || r->m_iError != 0 || r->m_iMMError != 0) return;
    auto const known = LinksById().find(b->m_ullPrimaryId);
    if (known == LinksById().end()) return;
    zqtest::DedupLink const& link = TheHost().chunk.links[known->second];
    SILinkHdr primary = link.record.Link;
    ConvertByteOrder(&primary);
    static std::vector<char> bytes;
    bool const whole = inlineRead ? FromSIFile(b, primary.Primary, bytes) : FromSlots(b, bytes);
    // Only the SFiles were damaged and this block is in another one: it comes as stored.
    bool const sfileReplaced = replaced >= 1 && replaced <= 3;
    if (whole && sfileReplaced && link.sfile != replaced && bytes != link.block) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Host& h = TheHost();
    g_nLookAheadDebugLvl = 0;
    SetNumber("SILookAheadBatchSize", 2);
    SetNumber("SILookAheadBatchCount", 2);
    // Two I/O threads a manager: a reader's threads are made and joined on every input.
    SetNumber(CSfileMultiBlkRdr::kRegOvlThreadLimit, 2);
    SetNumber(CSfileMultiBlkRdr::kRegNonOvlThreadLimit, 2);
    auto const& links = h.chunk.links;
    for (size_t which = 0; which < kReplaceable; ++which)
        for (uint8_t mode : {0, 1, 2}) {
            std::vector<char> seed{static_cast<char>(which << 2 | mode), static_cast<char>(which % links.size())};
            seed.insert(seed.end(), h.written[which].begin(), h.written[which].end());
            zqfuzz::WriteSeed("chunk-file-" + std::to_string(which) + "-" + std::to_string(mode), seed);
        }
    (void)LinksById();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    zqfuzz::InputScope const scope;
    if (size < 2) return 0;
    Host& h = TheHost();
    Mode const& mode = kModes[data[0] & 3];
    size_t const replaced = (data[0] >> 2) % kReplaceable;
    auto const& links = h.chunk.links;
    size_t const start = data[1] % links.size();
    h.Replace(replaced, data + 2, size - 2);

    static unsigned long ioMode = ~0ul;
    if (ioMode != mode.ioMode) SetNumber(CSfileMultiBlkRdr::kRegIoMode, ioMode = mode.ioMode);
    ZQMMReservation r = h.reservation.Reservation();
    // A cloud mover's slots are twice the medium's size.
    r.hasMediaInfo = mode.cloud;
    r.mediaInfo.m_nSizeKB = mode.cloud ? 64 : 0;
    h.reservation.SetReservation(r);

    auto store = h.NewStore(2);
    if (!store) Fail("reading store");
    MediaFSArchiveFileId_t id = Host::ChunkIdentity();
    if (store->Open(&id, 0) != 0) return 0;
    Mover mover(h.ctx, mode.cloud, store.get(), &h.reservation);
    mover.AddMountPath(h.mountPath, mode.attributes);
    if (!mover.Restoring(kArchiveFileId, links.front().at.AfOffset, h.chunk.endAfOffset))
        Fail("archive file");
    {
        CLookAheadLinkReader la(&mover);
        if (la.Initialize(6) != 0) return 0;
        SOffset const& at = links[start].at;
        if (la.StartReadAhead(SOffset(at.MdOffset, at.AfOffset, SOffset::kUnset)) == 0) {
            bool const inlineRead = mode.ioMode != 0;
            for (int i = 0; i < kMaxLinks; ++i) {
                LookAheadLink* l = la.GetLink();
                if (!l) break;
                Take(l, replaced, inlineRead);
                la.ReleaseLink(l);
            }
            la.StopReadAhead(CLookAheadLinkReader::kStopChunkOpen);
        }
        la.DeInitialize();
    }
    store->Close();
    return 0;
}
