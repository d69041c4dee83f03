// DataMoverSingleInstancer reading for a readless copy: links of blocks the target store knows come back as substitutes in chunk metadata order, the rest as data, with the substitutes' accounting and byte layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "formats/SIRecords.h"
#include "hostkit/HostSetup.h"
#include "hostkit/RecordChain.h"
#include "platform/base/ZqAssert.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/sidb/SIDBClientApi.h"
#include "platform/sidb/SIDBEngine.h"
#include "tests/DataMover2/DedupReadFixture.h"
#include "tests/host/DmHost.h"

namespace dmhost {
namespace {

using namespace dedupread;

constexpr int kMountPathId = 1;
// The target stores of copies: each an engine of its own, serving the copy of its id.
constexpr uint32_t kTargetEngine = 77;
constexpr int kAfId = 1;

class SiMover : public dedupread::RecordingSiMover {
public:
    using DataMoverBaseTapeCat::m_chunkInfo;
    using DataMoverBaseTapeCat::m_iCopyId;
    using DataMoverBaseTapeCat::m_iRestoreTypeIndex;
    using DataMoverBaseTapeCat::m_LastTagheaderHBO;
    using DataMoverBaseTapeCat::m_szErrorString;
    using DataMoverBaseTapeCat::SetDataMoverJobMode;
    using DataMoverSingleInstancer::m_bNewReadless;
    using DataMoverSingleInstancer::m_bReadlessMode;
    using DataMoverSingleInstancer::m_bReadlessSuspended;
    using DataMoverSingleInstancer::m_nLookAheadLinkSlots;
    using DataMoverSingleInstancer::m_pCurLinkCheckMsg;
    using DataMoverSingleInstancer::m_pLinkCheckQ;
    using DataMoverSingleInstancer::m_ullLinkBytesRead;
    using DataMoverSingleInstancer::m_ullLinksSent;
};

_PIPE_LINE_TAG_HEADER const* Hdr(std::vector<char> const& r) {
    return reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(r.data());
}

SILinkHdr LinkOf(std::vector<char> const& r) {
    SILinkHdr l;
    std::memcpy(&l, r.data() + kTagBytes, sizeof l);
    return l;
}

std::string SigKey(CPrimaryRecord const& p) {
    return std::string(reinterpret_cast<char const*>(p.signature), sizeof p.signature);
}

// One record handed out by Read, with how far it moved the archive file's physical offset.
struct Got {
    std::vector<char> record;
    long long advance = 0;
};

class ReadlessReadTest : public DmHostTest {
protected:
    void SetUp() override {
        DmHostTest::SetUp();
        auto const v = ZQMMGroups::Volume(kVolume);
        ASSERT_TRUE(v);
        CYjError const e = hostkit::MakeDedupVolume(kCopy, kVolume, ZQMMGroups::VolumeFolder(*v));
        ASSERT_FALSE(e.IsError()) << e.AsString();
        CYjError const r = hostkit::RegisterMountPath(kMountPathId, kArdmesh, m_mountPath);
        ASSERT_FALSE(r.IsError()) << r.AsString();
    }
    void TearDown() override {
        zqcontrol::Knobs::Clear();
        zqcontrol::Faults::Clear();
        zqcontrol::Recorder::Clear();
        zqcontrol::Script::Clear();
        DmHostTest::TearDown();
    }

    // Three files, each a file header and its content in deduplication units.
    void Backup() {
        AddArchiveFile(kAfId);
        SiMover dm;
        _JobContext ctx{};
        ctx.jobId = 901;
        DMInitParams p = Params(ctx.jobId);
        p.llSignatureMode = 1;
        ASSERT_EQ(dm.Init(p, &ctx), 0) << dm.m_szErrorString;
        DMArchiveFileInit a = AfInit(kAfId);
        ASSERT_EQ(dm.Create(p, a, &ctx), 0) << dm.m_szErrorString;
        hostkit::RecordChain chain(dm, kCopy, kAfId, ctx, hostkit::RecordChain::kDefaultChainBytes, true);
        struct File {
            char const* name;
            size_t bytes;
            unsigned seed;
        } const files[] = {{"docs/a", 5u << 19, 11}, {"docs/b", 100u << 10, 12}, {"docs/c", 3000, 13}};
        for (File const& f : files) {
            std::vector<char> h = FsHeaderRecord(static_cast<uint32_t>(kAfId), f.name, f.seed);
            ASSERT_EQ(chain.Add(PL_FS_HDR, h.data() + kTagBytes, h.size() - kTagBytes), 0);
            std::vector<char> const content = Pattern(f.bytes, f.seed);
            for (size_t at = 0; at < content.size();) {
                size_t const n = std::min(chain.DataRoom(), content.size() - at);
                ASSERT_EQ(chain.AddData(content.data() + at, n), 0);
                at += n;
            }
            ASSERT_EQ(chain.EndFile(), 0);
        }
        ASSERT_EQ(chain.Flush(), 0);
        ASSERT_EQ(Finish(dm, kAfId, &ctx), 0) << dm.m_szErrorString;
    }

    // The target learns the blocks of the source's committed primaries that pick chooses
    // (by their position, oldest first), each at a location of its own. Answers the
    // target's records by signature.
    std::map<std::string, CPrimaryRecord> Teach(uint32_t targetEngine, bool (*pick)(size_t)) {
        std::vector<zqcontrol::sidb::PrimaryRow> source;
        EXPECT_EQ(zqcontrol::sidb::ReadPrimaries(static_cast<uint32_t>(kVolume), source), 0);
        EXPECT_GE(source.size(), 4u);
        sidbengine::EngineConfig cfg;
        cfg.engineId = targetEngine;
        cfg.copyIds = {targetEngine};
        EXPECT_EQ(sidbengine::DefineEngine(cfg), 0);
        EXPECT_EQ(sidbengine::Lookup(sidbengine::By::Engine, targetEngine, cfg), 0);
        std::shared_ptr<sidbengine::Engine> engine;
        EXPECT_EQ(sidbengine::Engine::Acquire(cfg, engine), 0);
        std::map<std::string, CPrimaryRecord> known;
        if (!engine) return known;
        engine->Attach("teacher");
        std::vector<sidbengine::QueryAndInsertItem> items;
        for (size_t i = 0; i < source.size(); ++i) {
            if (!pick(i)) continue;
            sidbengine::QueryAndInsertItem item;
            item.primary = source[i].record;
            item.primary.id = 0;
            items.push_back(item);
        }
        EXPECT_EQ(engine->QueryAndInsert("teacher", items), 0);
        std::vector<SIDBCommitPrimaryData> commits;
        for (size_t i = 0; i < items.size(); ++i)
            commits.push_back({items[i].primary.id, (uint64_t{9} << 32) | (i * 4096)});
        EXPECT_EQ(engine->CommitPrimaries("teacher", commits.data(), commits.size()), 0);
        engine->Detach("teacher");
        std::vector<zqcontrol::sidb::PrimaryRow> target;
        EXPECT_EQ(zqcontrol::sidb::ReadPrimaries(targetEngine, target), 0);
        for (auto const& row : target) known[SigKey(row.record)] = row.record;
        EXPECT_EQ(known.size(), items.size());
        return known;
    }

    // targetCopy 0: a plain restore.
    void StartRestore(SiMover& dm, uint32_t targetCopy) {
        ASSERT_EQ(dm.Init(ReadParams(2001), nullptr), 0) << dm.m_szErrorString;
        if (targetCopy != 0) {
            // The host's switch, with the copy whose store the links are checked against.
            dm.m_bReadlessMode = true;
            dm.m_iCopyId = static_cast<int32_t>(targetCopy);
        }
        ASSERT_EQ(dm.Open(OpenParams(kAfId)), 0) << dm.m_szErrorString;
    }

    // Header and data requests until two header requests in a row return no bytes; the
    // first failing Read's result.
    static int RestoreRecords(SiMover& dm, std::vector<Got>& out) {
        std::vector<char> buf(kMaxTagRecordBytes + kTagBytes);
        auto offset = [&] {
            CDMArchFileInfo* af = dm.m_chunkInfo.getArchFilePtrFromMap(kAfId);
            return af ? static_cast<long long>(af->m_currentPhysicalOffset) : -1;
        };
        for (int empty = 0; empty < 2;) {
            long long const before = offset();
            DMReadParams rp;
            rp.readTagHeader = true;
            if (int const r = dm.Read(buf.data(), rp, false); r != 0) return r;
            if (rp.physicalBytesRead == 0) {
                ++empty;
                continue;
            }
            empty = 0;
            uint32_t const len = TagDataLengthNBO(Hdr(std::vector<char>(buf.begin(), buf.begin() + kTagBytes)));
            DMReadParams dp;
            dp.physicalBytesToBeRead = static_cast<int32_t>(len);
            dp.logicalBytesToBeRead = static_cast<int32_t>(len);
            if (int const r = dm.Read(buf.data() + kTagBytes, dp, false); r != 0) return r;
            out.push_back({std::vector<char>(buf.begin(), buf.begin() + kTagBytes + len), offset() - before});
        }
        return 0;
    }

    std::vector<std::vector<char>> Restore(bool headersAsStored) {
        SiMover dm;
        StartRestore(dm, 0);
        if (headersAsStored) dm.SetDataMoverJobMode(DM_JOB_MODE_HEADERS_AS_STORED, true);
        std::vector<Got> got;
        EXPECT_EQ(RestoreRecords(dm, got), 0) << dm.m_szErrorString;
        std::vector<std::vector<char>> out;
        for (auto& g : got) out.push_back(std::move(g.record));
        return out;
    }

    // What a readless read must hand out: the chunk metadata in order, each link of a block
    // the target knows as the link with the target's primary, every other link as the
    // block's records.
    std::vector<std::vector<char>> Expected(std::map<std::string, CPrimaryRecord> const& known) {
        std::vector<std::vector<char>> const raw = Restore(true);
        std::vector<std::vector<char>> const plain = Restore(false);
        std::vector<std::vector<char>> out;
        size_t at = 0;
        for (auto const& r : raw) {
            uint32_t const type = TypeOf(r);
            if (type >= PL_DM_SI_METADATA_OFFSET_HDR && type <= PL_DM_SI_END && type != PL_DM_SI_LINK) continue;
            if (type != PL_DM_SI_LINK) {
                EXPECT_LT(at, plain.size());
                if (at < plain.size()) out.push_back(Rewritable(plain[at++]));
                continue;
            }
            SILinkHdr link = LinkOf(r);
            ConvertByteOrder(&link);
            auto const k = known.find(SigKey(link.Primary));
            if (k == known.end()) {
                for (uint32_t n = 0; n < link.Primary.tagHeaderCount && at < plain.size(); ++n)
                    out.push_back(Rewritable(plain[at++]));
                continue;
            }
            at += link.Primary.tagHeaderCount;
            SILinkHdr substitute = LinkOf(r);
            substitute.Primary = k->second;
            ConvertByteOrder(&substitute.Primary);
            std::vector<char> s(r.begin(), r.begin() + kTagBytes);
            s.insert(s.end(), reinterpret_cast<char const*>(&substitute),
                     reinterpret_cast<char const*>(&substitute) + sizeof substitute);
            out.push_back(Rewritable(s));
        }
        EXPECT_EQ(at, plain.size());
        return out;
    }

    static size_t SFileOpens() {
        size_t n = 0;
        for (auto const& c : zqcontrol::Recorder::Calls(zqcontrol::fs::kOpOpen))
            if (c.detail.find("SFILE_CONTAINER_") != std::string::npos) ++n;
        return n;
    }

    static std::string Log() { return zqtest::FileText("DrReader.log"); }
};

bool Every(size_t) { return true; }
bool Even(size_t i) { return i % 2 == 0; }
bool None(size_t) { return false; }

// ---- The link-check variant through Read.

TEST_F(ReadlessReadTest, KnownBlocksComeAsTheTargetsLinksInMetadataOrderAndOthersAsData) {
    Backup();
    struct Case {
        char const* name;
        bool (*pick)(size_t);
    } const cases[] = {{"all known", Every}, {"every other known", Even}, {"none known", None}};
    uint32_t target = kTargetEngine;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ++target;
        std::map<std::string, CPrimaryRecord> const known = Teach(target, c.pick);
        std::vector<std::vector<char>> const want = Expected(known);

        SiMover dm;
        StartRestore(dm, target);
        zqcontrol::Recorder::Clear();
        zqcontrol::Knobs::Set(zqcontrol::fs::kRecordIo, 1);
        std::vector<Got> got;
        ASSERT_EQ(RestoreRecords(dm, got), 0) << dm.m_szErrorString << Log();
        zqcontrol::Knobs::Set(zqcontrol::fs::kRecordIo, 0);
        ASSERT_EQ(got.size(), want.size());
        size_t substitutes = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(Rewritable(got[i].record), want[i]) << "record " << i;
            if (TypeOf(got[i].record) != PL_DM_SI_LINK) {
                EXPECT_EQ(got[i].advance, static_cast<long long>(got[i].record.size())) << "record " << i;
                continue;
            }
            // A substitute stands for the whole block in the archive file's offsets.
            ++substitutes;
            SILinkHdr l = LinkOf(got[i].record);
            EXPECT_EQ(static_cast<uint64_t>(got[i].advance), DataMoverSingleInstancer::GetLinkedDataPhysicalSizeNBO(&l));
        }
        if (c.pick == Every) {
            EXPECT_GT(substitutes, 0u);
            EXPECT_EQ(SFileOpens(), 0u) << "a block the target knows was read";
        } else if (c.pick == Even) {
            EXPECT_GT(substitutes, 0u);
            EXPECT_GT(SFileOpens(), 0u);
        } else {
            EXPECT_EQ(substitutes, 0u);
        }
    }
}

}  // namespace
}  // namespace dmhost
