// Encrypted archive files written through the host's data path, read back without the central server: the DR scan and the restore utility.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "DR/CDRRestoreUtil.h"
#include "DR/DrReaderQuor.h"
#include "DataMover2/DrReaderMetaData.h"
#include "hostkit/Noise.h"
#include "platform/crypto/Zqc.h"
#include "tests/host/DmHost.h"
#include "tests/support/AfKeyFixture.h"
#include "tests/support/DrKeyFixture.h"
#include "tests/support/TestWatchdog.h"

using namespace dmhost;

namespace {

namespace fs = std::filesystem;

constexpr unsigned kRecordsPerFile = 3;
constexpr size_t kRecordBytes = 2500;

// A data key of the cipher's length.
uint32_t KeyBytes(Zqc::CIPHER type) {
    std::unique_ptr<ZqcBlockCipher> const cipher(Zqc::createCipher(type));
    return cipher->getKeySize();
}

// The record parameters that make each record's nonce its own.
void SetRecordParams(_PIPE_LINE_TAG_HEADER& h, int afId, unsigned i) {
    for (unsigned k = 0; k < sizeof h.enc_param1; ++k) h.enc_param1[k] = static_cast<uint8_t>(afId * 7 + i * 29 + k);
    for (unsigned k = 0; k < sizeof h.enc_param2; ++k) h.enc_param2[k] = static_cast<uint8_t>(afId * 3 + i * 53 + k);
}

// A restore as the outside DR tool does it: each chunk's records through the reader, the
// data of encrypted ones decrypted with the archive file's prepared cipher, ReadData to move
// on to the next chunk.
class RecordRestore final : public CDRRestoreUtil {
public:
    RecordRestore(CDRDatabase* db, std::string const& accessPath)
        : CDRRestoreUtil(db, const_cast<char*>(accessPath.c_str()), kDrDiskMediaType) {}

    bool RestoreOperation(unsigned long aFileId) override {
        m_restored.clear();
        if (!InitializeForRestore(aFileId)) return false;
        std::vector<char> buffer(kMaxTagRecordBytes);
        for (int chunk = 0; chunk < 1000; ++chunk) {
            if (!ReadChunk(buffer)) return false;
            unsigned long bytes = 0, extra = 0;
            bool more = false;
            if (!ReadData(buffer.data(), static_cast<int>(buffer.size()), bytes, extra, more)) return false;
            if (!more) return true;
        }
        return false;
    }

    // Plain data of the restored records, in the order read.
    std::vector<std::vector<char>> const& Restored() const { return m_restored; }

private:
    bool ReadChunk(std::vector<char>& buffer) {
        for (int i = 0; i < 100000; ++i) {
            DMReadParams rp;
            bool end = false;
            _PIPE_LINE_TAG_HEADER hdr{};
            if (m_drReader.ReadDataFromChunk(buffer.data(), rp, end, hdr) != 0) return false;
            if (end) return true;
            if (rp.physicalBytesRead < kTagBytes) return false;
            auto* nbo = reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(buffer.data());
            char* data = buffer.data() + kTagBytes;
            auto const n = static_cast<uint32_t>(rp.physicalBytesRead - kTagBytes);
            if ((hdr.enc_word >> 16) != 0) {
                auto const c = m_mapAFileCiphers.find(hdr.afile_id);
                if (c == m_mapAFileCiphers.end() ||
                    !Zqc::decryptTagData(data, data, n, nbo->enc_param2, nbo->enc_param1, c->second))
                    return false;
            }
            m_restored.emplace_back(data, data + n);
        }
        return false;
    }

    std::vector<std::vector<char>> m_restored;
};

// The user at the display callback: types the pass phrases given, in turn, and answers the
// retry question as told; counts what was asked.
struct User {
    User(std::vector<std::string> typedPhrases = {}, bool retryAfterFailure = false)
        : typed(std::move(typedPhrases)), retry(retryAfterFailure) {}

    std::vector<std::string> typed;
    bool retry;
    std::map<int, int> asked;
    size_t next = 0;

    static bool Answer(std::string& text, int kind, void* context) {
        User& u = *static_cast<User*>(context);
        ++u.asked[kind];
        // A loop that keeps asking is what the test is to catch, not to hang on.
        if (u.asked[kind] > 10) return false;
        if (kind == DrDisplay::kAskPassPhrase) {
            if (u.next >= u.typed.size()) return false;
            text = u.typed[u.next++];
            return true;
        }
        if (kind == DrDisplay::kPassPhraseFailed) return u.retry;
        return true;
    }
};

}  // namespace

class DrEncryptedRestoreTest : public DmHostTest {
protected:
    void SetUp() override {
        DmHostTest::SetUp();
        afkeys::ConfigureSecrets();
        drkeys::ConfigureKeys();
    }

    // One archive file through the host path: the archive manager serves its key texts (and
    // its key, with which the mover reads the file header), its records go to the mover with
    // their data encrypted under the data key: a file header, then the data. The plain data.
    std::vector<std::vector<char>> WriteEncrypted(int afId, drkeys::KeyTexts const& keys, ZqcBucket const& dataKey,
                                                  unsigned records = kRecordsPerFile,
                                                  size_t recordBytes = kRecordBytes) {
        std::vector<std::vector<char>> plain;
        AddArchiveFile(afId);
        auto const type = static_cast<Zqc::CIPHER>(keys.encryptionType);
        EXPECT_FALSE(centraladmin::SetAfileKeyTexts(static_cast<uint64_t>(afId), kCopy, 1, static_cast<uint32_t>(type),
                                                    keys.dataKeyText, keys.rsaKeyText, keys.passPhraseType)
                         .IsError());
        afkeys::ServeKey(kArdmesh, kCopy, static_cast<uint64_t>(afId), dataKey, type);
        std::unique_ptr<ZqcBlockCipher> cipher(Zqc::createCipher(type));
        cipher->setKey(dataKey);
        HostMover dm;
        _JobContext ctx;
        EXPECT_EQ(Start(dm, 900 + afId, afId, ctx), 0) << dm.m_szErrorString;
        for (unsigned i = 0; i <= records; ++i) {
            std::vector<char> r;
            if (i == 0) {
                r = FsHeaderRecord(static_cast<uint32_t>(afId), ("/data/file" + std::to_string(afId)).c_str());
            } else {
                std::string const noise = hostkit::Noise(recordBytes + i * 100, static_cast<uint64_t>(afId) * 100 + i);
                r = Record(PL_DATA, static_cast<uint32_t>(afId), std::vector<char>(noise.begin(), noise.end()), i + 1);
            }
            std::vector<char> const data(r.begin() + kTagBytes, r.end());
            _PIPE_LINE_TAG_HEADER* h = Header(r);
            h->enc_word = zqbe::ToBE(uint32_t{1} << 16);
            SetRecordParams(*h, afId, i);
            EXPECT_TRUE(Zqc::encryptTagData(data.data(), r.data() + kTagBytes, static_cast<uint32_t>(data.size()),
                                            h->enc_param2, h->enc_param1, cipher.get()));
            EXPECT_NE(std::vector<char>(r.begin() + kTagBytes, r.end()), data);
            EXPECT_EQ(WriteOne(dm, afId, r, &ctx), 0) << dm.m_szErrorString;
            plain.push_back(data);
        }
        EXPECT_EQ(Finish(dm, afId, &ctx), 0) << dm.m_szErrorString;
        EXPECT_EQ(dm.Destroy(nullptr), 0);
        return plain;
    }

    void TearDown() override {
        m_db.Done();
        DmHostTest::TearDown();
    }

    // The central database gone: what is read from here on comes from the volume alone.
    static void ForgetTheCentralServer() { fs::remove(centraldb::DatabasePath()); }

    // The volume catalogued into a fresh catalogue database by the restore utility.
    void Catalogue(std::string const& folder) {
        ASSERT_TRUE(m_db.Init());
        ASSERT_TRUE(m_db.CreateDb(PathIn("catalog")));
        CDRRestoreUtil util(&m_db, const_cast<char*>(folder.c_str()), kDrDiskMediaType);
        util.SetLogFileName(PathIn("DrRestore.log").c_str());
        // The catalogue's folder keeps the copy of the label it read.
        fs::create_directories(PathIn("catalogue"));
        util.SetCatalogDbPath(PathIn("catalogue"));
        ASSERT_TRUE(util.CatalogOperation()) << util.GetLastErrorCode() << " " << util.GetLastErrorMsg();
    }

    CDRDatabase m_db;
};

// The key texts travel in the chunk-map trailer: a scan of the volume alone reports them
// for each archive file, with its encryption type and pass-phrase type.
TEST_F(DrEncryptedRestoreTest, AScanOfTheVolumeReportsEachArchiveFilesKeyTexts) {
    std::map<int, drkeys::KeyTexts> keys;
    keys[51] = drkeys::Texts(drkeys::Kind::User, afkeys::Key(1));
    keys[52] = drkeys::Texts(drkeys::Kind::Plain, afkeys::Key(2, 16));
    keys[52].encryptionType = Zqc::CIPHER_AES_128;
    WriteEncrypted(51, keys[51], afkeys::Key(1));
    WriteEncrypted(52, keys[52], afkeys::Key(2, 16));
    std::string const folder = VolumeFolder(kVolume);
    ForgetTheCentralServer();

    DrReaderQuor dr;
    fs::create_directories(PathIn("meta"));
    dr.SetAccessPath(folder.c_str());
    ASSERT_EQ(dr.InitDrReader(DrReaderQuor::kReaderRegular), 0);
    ASSERT_EQ(dr.SetMetadataLoc(PathIn("meta")), 0);
    dr.SetMediaType(kDrDiskMediaType);
    dr.SetReadBlockSize(kBlockKB);
    ASSERT_EQ(dr.InitRestoreMedia(kArdmesh), 0);
    ASSERT_EQ(dr.StartCatalogOperation(0), 0);
    std::map<int, int> seen;
    bool end = false;
    for (int step = 0; step < 40 && !end; ++step) {
        DrReaderMetaData md;
        ASSERT_EQ(dr.GetChunkInformation(md, end), 0);
        if (md.metaDataType != DR_READER_ARCHFILE_CHUNK_INFO) continue;
        for (DrReaderArchiveInfo const& a : md.aFileList) {
            SCOPED_TRACE(a.aFileId);
            ASSERT_EQ(keys.count(a.aFileId), 1u);
            drkeys::KeyTexts const& k = keys[a.aFileId];
            ++seen[a.aFileId];
            EXPECT_EQ(a.encryptionType, k.encryptionType);
            EXPECT_EQ(a.needPassPhrase, static_cast<int>(k.passPhraseType));
            EXPECT_STREQ(a.dataEncKey, k.dataKeyText.c_str());
            EXPECT_STREQ(a.rsaPriKey, k.rsaKeyText.c_str());
        }
    }
    EXPECT_TRUE(end);
    EXPECT_EQ(seen, (std::map<int, int>{{51, 1}, {52, 1}}));
    dr.Destroy();
}

// Each kind of key record gives the archive file's records back exactly, with the prompts
// that kind needs and no more; an archive file over two chunks keeps its cipher from one to
// the next. No key or pass phrase reaches a log.
TEST_F(DrEncryptedRestoreTest, EveryKeyKindRestoresTheRecordsByteIdentically) {
    using drkeys::Kind;
    struct Case {
        char const* name;
        int afId;
        Kind kind;
        Zqc::CIPHER type;
        std::vector<std::string> cached;
        User user;
        std::map<int, int> asked;
        unsigned records = kRecordsPerFile;
        size_t recordBytes = kRecordBytes;
    };
    Case cases[] = {
        {"built-in pass phrase", 61, Kind::BuiltIn, Zqc::CIPHER_AES_256, {}, {}, {}},
        {"cached pass phrase", 62, Kind::User, Zqc::CIPHER_AES_256, {"other", drkeys::kUserPassPhrase}, {}, {}},
        {"typed after a wrong one, over two chunks", 63, Kind::User, Zqc::CIPHER_AES_128, {},
         {{drkeys::kWrongPassPhrase, drkeys::kUserPassPhrase}, true},
         {{DrDisplay::kAskPassPhrase, 2}, {DrDisplay::kPassPhraseFailed, 1}}, 20, 60000},
        {"XML key record", 64, Kind::Xml, Zqc::CIPHER_AES_256, {}, {}, {}},
        {"data key without RSA protection", 65, Kind::Plain, Zqc::CIPHER_AES_192, {}, {}, {}},
    };
    SetCargohostNumber("DMMBCHUNKSIZE", 1);
    std::map<int, std::vector<std::vector<char>>> written;
    std::map<int, drkeys::KeyTexts> texts;
    std::set<std::string> secrets;
    for (Case const& c : cases) {
        ZqcBucket const key = afkeys::Key(static_cast<unsigned>(c.afId), KeyBytes(c.type));
        drkeys::KeyTexts& t = texts[c.afId] = drkeys::Texts(c.kind, key);
        t.encryptionType = c.type;
        written[c.afId] = WriteEncrypted(c.afId, t, key, c.records, c.recordBytes);
        for (auto& secret : drkeys::Secrets(key)) secrets.insert(std::move(secret));
    }
    std::map<int64_t, int> chunksOf;
    for (CommittedPart const& p : CommittedParts()) ++chunksOf[p.afId];
    EXPECT_EQ(chunksOf, (std::map<int64_t, int>{{61, 1}, {62, 1}, {63, 2}, {64, 1}, {65, 1}}));
    std::string const folder = VolumeFolder(kVolume);
    ForgetTheCentralServer();
    ASSERT_NO_FATAL_FAILURE(Catalogue(folder));
    // The catalogue holds the texts as the volume gave them.
    for (auto const& [af, t] : texts) {
        auto rec = std::make_unique<AFileMetaDataRec>();
        ASSERT_EQ(m_db.GetAFileMetaDataInfo(static_cast<unsigned>(af), rec.get()), 0);
        EXPECT_EQ(rec->encryptionType, static_cast<uint32_t>(t.encryptionType));
        EXPECT_EQ(rec->passPhraseType, t.passPhraseType);
        EXPECT_STREQ(rec->dataEncKey, t.dataKeyText.c_str());
        EXPECT_STREQ(rec->rsaPriKey, t.rsaKeyText.c_str());
    }

    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordRestore restore(&m_db, folder);
        restore.SetLogFileName(PathIn("DrRestore.log").c_str());
        restore.SetDisplayCB(&User::Answer, &c.user);
        for (auto const& p : c.cached) restore.SetPassPhrase(p);
        ASSERT_TRUE(restore.RestoreOperation(static_cast<unsigned long>(c.afId)));
        EXPECT_EQ(restore.Restored(), written[c.afId]);
        c.user.asked.erase(DrDisplay::kInfo);
        EXPECT_EQ(c.user.asked, c.asked);
    }
    std::string const logs = afkeys::AllLogs({PathIn("DrRestore.log")});
    EXPECT_NE(logs.find("Set ciphter type"), std::string::npos);
    for (std::string const& secret : secrets) EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
}

// A pass phrase the user cannot give ends the restore, with nothing restored: wrong ones until
// the user stops, no one to ask, or a user's key on a record that allows no prompt.
TEST_F(DrEncryptedRestoreTest, AMissingPassPhraseEndsTheRestoreWithoutALoop) {
    struct Case {
        char const* name;
        int afId;
        uint32_t passPhraseType;
        bool callback;
        User user;
        std::map<int, int> asked;
    };
    Case cases[] = {
        {"wrong pass phrase, no retry", 71, 1, true, {{drkeys::kWrongPassPhrase}, false},
         {{DrDisplay::kAskPassPhrase, 1}, {DrDisplay::kPassPhraseFailed, 1}, {DrDisplay::kRequest, 1}}},
        {"wrong pass phrases, retried until the user stops", 72, 1, true,
         {{drkeys::kWrongPassPhrase, "another"}, true},
         {{DrDisplay::kAskPassPhrase, 3}, {DrDisplay::kPassPhraseFailed, 2}, {DrDisplay::kRequest, 1}}},
        {"no display callback", 73, 1, false, {}, {}},
        {"pass-phrase type 0", 74, 0, true, {{drkeys::kUserPassPhrase}, true}, {}},
    };
    for (Case const& c : cases) {
        drkeys::KeyTexts t = drkeys::Texts(drkeys::Kind::User, afkeys::Key(static_cast<unsigned>(c.afId)));
        t.passPhraseType = c.passPhraseType;
        WriteEncrypted(c.afId, t, afkeys::Key(static_cast<unsigned>(c.afId)));
    }
    std::string const folder = VolumeFolder(kVolume);
    ForgetTheCentralServer();
    ASSERT_NO_FATAL_FAILURE(Catalogue(folder));

    // Without a callback a loop would have no one to stop it.
    zqtest::Watchdog watchdog(60);
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordRestore restore(&m_db, folder);
        restore.SetLogFileName(PathIn("DrRestore.log").c_str());
        if (c.callback) restore.SetDisplayCB(&User::Answer, &c.user);
        EXPECT_FALSE(restore.RestoreOperation(static_cast<unsigned long>(c.afId)));
        EXPECT_TRUE(restore.Restored().empty());
        c.user.asked.erase(DrDisplay::kInfo);
        EXPECT_EQ(c.user.asked, c.asked);
    }
}
