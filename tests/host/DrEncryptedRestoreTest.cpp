// Encrypted archive files written through the host's data path, read back without the central server: the DR scan and the restore utility.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DR/CDRRestoreUtil.h"
#include "DR/DrReaderQuor.h"
#include "DataMover2/DrReaderMetaData.h"
#include "hostkit/Noise.h"
#include "platform/crypto/Zqc.h"
#include "tests/host/DmHost.h"
#include "tests/support/AfKeyFixture.h"

using namespace dmhost;

namespace {

namespace fs = std::filesystem;

constexpr unsigned kRecordsPerFile = 3;
constexpr size_t kRecordBytes = 2500;

// The key texts the archive manager holds for one archive file, and the data key behind them.
struct KeyTexts {
    uint32_t needPassPhrase = 0;
    std::string dataKeyText;
    std::string rsaKeyText;
    ZqcBucket dataKey;
};

// A data key kept without RSA protection: its text is the wrapped key itself.
KeyTexts UnprotectedKey(unsigned seed, uint32_t bytes = 32) {
    KeyTexts k;
    k.dataKey = afkeys::Key(seed, bytes);
    k.dataKeyText = Zqc::bin2hex(Zqc::wrapKey(k.dataKey));
    return k;
}

// The record parameters that make each record's nonce its own.
void SetRecordParams(_PIPE_LINE_TAG_HEADER& h, int afId, unsigned i) {
    for (unsigned k = 0; k < sizeof h.enc_param1; ++k) h.enc_param1[k] = static_cast<uint8_t>(afId * 7 + i * 29 + k);
    for (unsigned k = 0; k < sizeof h.enc_param2; ++k) h.enc_param2[k] = static_cast<uint8_t>(afId * 3 + i * 53 + k);
}

// A restore as the outside DR tool does it: each chunk's records through the reader, the
// data of encrypted ones decrypted with the archive file's prepared cipher, ReadData to move
// on to the next chunk.
class RecordRestore : public CDRRestoreUtil {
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

}  // namespace

class DrEncryptedRestoreTest : public DmHostTest {
protected:
    void SetUp() override {
        DmHostTest::SetUp();
        afkeys::ConfigureSecrets();
    }

    // One archive file through the host path: the archive manager serves its key texts, its
    // records go to the mover with their data encrypted under the data key. The plain data.
    std::vector<std::vector<char>> WriteEncrypted(int afId, KeyTexts const& keys,
                                                  Zqc::CIPHER type = Zqc::CIPHER_AES_256) {
        std::vector<std::vector<char>> plain;
        AddArchiveFile(afId);
        EXPECT_FALSE(centraladmin::SetAfileKeyTexts(static_cast<uint64_t>(afId), kCopy, 1, type, keys.dataKeyText,
                                                    keys.rsaKeyText, keys.needPassPhrase)
                         .IsError());
        std::unique_ptr<ZqcBlockCipher> cipher(Zqc::createCipher(type));
        cipher->setKey(keys.dataKey);
        HostMover dm;
        _JobContext ctx;
        EXPECT_EQ(Start(dm, 900 + afId, afId, ctx), 0) << dm.m_szErrorString;
        for (unsigned i = 0; i < kRecordsPerFile; ++i) {
            std::string const noise = hostkit::Noise(kRecordBytes + i * 100, static_cast<uint64_t>(afId) * 10 + i);
            std::vector<char> const data(noise.begin(), noise.end());
            auto r = Record(PL_DATA, static_cast<uint32_t>(afId), data, i + 1);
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

    // The central database gone: what is read from here on comes from the volume alone.
    static void ForgetTheCentralServer() { fs::remove(centraldb::DatabasePath()); }
};

// The key texts travel in the chunk-map trailer: a scan of the volume alone reports them
// for each archive file, with its encryption type and pass-phrase type.
TEST_F(DrEncryptedRestoreTest, AScanOfTheVolumeReportsEachArchiveFilesKeyTexts) {
    std::map<int, KeyTexts> keys;
    keys[51] = UnprotectedKey(1);
    keys[52] = UnprotectedKey(2, 16);
    keys[52].needPassPhrase = 1;
    keys[52].rsaKeyText = "0123456789ABCDEF0123456789ABCDEF";
    for (auto const& [af, k] : keys) WriteEncrypted(af, k, af == 51 ? Zqc::CIPHER_AES_256 : Zqc::CIPHER_AES_128);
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
            KeyTexts const& k = keys[a.aFileId];
            ++seen[a.aFileId];
            EXPECT_EQ(a.encryptionType, a.aFileId == 51 ? Zqc::CIPHER_AES_256 : Zqc::CIPHER_AES_128);
            EXPECT_EQ(a.needPassPhrase, static_cast<int>(k.needPassPhrase));
            EXPECT_STREQ(a.dataEncKey, k.dataKeyText.c_str());
            EXPECT_STREQ(a.rsaPriKey, k.rsaKeyText.c_str());
        }
    }
    EXPECT_TRUE(end);
    EXPECT_EQ(seen, (std::map<int, int>{{51, 1}, {52, 1}}));
    dr.Destroy();
}
