// DataMoverBase with drive encryption, whole streams on a drive-encrypting tape: the
// scripted medium stands in for the tape file system (media type 8) and scrambles what it
// takes while a key is set. Header and pad go to the tape in the clear, the data under the
// medium's key, the trailer under it only when asked; a restore reads the data back under
// the same key, and without the key it fails.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "common/DmErrorCodes.h"
#include "hostkit/ScriptedMedium.h"
#include "platform/control/ZqControl.h"
#include "platform/crypto/Zqc.h"
#include "tests/host/DmHost.h"
#include "tests/support/AfKeyFixture.h"
#include "tests/support/FileBytes.h"

using namespace dmhost;
using Call = ScriptedMedium::EncryptionCall;

namespace {

constexpr int kTapeType = 8;
constexpr int kTapeGroup = 4;
constexpr int kTapeVolume = 9;
constexpr long kDriveBlock = kBlockKB * 1024;

// The tape outlives the media objects that mount it.
struct Shelf {
    ScriptedMedium tape{nullptr};
    std::vector<Call> calls;
    int support = 1;
};

class TapeMover : public HostMover {
public:
    explicit TapeMover(Shelf& shelf) : m_shelf(shelf) {}
    ~TapeMover() override { Destroy(nullptr); }

    int CreateMediaObjectSpecific(int mediaType) override {
        if (mediaType < 1 || mediaType > kMediaTypeMaxTape) return HostMover::CreateMediaObjectSpecific(mediaType);
        auto* m = new ScriptedMedium(&m_jobContext);
        m->SetMediaTape(true);
        m->freeBytes = 1ll << 40;
        m->encryptionSupport = m_shelf.support;
        m->LoadTape(m_shelf.tape);
        m_MediaObject = m;
        return 0;
    }
    int DestroyMediaObjectSpecific() override {
        if (auto* m = dynamic_cast<ScriptedMedium*>(m_MediaObject)) {
            m_shelf.tape.LoadTape(*m);
            m_shelf.calls.insert(m_shelf.calls.end(), m->encryptionCalls.begin(), m->encryptionCalls.end());
        }
        return 0;
    }

private:
    Shelf& m_shelf;
};

std::vector<Call::Kind> Kinds(std::vector<Call> const& calls) {
    std::vector<Call::Kind> k;
    for (Call const& c : calls) k.push_back(c.kind);
    return k;
}

bool Contains(std::vector<char> const& hay, std::string const& needle) {
    return !needle.empty() && std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

}  // namespace

class DriveEncryptionStreamTest : public DmHostTest {
protected:
    void SetUp() override {
        DmHostTest::SetUp();
        afkeys::ConfigureSecrets();
        ASSERT_FALSE(ZQMMGroups::AddGroup(kTapeGroup).IsError());
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << Log();
        DmHostTest::TearDown();
    }

    void AddTape(bool encryptTrailer) {
        ZQMMGroupVolume v;
        v.volumeId = kTapeVolume;
        v.mediaGroupId = kTapeGroup;
        v.mediaType = kTapeType;
        v.mountPath = "tape-drive-1";
        v.blockSizeKB = kBlockKB;
        v.state = ZQMMGroups::kActive;
        v.hardwareEncryption = true;
        v.encryptChunkMapTrailer = encryptTrailer;
        ASSERT_FALSE(ZQMMGroups::AddVolume(v).IsError());
    }

    // The medium's key as the media manager keeps it for the volume.
    static ZqcBucket MediumKey() {
        std::string const text = ZQMMGroups::MediaHardwareKeyText(kTapeVolume);
        return Zqc::netDecrypt(Zqc::unWrapKey(text.c_str()), afkeys::kNetPassword);
    }

    static std::vector<unsigned char> Bytes(ZqcBucket const& b) { return {b.getData(), b.getData() + b.getSize()}; }

    // Backs the records up to the tape as one job's archive file; the create's result.
    int Backup(Shelf& shelf, int afId, std::vector<std::vector<char>>& records) {
        AddArchiveFile(afId);
        TapeMover dm(shelf);
        _JobContext ctx{};
        ctx.jobId = 1000 + afId;
        DMInitParams p = Params(ctx.jobId);
        p.iMediaGroupId = kTapeGroup;
        EXPECT_EQ(dm.Init(p, &ctx), 0);
        DMArchiveFileInit a = AfInit(afId);
        if (int const r = dm.Create(p, a, &ctx); r != 0) return r;
        for (auto& r : records) EXPECT_EQ(WriteOne(dm, afId, r, &ctx), 0);
        EXPECT_EQ(Finish(dm, afId, &ctx), 0);
        return 0;
    }

    // Reads the archive file back; the last Read's result.
    static int Restore(Shelf& shelf, int afId, std::vector<std::vector<char>>& out) {
        TapeMover dm(shelf);
        EXPECT_EQ(dm.Init(ReadParams(2000 + afId), nullptr), 0);
        EXPECT_EQ(dm.Open(OpenParams(afId)), 0);
        return RestoreAll(dm, out);
    }

    static std::vector<std::vector<char>> Records(int afId, size_t count, size_t bytes) {
        std::vector<std::vector<char>> out;
        for (unsigned i = 0; i < count; ++i) out.push_back(Record(2, static_cast<uint32_t>(afId), bytes + i, i + 1));
        return out;
    }

    static std::string Log() { return zqtest::FileText("DrReader.log"); }
};

TEST_F(DriveEncryptionStreamTest, AnEncryptedChunkBacksUpInTheClearOnlyUpToItsHeaderAndRestoresAsWritten) {
    AddTape(false);
    Shelf shelf;
    auto records = Records(41, 3, 5000);
    ASSERT_EQ(Backup(shelf, 41, records), 0);
    ZqcBucket const key = MediumKey();
    ASSERT_EQ(key.getSize(), 32u);

    // The chunk, then its trailer.
    ASSERT_EQ(shelf.tape.objects.size(), 2u);
    std::vector<char> const& chunk = shelf.tape.objects[0];
    ASSERT_GT(chunk.size(), static_cast<size_t>(kDriveBlock));
    EXPECT_EQ(std::string(chunk.data(), 20), "CHUNK_HEADER_VERSION");
    EXPECT_TRUE(std::all_of(chunk.begin() + kHeaderBytes, chunk.begin() + kDriveBlock, [](char c) { return c == '0'; }));
    EXPECT_NE(std::memcmp(chunk.data() + kDriveBlock, kTagHeaderMagic, sizeof kTagHeaderMagic), 0);
    for (auto const& r : records) EXPECT_FALSE(Contains(chunk, std::string(r.begin() + kTagBytes, r.end())));

    // The header in the clear, the key after the block holding it; the drive is cleared
    // again before the (clear) trailer.
    EXPECT_EQ(Kinds(shelf.calls), (std::vector<Call::Kind>{Call::Support, Call::KeyCleared, Call::Support, Call::KeySet,
                                                           Call::Support, Call::KeyCleared}));
    EXPECT_EQ(shelf.calls[1], (Call{Call::KeyCleared, {}, 0, 0}));
    EXPECT_EQ(shelf.calls[3], (Call{Call::KeySet, Bytes(key), 0, static_cast<size_t>(kDriveBlock)}));
    EXPECT_EQ(shelf.calls[5], (Call{Call::KeyCleared, {}, 1, 0}));
    std::vector<char> const& trailer = shelf.tape.objects[1];
    EXPECT_EQ(std::string(trailer.data(), 25), "CHUNK_MAP_TRAILER_VERSION");
    EXPECT_TRUE(Contains(trailer, "\nHwEncKey " + ZQMMGroups::MediaHardwareKeyText(kTapeVolume) + "\n"));

    shelf.calls.clear();
    std::vector<std::vector<char>> restored;
    ASSERT_EQ(Restore(shelf, 41, restored), 0);
    EXPECT_EQ(Masked(restored), Masked(records));
    // The header block is read in the clear, then the key goes on; closing the chunk takes
    // it off.
    ASSERT_GE(shelf.calls.size(), 2u);
    EXPECT_EQ(shelf.calls[0].kind, Call::KeySet);
    EXPECT_EQ(shelf.calls[0].key, Bytes(key));
    EXPECT_EQ(shelf.calls[0].offset, static_cast<size_t>(kDriveBlock));
    EXPECT_EQ(shelf.calls.back().kind, Call::KeyCleared);

    // No key material in any log of the host, and the key itself nowhere in clear (the
    // central database keeps only the key text).
    std::vector<std::string> secrets = afkeys::Secrets(key);
    secrets.push_back(ZQMMGroups::MediaHardwareKeyText(kTapeVolume));
    std::string const logs = afkeys::AllLogs({});
    for (std::string const& s : secrets) EXPECT_EQ(logs.find(s), std::string::npos);
    for (auto const& e : std::filesystem::recursive_directory_iterator(Home())) {
        if (!e.is_regular_file()) continue;
        SCOPED_TRACE(e.path().string());
        std::vector<char> const b = FileBytes(e.path());
        bool const database = e.path().filename().string().rfind("CentralServer.db", 0) == 0;
        for (size_t i = 0; i < secrets.size(); ++i) {
            bool const keyItself = i == 1 || i == 2 || i == 5;  // hexadecimal either case, raw
            if (!database || keyItself) {
                EXPECT_FALSE(Contains(b, secrets[i])) << i;
            }
        }
    }
}

// Asked to, the trailer is written under the key too, and the chunk is committed with the
// encrypted-trailer flag; the flag is set once per chunk model and later chunks only say so.
TEST_F(DriveEncryptionStreamTest, AnEncryptedTrailerStaysUnderTheKeyAndIsFlagged) {
    AddTape(true);
    SetCargohostNumber("DMMBCHUNKSIZE", 1);
    Shelf shelf;
    auto records = Records(42, 40, 60000);
    ASSERT_EQ(Backup(shelf, 42, records), 0);
    std::set<int64_t> chunks;
    for (auto const& p : CommittedParts()) chunks.insert(p.chunkId);
    ASSERT_GE(chunks.size(), 2u);
    for (auto const& o : shelf.tape.objects) EXPECT_NE(std::string(o.data(), 25), "CHUNK_MAP_TRAILER_VERSION");
    // The drive is cleared before each header only, never before a trailer.
    EXPECT_EQ(std::count_if(shelf.calls.begin(), shelf.calls.end(),
                            [](Call const& c) { return c.kind == Call::KeyCleared; }),
              static_cast<long>(chunks.size()));

    centraldb::Connection db;
    std::vector<centraldb::Row> rows;
    ASSERT_FALSE(db.Query("SELECT flags FROM chunk WHERE committed = 1", {}, rows).IsError());
    ASSERT_EQ(rows.size(), chunks.size());
    for (auto const& r : rows) EXPECT_NE(centraldb::AsInt(r[0]) & 0x20, 0);
    std::string const log = Log();
    size_t said = 0;
    for (size_t at = 0; (at = log.find("At least one ChunkmapTrailer is H/W encrypted.", at)) != std::string::npos; ++at)
        ++said;
    EXPECT_EQ(said, rows.size() - 1);

    std::vector<std::vector<char>> restored;
    ASSERT_EQ(Restore(shelf, 42, restored), 0);
    EXPECT_EQ(Masked(restored), Masked(records));
}

TEST_F(DriveEncryptionStreamTest, ADriveWithoutEncryptionFailsChunkCreation) {
    AddTape(false);
    Shelf shelf;
    shelf.support = 0;
    auto records = Records(43, 1, 100);
    AddArchiveFile(43);
    TapeMover dm(shelf);
    _JobContext ctx{};
    ctx.jobId = 1043;
    DMInitParams p = Params(ctx.jobId);
    p.iMediaGroupId = kTapeGroup;
    ASSERT_EQ(dm.Init(p, &ctx), 0);
    DMArchiveFileInit a = AfInit(43);
    EXPECT_NE(dm.Create(p, a, &ctx), 0);
    EXPECT_EQ(dm.m_iErrorCode, DmErr::kHwEncryptionUnsupported);
}

// A restore under another key reads scrambled bytes and fails; without the network
// password the chunk is opened as encrypted without its key (never as a clear one), and
// the restore fails too. Neither hands out data.
TEST_F(DriveEncryptionStreamTest, WithoutTheMediumsKeyARestoreFailsAndHandsOutNothing) {
    AddTape(false);
    Shelf shelf;
    auto records = Records(44, 3, 5000);
    ASSERT_EQ(Backup(shelf, 44, records), 0);
    ZqcBucket const other = afkeys::Key(5);
    {
        centraldb::Connection db;
        ASSERT_FALSE(db.Exec("UPDATE mm_volume SET hw_key_text = ? WHERE volume_id = ?",
                             {afkeys::KeyText(other), int64_t{kTapeVolume}})
                         .IsError());
    }
    struct Case {
        char const* name;
        char const* password;
        std::vector<Call::Kind> calls;
    };
    Case const cases[] = {
        {"another key", afkeys::kNetPassword, {Call::KeySet}},
        {"no network password", "", {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(centraladmin::SetNetworkPassword(c.password).IsError());
        shelf.calls.clear();
        std::vector<std::vector<char>> restored;
        EXPECT_NE(Restore(shelf, 44, restored), 0);
        EXPECT_TRUE(restored.empty());
        EXPECT_EQ(Kinds(shelf.calls), c.calls);
        if (!c.calls.empty()) {
            EXPECT_EQ(shelf.calls[0].key, Bytes(other));
        }
    }
}
