// DataMoverBaseWrite, the backup write path record by record: lengths, chains, header edits
// and their CRC, file-system headers, pad records, refusal after a failure, and the
// chunk-close wake-up.
#include <cerrno>

#include "DataMover2/AfKeys.h"
#include "common/DmErrorCodes.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/server/ArMgrMsgHandler.h"
#include "tests/host/DmHost.h"
#include "tests/support/AfKeyFixture.h"

using namespace dmhost;

namespace {

constexpr int kWriteAf = 21;

// A header that claims dataBytes of data, with none behind it.
std::vector<char> HeaderOnly(uint32_t dataBytes) {
    auto r = Record(2, kWriteAf, 0);
    Header(r)->data_size = zqbe::ToBE(dataBytes);
    return r;
}

int64_t PhysicalInChunk(HostMover& dm, int afId) {
    CDMArchFileInfo rec;
    return dm.m_chunkInfo.getArchFileInfoFromMap(afId, rec) ? rec.m_physicalSizeInChunk : -1;
}

}  // namespace

class WritePathTest : public DmHostTest {
protected:
    void SetUp() override {
        DmHostTest::SetUp();
        AddArchiveFile(kWriteAf);
    }
    void StartStream(HostMover& dm, long long jobId = 900) { ASSERT_EQ(Start(dm, jobId, kWriteAf, m_ctx), 0) << dm.m_szErrorString; }
    _JobContext m_ctx;
};

TEST_F(WritePathTest, RecordLengthsFromHeaderOnlyToSixtyFourKiBPassAndLongerOnesFail) {
    struct Case {
        char const* name;
        uint32_t dataBytes;
        bool whole;  // the data is in the buffer
        int result;
    };
    Case const cases[] = {
        {"header only", 0, true, 0},
        {"64 KiB with the header", 65536 - 96, true, 0},
        {"one byte more", 65536 - 96 + 1, false, -1},
        {"data size past 32 bits", 0xFFFFFFF0u, false, -1},
    };
    for (bool pipeline : {false, true}) {
        for (Case const& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (pipeline ? " pipeline" : " write"));
            HostMover dm;
            StartStream(dm);
            auto r = c.whole ? Record(2, kWriteAf, c.dataBytes) : HeaderOnly(c.dataBytes);
            int const result = pipeline ? WriteChain(dm, kWriteAf, r, &m_ctx) : WriteOne(dm, kWriteAf, r, &m_ctx);
            EXPECT_EQ(result, c.result);
            if (c.result == 0) {
                EXPECT_EQ(PhysicalInChunk(dm, kWriteAf), static_cast<int64_t>(96 + c.dataBytes));
            } else {
                EXPECT_EQ(dm.m_iErrorCode, 30018);
                EXPECT_EQ(PhysicalInChunk(dm, kWriteAf), 0);
                EXPECT_FALSE(dm.IsValid());
            }
        }
    }
}

TEST_F(WritePathTest, AFailedMoverRefusesEveryJob) {
    AddArchiveFile(22);
    HostMover dm;
    StartStream(dm, 901);
    _JobContext other;
    ASSERT_EQ(Start(dm, 902, 22, other), 0);
    auto bad = HeaderOnly(70000);
    ASSERT_EQ(WriteOne(dm, kWriteAf, bad, &m_ctx), -1);

    auto good = Record(2, 22, 10);
    EXPECT_EQ(WriteOne(dm, 22, good, &other), -1);
    auto chain = Chain({Record(2, 22, 10)});
    EXPECT_EQ(WriteChain(dm, 22, chain, &other), -1);
    bool closeNow = false;
    EXPECT_EQ(dm.RegisterForClose(22, closeNow, &other), -1);
    DMArchiveFileInit a = AfInit(22);
    EXPECT_EQ(dm.Create(Params(902), a, &other), -1);
    EXPECT_EQ(PhysicalInChunk(dm, 22), 0);
    EXPECT_EQ(dm.m_iErrorCode, 30018);
}

// Chains whose next offset leaves the buffer, goes back, or lands inside the record it
// leaves: the records before it are stored, it and everything after it are not.
TEST_F(WritePathTest, ABadNextOffsetStopsTheChainBeforeTheRecordCarryingIt) {
    struct Case {
        char const* name;
        int64_t next;  // relative to the start of the second record; -1: past the buffer's end
    };
    Case const cases[] = {{"past the end", -1}, {"backwards", -200}, {"into its own record", 50},
                          {"to its own header", 0}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        HostMover dm;
        StartStream(dm);
        auto buffer = Chain({Record(2, kWriteAf, 300, 1), Record(2, kWriteAf, 400, 2), Record(2, kWriteAf, 500, 3)});
        size_t const second = 96 + 300;
        uint32_t const next = c.next == -1 ? static_cast<uint32_t>(buffer.size())
                                           : static_cast<uint32_t>(static_cast<int64_t>(second) + c.next);
        Header(buffer, second)->next_hdr_offset = zqbe::ToBE(next);
        EXPECT_EQ(WriteChain(dm, kWriteAf, buffer, &m_ctx), -1);
        EXPECT_EQ(dm.m_iErrorCode, 30018);
        EXPECT_EQ(PhysicalInChunk(dm, kWriteAf), 96 + 300);
    }
}

TEST_F(WritePathTest, AChainLongerThanTheGivenLengthIsRefused) {
    HostMover dm;
    StartStream(dm);
    auto buffer = Chain({Record(2, kWriteAf, 300, 1), Record(2, kWriteAf, 400, 2)});
    bool closed = false;
    unsigned long long unused = 0;
    int records = 0;
    EXPECT_EQ(dm.WritePipeLineBuffer(0, kWriteAf, buffer.data(), static_cast<int>(buffer.size()) - 1, closed, unused,
                                     records, &m_ctx),
              -1);
    EXPECT_EQ(dm.m_iErrorCode, 30018);
    EXPECT_EQ(PhysicalInChunk(dm, kWriteAf), 96 + 300);
}

// A pipeline buffer handed in for one archive file that carries a record of another open
// one fails with 30019 at that record: nothing of the other's is stored under either.
TEST_F(WritePathTest, ARecordOfAnotherArchiveFileInTheBufferFailsTheStream) {
    AddArchiveFile(22);
    HostMover dm;
    StartStream(dm, 901);
    _JobContext other;
    ASSERT_EQ(Start(dm, 902, 22, other), 0);
    auto buffer = Chain({Record(2, kWriteAf, 300, 1), Record(2, 22, 400, 2)});
    EXPECT_EQ(WriteChain(dm, kWriteAf, buffer, &m_ctx), -1);
    EXPECT_EQ(dm.m_iErrorCode, 30019);
    EXPECT_EQ(PhysicalInChunk(dm, kWriteAf), 96 + 300);
    EXPECT_EQ(PhysicalInChunk(dm, 22), 0);
    EXPECT_FALSE(dm.IsValid());
}

// Every stored record's CRC covers the header as stored: after the archive-file id is
// filled in and, in Write, the next offset cleared.
TEST_F(WritePathTest, StoredCrcCoversTheMoversHeaderEdits) {
    for (bool crcOnMedia : {true, false}) {
        SCOPED_TRACE(crcOnMedia ? "CRC on media" : "record carries a CRC");
        HostMover dm;
        StartStream(dm);
        dm.m_bCrcOnMedia = crcOnMedia;

        auto single = Record(2, 0, 700, 5, 1234);
        if (!crcOnMedia) {
            ASSERT_EQ(CalcAndStoreCrc32(Header(single)), 0);
        }
        ASSERT_EQ(WriteOne(dm, kWriteAf, single, &m_ctx), 0);
        EXPECT_EQ(zqbe::FromBE(Header(single)->afile_id), static_cast<uint32_t>(kWriteAf));
        EXPECT_EQ(Header(single)->next_hdr_offset, 0u);
        EXPECT_EQ(CalcAndCheckCrc32(Header(single), single.data() + 96, true), 0);

        auto chain = Chain({Record(2, 0, 100, 1), Record(2, kWriteAf, 200, 2), Record(0x140, 0, 50, 3)});
        size_t const offsets[] = {0, 196, 196 + 296};
        if (!crcOnMedia) {
            for (size_t at : offsets) {
                ASSERT_EQ(CalcAndStoreCrc32(Header(chain, at)), 0);
            }
        }
        ASSERT_EQ(WriteChain(dm, kWriteAf, chain, &m_ctx), 0);
        for (size_t at : offsets) {
            EXPECT_EQ(CalcAndCheckCrc32(Header(chain, at), chain.data() + at + 96, true), 0) << at;
        }
        EXPECT_EQ(zqbe::FromBE(Header(chain, 0)->afile_id), static_cast<uint32_t>(kWriteAf));
        // The signature record is not stored.
        EXPECT_EQ(PhysicalInChunk(dm, kWriteAf), 796 + 296 + 196);
    }
}

// A record that arrives with a CRC its data does not match fails the write with 30074,
// whose text names the archive file, the chunk and where the record would have gone;
// nothing of it is stored (records before it in a chain are). The mover never stamps a
// fresh CRC on damaged data, whether or not it stores CRCs itself.
TEST_F(WritePathTest, AnIncomingCrcIsCheckedBeforeTheRecordIsStored) {
    for (bool pipeline : {false, true}) {
        for (bool crcOnMedia : {false, true}) {
            SCOPED_TRACE(std::string(pipeline ? "pipeline" : "write") + (crcOnMedia ? ", CRC on media" : ""));
            HostMover dm;
            StartStream(dm);
            dm.m_bCrcOnMedia = crcOnMedia;
            auto first = Record(2, kWriteAf, 300, 1);
            ASSERT_EQ(WriteOne(dm, kWriteAf, first, &m_ctx), 0);
            ASSERT_EQ(PhysicalInChunk(dm, kWriteAf), 396);

            int result = 0;
            int64_t stored = 396;
            if (pipeline) {
                auto chain = Chain({Record(2, kWriteAf, 200, 2), Record(2, 0, 700, 3)});
                ASSERT_EQ(CalcAndStoreCrc32(Header(chain, 0)), 0);
                ASSERT_EQ(CalcAndStoreCrc32(Header(chain, 296)), 0);
                chain[296 + 96 + 10] ^= 0x20;
                result = WriteChain(dm, kWriteAf, chain, &m_ctx);
                stored += 296;
            } else {
                auto damaged = Record(2, 0, 700, 3);
                ASSERT_EQ(CalcAndStoreCrc32(Header(damaged)), 0);
                damaged[96 + 10] ^= 0x20;
                result = WriteOne(dm, kWriteAf, damaged, &m_ctx);
            }
            EXPECT_EQ(result, -1);
            EXPECT_EQ(dm.m_iErrorCode, DmErr::kDataCrcMismatch);
            EXPECT_EQ(PhysicalInChunk(dm, kWriteAf), stored);
            std::string const text = dm.m_szErrorString;
            std::string const chunk = std::to_string(dm.m_chunkInfo.getChunkId());
            EXPECT_NE(text.find("archive file 21 "), std::string::npos) << text;
            EXPECT_NE(text.find("chunk " + chunk + ","), std::string::npos) << text;
            EXPECT_NE(text.find("offset " + std::to_string(stored) + " "), std::string::npos) << text;
            EXPECT_EQ(dm.m_writeOffset - dm.m_flushOffset, kHeaderBytes + stored);
        }
    }
}

// A file-system header record decides whether the archive file's following records are
// stored (flags word at 0x30) and whether its data counts as uncompressed (word at 0x6c);
// data too short to hold both carries neither, and nothing of an earlier header counts.
TEST_F(WritePathTest, FileSystemHeaderDataShorterThanItsWordsCarriesNoSkipAndNoCompressedBit) {
    auto fsHeader = [](size_t bytes, bool skip, bool compressed) {
        auto r = Record(0x80, kWriteAf, bytes);
        std::fill(r.begin() + 96, r.end(), 0);
        if (bytes >= 0x38 && skip) zqbe::Store<uint64_t>(r.data() + 96 + 0x30, 0x20000000000000ull);
        if (bytes >= 0x70 && compressed) zqbe::Store<uint32_t>(r.data() + 96 + 0x6c, 0x4);
        return r;
    };
    struct Case {
        char const* name;
        size_t bytes;
        bool skipped;
        bool uncompressed;
    };
    Case const cases[] = {
        {"whole header", 0x70, true, false},
        {"one byte short", 0x6f, false, true},
        {"flags word only", 0x38, false, true},
        {"nothing", 0, false, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        HostMover dm;
        StartStream(dm);
        // A long header before leaves words that a short one must not be read through.
        auto earlier = Chain({fsHeader(0x100, true, true)});
        ASSERT_EQ(WriteChain(dm, kWriteAf, earlier, &m_ctx), 0);
        int64_t const before = PhysicalInChunk(dm, kWriteAf);

        auto chain = Chain({fsHeader(c.bytes, true, true), Record(2, kWriteAf, 100)});
        ASSERT_EQ(WriteChain(dm, kWriteAf, chain, &m_ctx), 0);
        int64_t const added = PhysicalInChunk(dm, kWriteAf) - before;
        EXPECT_EQ(added, c.skipped ? 0 : static_cast<int64_t>(96 + c.bytes + 196));
        CDMArchFileInfo* rec = dm.m_chunkInfo.getArchFilePtrFromMap(kWriteAf);
        ASSERT_NE(rec, nullptr);
        if (!c.skipped) {
            EXPECT_EQ(rec->m_dataUncompressed, c.uncompressed);
        }
    }
}

// The file-system header of an encrypted archive file is decrypted with the key the
// archive manager serves for the records' copy, asked once; its skip bit is honoured and
// the record is stored as received. No key material reaches a log.
TEST_F(WritePathTest, EncryptedFileSystemHeaderIsDecryptedWithTheServedKey) {
    afkeys::ConfigureSecrets();
    ZqcBucket const key = afkeys::Key(5);
    afkeys::ServeKey(kArdmesh, kCopy, kWriteAf, key);
    std::unique_ptr<ZqcBlockCipher> cipher(Zqc::createCipher(Zqc::CIPHER_AES_256));
    cipher->setKey(key);
    std::vector<char> plain(0x70, 0);
    auto encrypted = [&](bool skip) {
        std::fill(plain.begin(), plain.end(), 0x11);
        zqbe::Store<uint64_t>(plain.data() + 0x30, skip ? 0x20000000000000ull : 0);
        auto r = Record(0x80, kWriteAf, plain.size());
        auto* h = Header(r);
        h->enc_word = zqbe::ToBE(uint32_t{0x00010007});
        for (unsigned i = 0; i < sizeof h->enc_param1; ++i) h->enc_param1[i] = static_cast<uint8_t>(0xA0 + i);
        for (unsigned i = 0; i < sizeof h->enc_param2; ++i) h->enc_param2[i] = static_cast<uint8_t>(0xB0 + i);
        EXPECT_TRUE(Zqc::encryptTagData(plain.data(), r.data() + kTagBytes, static_cast<uint32_t>(plain.size()),
                                        h->enc_param2, h->enc_param1, cipher.get()));
        return r;
    };
    auto write = [&](HostMover& dm, int copyId, std::vector<char>& chain) {
        bool closed = false;
        unsigned long long unused = 0;
        int records = 0;
        return dm.WritePipeLineBuffer(copyId, kWriteAf, chain.data(), static_cast<int>(chain.size()), closed, unused,
                                      records, &m_ctx);
    };
    uint64_t const unfreed = ArMgrMsgHandler::UnfreedMessages();
    HostMover dm;
    StartStream(dm);
    int64_t const start = PhysicalInChunk(dm, kWriteAf);
    struct Case {
        bool skip;
        int64_t added;
    } const cases[] = {{true, 0}, {false, kTagBytes + 0x70 + kTagBytes + 100}, {true, 0}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.skip);
        int64_t const before = PhysicalInChunk(dm, kWriteAf);
        auto header = encrypted(c.skip);
        auto chain = Chain({header, Record(2, kWriteAf, 100)});
        ASSERT_EQ(write(dm, kCopy, chain), 0) << dm.m_szErrorString;
        EXPECT_EQ(PhysicalInChunk(dm, kWriteAf) - before, c.added);
        ASSERT_EQ(dm.m_llFsHeaderLength, 0x70);
        EXPECT_EQ(std::memcmp(dm.m_fsHeaderBuffer.Ptr(), plain.data(), plain.size()), 0);
        EXPECT_EQ(std::memcmp(chain.data() + kTagBytes, header.data() + kTagBytes, 0x70), 0);
    }
    EXPECT_GT(PhysicalInChunk(dm, kWriteAf), start);
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::server::kOpArMgrMsgHandlerHandle), 1u);
    std::shared_ptr<CAfKeys> const keys = dm.GetAfKeys();
    EXPECT_TRUE(keys);
    EXPECT_EQ(dm.GetAfKeys(), keys);

    // No key for the records' copy: the record fails, and the next asks again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto chain = Chain({encrypted(false)});
        EXPECT_EQ(write(dm, kCopy + 1, chain), -1);
    }
    EXPECT_EQ(CountLoggedLinesEnding("Failed to get encryption key for AmId [2], CopyId [2], AfId [21]"), 2u);
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::server::kOpArMgrMsgHandlerHandle), 3u);
    EXPECT_EQ(ArMgrMsgHandler::UnfreedMessages(), unfreed);

    std::string const logs = afkeys::AllLogs({PathIn("EvDebug.log"), "DrReader.log"});
    EXPECT_NE(logs.find("Cannot get encryption keys for AmId [2], CopyId [2], AfId [21], iRet [-1] "), std::string::npos);
    for (std::string const& secret : afkeys::Secrets(key)) EXPECT_EQ(logs.find(secret), std::string::npos);
}

// A mover that never met an encrypted header makes its key cache when asked for it.
TEST_F(WritePathTest, KeyCacheIsMadeOnFirstRequest) {
    HostMover dm;
    std::shared_ptr<CAfKeys> keys = dm.GetAfKeys();
    ASSERT_TRUE(keys);
    EXPECT_EQ(dm.GetAfKeys(), keys);
}

TEST_F(WritePathTest, WaitForCloseSeesACloseBetweenRegistrationAndWait) {
    HostMover dm;
    StartStream(dm);
    EXPECT_EQ(dm.WaitForClose(0, &m_ctx), -1);
    auto r = Record(2, kWriteAf, 100);
    ASSERT_EQ(WriteOne(dm, kWriteAf, r, &m_ctx), 0);
    bool closeNow = false;
    ASSERT_EQ(dm.RegisterForClose(kWriteAf, closeNow, &m_ctx), 0);
    EXPECT_EQ(dm.WaitForClose(0, &m_ctx), 0);
    ASSERT_EQ(dm.CommitData(kWriteAf, &m_ctx), 0);
    // The commit happened before this wait began; the wait still sees it.
    EXPECT_EQ(dm.WaitForClose(0, &m_ctx), 1);
    EXPECT_EQ(dm.WaitForClose(0, &m_ctx), 1);
    bool closed = false;
    ASSERT_EQ(dm.PollForClose(kWriteAf, closed, &m_ctx), 0);
    EXPECT_TRUE(closed);
    EXPECT_EQ(dm.PollForClose(kWriteAf, closed, &m_ctx), -1);
    EXPECT_EQ(dm.m_iErrorCode, 30026);
}

class PadRecordTest : public WritePathTest {
protected:
    int BlockKB() const override { return 256; }
};

// An auxiliary-copy writer's chunk header is followed by pad records up to the block
// boundary; a gap larger than one record takes several, each a valid record.
TEST_F(PadRecordTest, AGapLargerThanARecordTakesSeveralValidPadRecords) {
    HostMover dm;
    dm.m_bPadHeader = true;
    StartStream(dm);
    auto r = Record(2, kWriteAf, 1000);
    ASSERT_EQ(WriteOne(dm, kWriteAf, r, &m_ctx), 0);
    ASSERT_EQ(dm.CommitData(kWriteAf, &m_ctx), 0);
    auto const parts = CommittedParts();
    ASSERT_EQ(parts.size(), 1u);
    ChunkFile const f = ReadChunkFile(ChunkPath(kVolume, parts[0].chunkId));
    ASSERT_TRUE(f.exists);
    int const gap = 256 * 1024 - kHeaderBytes;
    std::vector<int> sizes;
    size_t at = kHeaderBytes;
    for (auto const& rec : f.records) {
        _PIPE_LINE_TAG_HEADER const* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(rec.data());
        if (zqbe::FromBE(h->buf_type) != 0x98) break;
        EXPECT_EQ(zqbe::FromBE(h->data_size), rec.size() - 96);
        EXPECT_EQ(zqbe::FromBE(h->afile_id), static_cast<uint32_t>(kWriteAf));
        EXPECT_LE(rec.size(), 65536u);
        sizes.push_back(static_cast<int>(rec.size()));
        at += rec.size();
    }
    EXPECT_EQ(sizes, (std::vector<int>{65536, 65536, 65536, gap - 3 * 65536}));
    EXPECT_EQ(at, 256u * 1024);
    ASSERT_EQ(f.records.size(), sizes.size() + 1);
    EXPECT_EQ(f.records.back(), r);
}

TEST_F(PadRecordTest, AFailedPadWriteFailsChunkCreation) {
    HostMover dm;
    dm.m_bPadHeader = true;
    zqcontrol::Faults::FailNth(zqcontrol::fs::kOpWrite, 1, FXErrorUtil::kFamilyErrNo, EIO);
    EXPECT_EQ(Start(dm, 903, kWriteAf, m_ctx), DmErr::kDmCreateFailure);
    EXPECT_FALSE(dm.IsValid());
}
