// ArchiveManagerDS: archive-file and chunk records, a writer in another process, phase one, settings, dedup config.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "platform/config/ZQPlatformInfo.h"
#include "platform/control/ZqControl.h"
#include "platform/crypto/Zqc.h"
#include "platform/server/ApplicationManager.h"
#include "platform/server/ArchiveManagerDS.h"
#include "platform/server/CentralServerDb.h"
#include "platform/server/ZQMMreserveMount.h"
#include "platform/sidb/SIDBClientApi.h"
#include "tests/support/ZqTestEnv.h"

namespace {

// Each test works on ardmesh 2, copy 7 and volume 41 unless it says otherwise. The helpers fill
// the argument structs: CreateAfile makes the file's record, NewChunk gets the first chunk id,
// Commit closes a chunk and hands out the next id, and Next and At look committed chunks up by
// order or by offset.
class ArchiveManagerTest : public ZqTestEnv {
protected:
    static constexpr uint32_t kArdmesh = 2, kCopy = 7, kVolume = 41;

    // A failing ASSERT leaves this helper but not the calling test, which goes on with the failure
    // recorded.
    void CreateAfile(uint32_t afid, uint32_t copy = kCopy) {
        CreateAfileArgsDS_t a;
        a.uArdmeshId = kArdmesh;
        a.uArchGroupId = 3;
        a.uArchFileId = afid;
        a.uCopyId = copy;
        a.ullAppId = 55;
        a.ullFileType = 1;
        a.ullCreatingJobId = 900;
        a.sArchFileName = "AF name " + std::to_string(afid);
        ASSERT_FALSE(am.createAfile(a).IsError());
    }

    int64_t NewChunk(uint64_t afid) {
        GetNewChunkIdArgsDS_t a;
        a.ullJobId = 900;
        a.ullArchFileId = afid;
        a.ullArdmeshId = kArdmesh;
        a.ullCopyId = kCopy;
        a.ullVolumeId = kVolume;
        GetNewChunkIdRetDS_t r;
        EXPECT_FALSE(am.getNewChunkId(a, r).IsError());
        // 1 marks a chunk newly made for this request; a reused one is answered with 0.
        EXPECT_EQ(r.uNewChunk, 1u);
        return static_cast<int64_t>(r.ullChunkId);
    }

    // Start offsets and sizes come in pairs, physical before logical. {10, 2, 100, 150, 50, 60} is
    // part 2 of archive file 10, covering physical bytes 100 to 149 and logical bytes 150 to 209.
    struct Part {
        uint64_t afid, seq, physStart, logStart, phys, log;
    };

    // Commits a chunk holding the given parts; returns the next chunk id.
    int64_t Commit(int64_t chunk, std::vector<Part> const& parts, uint64_t fileMark = 1) {
        // closeChunk gets a bare pointer into this vector, so the vector must live, and not be
        // resized, until the call returns.
        std::vector<CloseChunkArchFile110Msg_t> entries(parts.size());
        for (size_t i = 0; i < parts.size(); ++i) {
            entries[i].ullArchFileId = parts[i].afid;
            entries[i].ullChunkSeqNo = parts[i].seq;
            entries[i].ullPhysStartOffset = parts[i].physStart;
            entries[i].ullLogicalStartOffset = parts[i].logStart;
            entries[i].ullPhysSize = parts[i].phys;
            entries[i].ullLogicalSize = parts[i].log;
        }
        CloseChunkArgsDS_t c;
        c.ullArdmeshId = kArdmesh;
        c.ullCopyId = kCopy;
        c.ullChunkId = static_cast<uint64_t>(chunk);
        c.uRequestType = 1;
        c.ullVolumeId = kVolume;
        c.ullFileMarkNumber = fileMark;
        c.ullChunkHeaderVersion = 3;
        c.ullNumArchFiles = entries.size();
        c.pArchFiles = entries.data();
        // closeChunk already allots the following chunk, so one Commit can feed the next without
        // another NewChunk.
        int64_t next = 0;
        EXPECT_FALSE(am.closeChunk(c, next).IsError());
        return next;
    }

    // `current` is the chunk already read, and 0 asks for the first one. The id list is the
    // address of the parameter, which is valid for the length of the call.
    CYjError Next(int64_t current, uint64_t afid, GetChunkRetDS_t& ret) {
        GetNextChunkArgsDS_t a;
        a.ullChunkId = static_cast<uint64_t>(current);
        a.ullArdmeshId = kArdmesh;
        a.pArchFileIds = &afid;
        a.ullNumArchFileIds = 1;
        a.ullCopyId = kCopy;
        return am.getNextChunk(a, ret);
    }

    CYjError At(uint64_t afid, uint64_t offset, bool logical, GetChunkRetDS_t& ret) {
        GetChunkArgsDS_t a;
        a.pArchFileIds = &afid;
        a.ullNumArchFileIds = 1;
        a.ullArdmeshId = kArdmesh;
        a.ullCopyId = kCopy;
        // The flag and the offset field must agree: the line below picks the logical or the
        // physical field by the same condition and leaves the other at its default.
        a.ullOffsetIsLogical = logical ? 1 : 0;
        (logical ? a.ullLogicalOffset : a.ullPhysOffset) = offset;
        return am.getChunk(a, ret);
    }

    ArchiveManagerDS am{900};
};

TEST_F(ArchiveManagerTest, ArchiveFileRecordsAreAnsweredByCopyAndUnknownOnesRefused) {
    CreateAfile(10);
    GetAfileInfoArgs_t q;
    // Slot 0 takes the archive file id and slot 3 the copy id.
    q.ullArg[0] = 10;
    q.ullArg[3] = kCopy;
    GetAfileInfoRet_t r;
    ASSERT_FALSE(am.getAfileInfo(q, r).IsError());
    EXPECT_EQ(r.sArchFileName, "AF name 10");
    // No object name was given when the file was created, and the answer is this text, not an
    // empty string.
    EXPECT_EQ(r.sNasObjectName, "N/A");
    EXPECT_EQ(r.ullAppId, 55u);
    EXPECT_EQ(r.ullCreatingJobId, 900u);
    q.ullArg[0] = 11;
    CYjError e = am.getAfileInfo(q, r);
    EXPECT_TRUE(FXErrorUtil::IsMM(e, ArchiveManagerDS::kErrNoSuchArchFile));
}

TEST_F(ArchiveManagerTest, CommittedChunksAreFoundByOffsetAndInOrderUntilNoMoreChunks) {
    CreateAfile(10);
    CreateAfile(12);
    int64_t const c1 = NewChunk(10);
    // c1 holds file 10 with physical bytes 0 to 99 and logical bytes 0 to 149, and all 30 bytes of
    // file 12. That makes the chunk's physical total 100 + 30 = 130.
    int64_t const c2 = Commit(c1, {{10, 1, 0, 0, 100, 150}, {12, 1, 0, 0, 30, 30}});
    EXPECT_GT(c2, c1);
    // c2 continues file 10 where c1 ended, at physical 100 and logical 150. File mark 3 is checked
    // below to show that the value is kept per chunk.
    int64_t const c3 = Commit(c2, {{10, 2, 100, 150, 50, 60}}, 3);

    GetChunkRetDS_t r;
    ASSERT_FALSE(Next(0, 10, r).IsError());
    EXPECT_EQ(static_cast<int64_t>(r.ullChunkId), c1);
    EXPECT_EQ(r.ullVolumeId, kVolume);
    EXPECT_EQ(r.ullTotalPhysSize, 130u);
    ASSERT_EQ(r.vecArchFiles.size(), 2u);
    EXPECT_EQ(r.vecArchFiles[0].ullArchFileId, 10u);
    EXPECT_EQ(r.vecArchFiles[0].ullPhysSize, 100u);
    ASSERT_FALSE(Next(c1, 10, r).IsError());
    EXPECT_EQ(static_cast<int64_t>(r.ullChunkId), c2);
    EXPECT_EQ(r.ullFileMarkNumber, 3u);
    EXPECT_EQ(r.vecArchFiles.at(0).ullPhysStartOffset, 100u);
    EXPECT_TRUE(FXErrorUtil::IsMM(Next(c2, 10, r), ArchiveManagerDS::kErrNoMoreChunks));
    // c2 is committed but holds no part of file 12, so the search after c1 must skip it.
    EXPECT_TRUE(FXErrorUtil::IsMM(Next(c1, 12, r), ArchiveManagerDS::kErrNoMoreChunks));
    // The chunk handed out after the last commit is not committed, so never answered.
    EXPECT_GT(c3, c2);

    // The offsets sit on both sides of the border between the chunks. 149 is the telling one: as a
    // physical offset it is the last byte of c2, as a logical offset the last byte of c1.
    struct {
        uint64_t offset;
        bool logical;
        int64_t chunk;
    } const cases[] = {{0, false, c1}, {99, false, c1}, {100, false, c2}, {149, false, c2},
                       {149, true, c1}, {150, true, c2}, {209, true, c2}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.offset);
        ASSERT_FALSE(At(10, c.offset, c.logical, r).IsError());
        EXPECT_EQ(static_cast<int64_t>(r.ullChunkId), c.chunk);
        auto const& me = r.vecArchFiles.at(0);
        // The reply repeats the wanted offset as the place to start reading, in the field of the
        // same kind as the request.
        EXPECT_EQ(c.logical ? me.ullLogicalReadStartOffset : me.ullPhysReadStartOffset, c.offset);
    }
    // The two parts end at 100 + 50 = 150, so 150 is the first physical offset with no data behind
    // it.
    EXPECT_TRUE(FXErrorUtil::IsMM(At(10, 150, false, r), ArchiveManagerDS::kErrNoMoreChunks));
}

TEST_F(ArchiveManagerTest, ChunkRepliesCarryTheMediaRecordOfTheChunksVolume) {
    struct Case {
        char const* name;
        bool volumeKnown;
        int32_t flag, mode;
        std::string attributes;
        char const* expectText;
    };
    // 18 characters plus 80 make 98, more than the reply's 64-byte field can hold.
    std::string const longText = ",MEDIAARDMESHID=7," + std::string(80, 'x');
    // 63 characters remain, since the last byte of the field is the terminating zero. The string
    // must outlive `cases`, which keeps a pointer to its text.
    std::string const cut = longText.substr(0, 63);
    Case const cases[] = {
        {"numbers and text of the volume", true, 1, 5, ",MEDIAARDMESHID=7,", ",MEDIAARDMESHID=7,"},
        {"text cut to its 64-byte field", true, 0, 3, longText, cut.c_str()},
        {"volume unknown to the media manager: zeroed", false, 0, 0, "", ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round starts without plans, scripts or volume records from the round before; the
        // last case depends on finding no record for the volume.
        zqcontrol::ResetAll();
        {
            // The inner block closes this connection before the helpers below use the database.
            centraldb::Connection db;
            ASSERT_FALSE(db.Exec("DELETE FROM mm_volume", {}).IsError());
        }
        if (c.volumeKnown) {
            ZQMMGroupVolume v;
            v.volumeId = kVolume;
            v.mediaGroupId = 1;
            v.mediaType = 1;  // a tape: no folder
            v.nextVolFlag = c.flag;
            v.nextVolMode = c.mode;
            v.mediaAttributes = c.attributes;
            ASSERT_FALSE(ZQMMGroups::AddVolume(v).IsError());
        }
        CreateAfile(10);
        int64_t const chunk = NewChunk(10);
        Commit(chunk, {{10, 1, 0, 0, 100, 100}});
        GetChunkRetDS_t r;
        // Whatever the reply held before is replaced.
        std::memset(r.MediaInfo.szMediaAttributes, 'z', sizeof r.MediaInfo.szMediaAttributes);
        // A wrong value that the third case must see turned into 0, so leaving the field untouched
        // would fail there.
        r.MediaInfo.iNextVolFlag = 99;
        // Both lookups have to fill in the media record, so each is checked against the same
        // expected values.
        for (bool next : {false, true}) {
            ASSERT_FALSE((next ? Next(0, 10, r) : At(10, 0, false, r)).IsError());
            EXPECT_EQ(r.MediaInfo.iNextVolFlag, c.flag);
            EXPECT_EQ(r.MediaInfo.iNextVolMode, c.mode);
            EXPECT_STREQ(r.MediaInfo.szMediaAttributes, c.expectText);
        }
        centraldb::Connection db;
        // Without this the next round would find this round's chunk for the same file at offset 0.
        // The part rows are removed before the chunk rows.
        ASSERT_FALSE(db.Exec("DELETE FROM chunk_afile", {}).IsError());
        ASSERT_FALSE(db.Exec("DELETE FROM chunk", {}).IsError());
    }
}

TEST_F(ArchiveManagerTest, AWriterInAnotherProcessIsSeenByAReaderHere) {
    CreateAfile(10);
    pid_t const pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit on each path, so it never runs the fixture's teardown or the
    // rest of the tests. Exit codes 2 to 5 tell the parent which of the four calls failed.
    if (pid == 0) {
        // The child is a backup mover: two chunks of archive file 10, then its close.
        ArchiveManagerDS w(900);
        GetNewChunkIdArgsDS_t a;
        a.ullArdmeshId = kArdmesh;
        a.ullCopyId = kCopy;
        a.ullVolumeId = kVolume;
        GetNewChunkIdRetDS_t r;
        if (w.getNewChunkId(a, r).IsError()) ::_exit(2);
        CloseChunkArchFile110Msg_t e;
        e.ullArchFileId = 10;
        e.ullChunkSeqNo = 1;
        e.ullPhysSize = 4096;
        e.ullLogicalSize = 5000;
        CloseChunkArgsDS_t c;
        c.ullArdmeshId = kArdmesh;
        c.ullCopyId = kCopy;
        c.ullChunkId = r.ullChunkId;
        c.ullVolumeId = kVolume;
        c.ullNumArchFiles = 1;
        c.pArchFiles = &e;
        int64_t next = 0;
        if (w.closeChunk(c, next).IsError()) ::_exit(3);
        // c still points at e, so changing the entry in place is enough for the second close. The
        // new offsets are the first part's sizes, 4096 physical and 5000 logical.
        e.ullChunkSeqNo = 2;
        e.ullPhysStartOffset = 4096;
        e.ullLogicalStartOffset = 5000;
        e.ullPhysSize = 10;
        e.ullLastChunk = 1;
        // The second chunk's id comes from the first close, with no second getNewChunkId.
        c.ullChunkId = static_cast<uint64_t>(next);
        if (w.closeChunk(c, next).IsError()) ::_exit(4);
        CloseAfileArgsDS_t f;
        f.iArchFileId = 10;
        f.ullCopyId = kCopy;
        // The sum of both parts: 4096 + 10.
        f.ullPhysSize = 4106;
        if (w.closeAfile(f).IsError()) ::_exit(5);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit code has a meaning only after a normal exit, so that is checked first.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    GetChunkRetDS_t r;
    // The second part covers physical bytes 4096 to 4105, so 4100 must lead to the chunk with
    // sequence number 2.
    ASSERT_FALSE(At(10, 4100, false, r).IsError());
    EXPECT_EQ(r.vecArchFiles.at(0).ullChunkSeqNo, 2u);
    EXPECT_EQ(r.vecArchFiles.at(0).ullPhysStartOffset, 4096u);
    int64_t const second = static_cast<int64_t>(r.ullChunkId);
    ASSERT_FALSE(Next(0, 10, r).IsError());
    EXPECT_EQ(r.ullTotalLogicalSize, 5000u);
    ASSERT_FALSE(Next(static_cast<int64_t>(r.ullChunkId), 10, r).IsError());
    EXPECT_EQ(static_cast<int64_t>(r.ullChunkId), second);
    // The second close also allotted a chunk, but that one was never committed and must not
    // appear.
    EXPECT_TRUE(FXErrorUtil::IsMM(Next(second, 10, r), ArchiveManagerDS::kErrNoMoreChunks));

    struct stat st {};
    ASSERT_EQ(::stat(centraldb::DatabasePath().c_str(), &st), 0);
    // Neither group nor others may read the database file, which also stores the network password.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ArchiveManagerTest, PhaseOneAnswersTheDestinationCopysOffsetsAndLastChunk) {
    CreateAfile(10, 1);  // source copy, closed at 150 bytes
    CreateAfile(10);
    CloseAfileArgsDS_t f;
    f.iArchFileId = 10;
    f.ullCopyId = 1;
    f.ullPhysSize = 150;
    ASSERT_FALSE(am.closeAfile(f).IsError());
    // The destination copy now holds 100 of the source's 150 bytes, and c2 is the open chunk that
    // the questions below are about.
    int64_t const c1 = NewChunk(10);
    int64_t const c2 = Commit(c1, {{10, 1, 0, 0, 100, 100}});

    CloseChunkArchFile110Msg_t e;
    e.ullArchFileId = 10;
    // The request gives a size but no start offset; the answer has to supply it from what copy 7
    // already holds.
    e.ullPhysSize = 50;
    CloseChunkArgsDS_t c;
    c.ullCopyId = kCopy;
    c.ullChunkId = static_cast<uint64_t>(c2);
    c.ullNumArchFiles = 1;
    c.pArchFiles = &e;
    CloseChunkInfoRetDS_t r;
    ASSERT_FALSE(am.getCloseChunkInfo(c, r).IsError());
    ASSERT_EQ(r.vecArchFiles.size(), 1u);
    EXPECT_EQ(r.vecArchFiles[0].ullPhysStartOffset, 100u);
    // 100 + 50 = 150 reaches the size at which the source copy was closed, so this is the last
    // chunk.
    EXPECT_EQ(r.vecArchFiles[0].ullLastChunk, 1u);
    e.ullPhysSize = 20;
    ASSERT_FALSE(am.getCloseChunkInfo(c, r).IsError());
    // 100 + 20 = 120 is short of 150. It also shows that the first question committed nothing:
    // with those 50 bytes counted, 150 + 20 would have passed the end.
    EXPECT_EQ(r.vecArchFiles[0].ullLastChunk, 0u);
}

TEST_F(ArchiveManagerTest, CallsAreRecordedAndPlannedFaultsAnswered) {
    // The plan hits the second call from here on, so the first one goes through normally.
    zqcontrol::Faults::FailNth(zqcontrol::server::kOpArchiveManagerDSGetNewChunkId, 2, FXErrorUtil::kFamilyMM, 0x1234);
    GetNewChunkIdArgsDS_t a;
    GetNewChunkIdRetDS_t r;
    EXPECT_FALSE(am.getNewChunkId(a, r).IsError());
    EXPECT_TRUE(FXErrorUtil::IsMM(am.getNewChunkId(a, r), 0x1234));
    // The call answered by the planned fault is counted as well.
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::server::kOpArchiveManagerDSGetNewChunkId), 2u);

    // The scripted reply replaces the normal one for the next call. The first number becomes the
    // chunk id, the third the logical start offset and the last the uncompressed size, while
    // "reuse" makes uNewChunk 0.
    zqcontrol::Script::Push(zqcontrol::server::kOpArchiveManagerDSGetNewChunkId, "reuse 77 10 20 30 40 50");
    ASSERT_FALSE(am.getNewChunkId(a, r).IsError());
    EXPECT_EQ(r.uNewChunk, 0u);
    EXPECT_EQ(r.ullChunkId, 77u);
    EXPECT_EQ(r.ullLogicalStartOffset, 20u);
    EXPECT_EQ(r.ullUncompressedSize, 50u);

    SetVolumeIdForChunkArgsDS_t v;
    v.ullChunkId = 9999;
    EXPECT_TRUE(FXErrorUtil::IsMM(am.setVolumeIdForChunk(v), ArchiveManagerDS::kErrNoSuchChunk));
}

TEST_F(ArchiveManagerTest, SettingsAgingRulesAndApplicationsComeFromTheCentralServer) {
    GetAgingRuleRetDS_t rule;
    // Whichever call creates the database, it is owner-only before the password goes in.
    mode_t const oldMask = ::umask(0);
    // With the umask at 0 no permission bits are masked, so the 0600 found below must come from
    // the code that creates the file. The call fails because no rule exists yet, but it still
    // creates the database.
    EXPECT_TRUE(am.getAgingRule(kCopy, rule).IsError());
    ::umask(oldMask);
    struct stat st {};
    ASSERT_EQ(::stat(centraldb::DatabasePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The largest signed 32-bit number has to come back unchanged in the wider unsigned field.
    ASSERT_FALSE(centraladmin::SetAgingRule(kCopy, 30, 0x7FFFFFFF).IsError());
    ASSERT_FALSE(am.getAgingRule(kCopy, rule).IsError());
    EXPECT_EQ(rule.ullExtendedRetainDays, 0x7FFFFFFFu);

    std::string text;
    EXPECT_TRUE(am.getNetworkPassword(text).IsError());
    // The secret is put in the platform settings before a password is stored. setString answers
    // nonzero for success.
    ASSERT_NE(ZQPlatformInfo().setString(Zqc::kKeyWrapSecretSection, Zqc::kKeyWrapSecretName,
                                         "000102030405060708090A0B0C0D0E0F"),
              0);
    // The quote and the dashes have a meaning in SQL. Getting the same text back shows that it was
    // stored as a value and did not become part of a statement.
    ASSERT_FALSE(centraladmin::SetNetworkPassword("pw' OR 1=1 --").IsError());
    ASSERT_FALSE(am.getNetworkPassword(text).IsError());
    EXPECT_EQ(text, "pw' OR 1=1 --");
    // Calls are recorded with a detail text, and the password must not appear in it; "pw" is how
    // the password begins.
    for (auto const& c : zqcontrol::Recorder::Calls(zqcontrol::server::kOpArchiveManagerDSGetNetworkPassword))
        EXPECT_EQ(c.detail.find("pw"), std::string::npos);

    // These functions report 0 for success, the reverse of setString, and return a plain number
    // instead of a CYjError.
    EXPECT_NE(GetAHReleaseVersion(text), 0);
    ASSERT_FALSE(centraladmin::SetReleaseVersion("11.32.5").IsError());
    EXPECT_EQ(GetAHReleaseVersion(text), 0);
    EXPECT_EQ(text, "11.32.5");

    uint64_t number = 0;
    EXPECT_NE(ZQArdmesh(2).getArdmeshNumber(number), 0);
    // The number needs 33 bits, so a 32-bit step anywhere on the way would change it.
    ASSERT_FALSE(centraladmin::SetArdmeshNumber(2, 0x123456789ULL).IsError());
    EXPECT_EQ(ZQArdmesh(2).getArdmeshNumber(number), 0);
    EXPECT_EQ(number, 0x123456789ULL);

    ApplicationId app(55);
    EXPECT_TRUE(app.Init().IsError());
    ASSERT_FALSE(centraladmin::SetApplication(55, 13, "filer01").IsError());
    // The same object that failed above succeeds once the application is stored, so a failed Init
    // can be repeated.
    ASSERT_FALSE(app.Init().IsError());
    int64_t type = 0;
    ASSERT_FALSE(app.getAppType(type).IsError());
    EXPECT_EQ(type, 13);
    // Must stop the test when null, since the next line uses the pointer.
    ASSERT_NE(app.getClient(), nullptr);
    ASSERT_FALSE(app.getClient()->getClientName(text).IsError());
    EXPECT_EQ(text, "filer01");

    ZQGlobalParam gp;
    // The empty second value counts as not set: asking for the update interval of type 13 fails
    // just like asking for anything of type 14, which has no parameters.
    ASSERT_FALSE(centraladmin::SetAppTypeParams(13, "2048", "").IsError());
    ASSERT_FALSE(gp.getChunkSizeMB(13, text).IsError());
    EXPECT_EQ(text, "2048");
    EXPECT_TRUE(gp.getUpdateIntervalSec(13, text).IsError());
    EXPECT_TRUE(gp.getChunkSizeMB(14, text).IsError());
}

TEST_F(ArchiveManagerTest, DedupConfigAnswersSplitsInOrder) {
    CSIDBClientApi client;
    // No configuration has been set yet, and that is answered with null, so callers must test the
    // pointer before using it.
    EXPECT_EQ(client.GetConfig(), nullptr);
    client.SetConfig(CDBConfig({4, 9, 12}));
    ASSERT_NE(client.GetConfig(), nullptr);
    EXPECT_EQ(client.GetConfig()->GetNumSplits(), 3);
    // Indexes start at 0, so 1 gives the second split. Outside 0 to 2, on either side, the answer
    // is 0 and not an error.
    EXPECT_EQ(client.GetConfig()->GetSplitId(1), 9u);
    EXPECT_EQ(client.GetConfig()->GetSplitId(3), 0u);
    EXPECT_EQ(client.GetConfig()->GetSplitId(-1), 0u);
    // The count starts when the fault is planned: GetConfig has been called several times already,
    // yet 1 means the next call. That call answers null although the configuration is still set.
    zqcontrol::Faults::FailNth(zqcontrol::sidb::kOpSidbGetConfig, 1, 0, 1);
    EXPECT_EQ(client.GetConfig(), nullptr);
}

}  // namespace
