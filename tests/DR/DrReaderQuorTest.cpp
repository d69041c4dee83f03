// DrReaderQuor: the mover it makes per reader type, the order of its calls on the mover, the file-marker range of a tape scan, and each operation failing cleanly without a mover.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "DR/DrReaderQuor.h"
#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DataMoverParams.h"
#include "DataMover2/DrReaderMetaData.h"
#include "common/TagHeader.h"
#include "common/ZQlog.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ZqTestEnv.h"

namespace {

// What the scripted mover was asked and is to answer; outlives the mover, which the front
// end deletes.
struct MoverScript {
    // One entry per call in the order made, with its main argument in the text, so a test compares
    // order and arguments in one step.
    std::vector<std::string> calls;
    DMInitParams init;
    std::string ndmp;               // host/user/password handed on
    int endAfter = -1;              // the scan step that reports the end flag (1-based), -1 never
    int endCode = 0;                // the mover's error code with the end flag
    int readResult = 0;             // of DrReaderReadChunk
    bool readEnd = false;
    // Counts chunk scans only, over the whole life of the script; clearing calls doesn't reset it.
    int steps = 0;
};

// Stands in for a real mover: each override notes its call in the shared script and answers from
// it, touching no media. What isn't overridden, such as the error code kept by setErrorCode, stays
// with the base class.
class ScriptedMover : public DataMoverBaseTapeCat {
public:
    explicit ScriptedMover(std::shared_ptr<MoverScript> s) : m_s(std::move(s)) {}

    int Init(DMInitParams const& params, _JobContext*) override {
        m_s->init = params;
        return Call("Init", 0);
    }
    int Destroy(_JobContext*) override { return Call("Destroy", 0); }
    void DrReaderSetAccessPath(char* path) override { Call("SetAccessPath " + std::string(path), 0); }
    void DrReaderSetMediaType(int type) override { Call("SetMediaType " + std::to_string(type), 0); }
    // The three strings go to a field of their own, so the call list shows just when they were
    // handed on.
    void DrReaderSetNDMPInformation(std::string const& host, std::string const& user,
                                    std::string const& password) override {
        m_s->ndmp = host + "/" + user + "/" + password;
        Call("SetNDMPInformation", 0);
    }
    int DrReaderInitRestoreMedia() override { return Call("InitRestoreMedia", 0); }
    int DrReaderSetVolumeBlockSize(int kb) override { return Call("SetVolumeBlockSize " + std::to_string(kb), 0); }
    void DrReaderSetStartingFileMarkerNumber(int fm) override { Call("SetStartingFileMarker " + std::to_string(fm), 0); }
    int DrReaderInitCatalogOperation(int index) override { return Call("InitCatalog " + std::to_string(index), 0); }
    int DrReaderGetChunkInformation(DrReaderMetaData&, bool& end, bool detect) override {
        // The step is counted before the comparison, so endAfter 6 raises the flag on the sixth
        // call, and -1 never matches a positive count.
        end = ++m_s->steps == m_s->endAfter;
        // The code is set on the mover, not on the front end; a test that reads it from the front
        // end thereby checks that it was passed up. The result stays 0 even at the end.
        if (end) setErrorCode(m_s->endCode);
        return Call(std::string("GetChunkInformation ") + (detect ? "detect" : "no-detect"), 0);
    }
    int DrReaderGetMetaDataTypeAtFileMarker(int fm, int& kind, bool& end) override {
        kind = 2;
        // Never reports an end, so an end seen by the probe's caller was decided by the front end.
        end = false;
        return Call("GetMetaDataType " + std::to_string(fm), 0);
    }
    int DrReaderSetRestoreChunkInformation(DrReaderMetaData&) override { return Call("SetRestoreChunk", 0); }
    int DrReaderOpen() override { return Call("Open", 0); }
    int DrReaderClose() override { return Call("Close", 0); }
    // Leaves buffer, parameters and header untouched; only the end flag and the result are
    // scripted.
    int DrReaderReadChunk(char*, DMReadParams&, bool& end, _PIPE_LINE_TAG_HEADER&) override {
        end = m_s->readEnd;
        return Call("ReadChunk", m_s->readResult);
    }

private:
    // Notes the call before handing back the result, so failed calls appear in the list as well.
    int Call(std::string what, int result) {
        m_s->calls.push_back(std::move(what));
        return result;
    }
    std::shared_ptr<MoverScript> m_s;
};

class QuorPeer : public DrReaderQuor {
public:
    using DrReaderQuor::m_pDataMover;
    using DrReaderQuor::m_pEvDebug;
    using DrReaderQuor::m_pLogDef;

    // A started front end whose mover is the scripted one.
    std::shared_ptr<MoverScript> Scripted() {
        // InitDrReader runs first to give the front end its normal started state, with a real
        // mover. That mover is then destroyed and deleted here, because overwriting the pointer
        // would leak it. The new one belongs to the front end, while the returned script stays
        // readable after the mover is gone. Nothing done before the swap shows in the script.
        auto s = std::make_shared<MoverScript>();
        EXPECT_EQ(InitDrReader(kReaderRegular), 0);
        m_pDataMover->Destroy(nullptr);
        delete m_pDataMover;
        m_pDataMover = new ScriptedMover(s);
        return s;
    }
};

constexpr int kTape = 1;
constexpr int kDiskMediaType = 10001;

class DrReaderQuorTest : public ZqTestEnv {
protected:
    // Reads the whole log afresh at each call, so a match may come from any earlier step or case
    // of the test, not just the last one.
    static std::string Log() { return zqtest::FileText(zqlog::kDefaultLogName); }
    static bool Logged(std::string const& text) { return Log().find(text) != std::string::npos; }
};

TEST_F(DrReaderQuorTest, TheReaderTypeChoosesTheMoverAndTheSingleInstanceMarker) {
    std::string const marked = PathIn("marked");
    std::string const plain = PathIn("plain");
    std::filesystem::create_directories(marked);
    std::filesystem::create_directories(plain);
    std::ofstream(marked + "/.zqsivolume").put('\n');
    struct Case {
        char const* name;
        std::string path;
        int type;
        int result;
        bool mover;
        bool singleInstanced;
    };
    // Type 3 without the marker still gets a mover, only not a single-instancing one; just the
    // unsupported type leaves none. The path ending in a slash must lead to the same marker file.
    Case const cases[] = {
        {"plain", plain, 0, 0, true, false},
        {"unsupported type", plain, 1, -1, false, false},
        {"marker present", marked, 3, 0, true, true},
        {"marker present, path ending in /", marked + "/", 3, 0, true, true},
        {"no marker", plain, 3, 0, true, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        QuorPeer dr;
        // The path has to be set before InitDrReader, which looks for the marker under it when it
        // picks the mover.
        dr.SetAccessPath(c.path.c_str());
        EXPECT_EQ(dr.InitDrReader(c.type), c.result);
        // Asserted rather than expected, since the next check dereferences the pointer.
        ASSERT_EQ(dr.m_pDataMover != nullptr, c.mover);
        if (c.mover) {
            EXPECT_EQ(dr.m_pDataMover->IsZQSingleInstanced(), c.singleInstanced);
        }
        // The log definition stays until Destroy, and Destroy releases the debug logger too.
        EXPECT_NE(dr.m_pLogDef, nullptr);
        // The debug logger goes with reader type 3, whether or not the marker was found.
        EXPECT_EQ(dr.m_pEvDebug != nullptr, c.type == 3);
        // Also runs after the unsupported type, so Destroy has to cope with a missing mover.
        dr.Destroy();
        EXPECT_EQ(dr.m_pDataMover, nullptr);
        EXPECT_EQ(dr.m_pLogDef, nullptr);
        EXPECT_EQ(dr.m_pEvDebug, nullptr);
    }
    EXPECT_TRUE(Logged("The Dr Reader type [1] is not supported"));
    EXPECT_TRUE(Logged("Instantiating the datamover in single instance mode"));
}

TEST_F(DrReaderQuorTest, InitRestoreMediaPutsTheMoverInDrModeAndHandsNdmpDataOnBeforeTheMedia) {
    struct Case {
        char const* name;
        std::vector<std::string> hosts;  // SetNDMPInformation calls, in order
        bool ndmp;
    };
    Case const cases[] = {
        {"no NDMP", {}, false},
        {"NDMP", {"filer"}, true},
        {"an empty host switches NDMP off", {"filer", ""}, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        QuorPeer dr;
        dr.SetAccessPath("/dev/nst0");
        dr.SetMediaType(kTape);
        dr.SetReadBlockSize(64);
        // Path, media type, block size and NDMP data are all set before any mover exists; the
        // front end must keep them and hand them over in InitRestoreMedia.
        for (auto const& h : c.hosts) dr.SetNDMPInformation(h, "u", "p");
        auto s = dr.Scripted();
        ASSERT_EQ(dr.InitRestoreMedia(42), 0);
        std::vector<std::string> want{"Init", "SetAccessPath /dev/nst0", "SetMediaType 1"};
        if (c.ndmp) want.push_back("SetNDMPInformation");
        // The media is initialised only once the mover knows path, type and NDMP login; the block
        // size follows it.
        want.insert(want.end(), {"InitRestoreMedia", "SetVolumeBlockSize 64"});
        // Comparing the full list also proves that without a host the NDMP call is left out
        // altogether, not made with empty strings.
        EXPECT_EQ(s->calls, want);
        EXPECT_EQ(s->ndmp, c.ndmp ? "filer/u/p" : "");
        EXPECT_FALSE(s->init.bWriteMode);
        // The argument of InitRestoreMedia arrives here, while job and media group are 0: the
        // restore runs without either.
        EXPECT_EQ(s->init.llArdmeshId, 42);
        EXPECT_EQ(s->init.llJobId, 0);
        EXPECT_EQ(s->init.iMediaGroupId, 0);
    }
}

TEST_F(DrReaderQuorTest, ATapeScanStopsAfterItsEndMarkerWithoutAskingTheMover) {
    struct Case {
        char const* name;
        int mediaType;
        int endMarker;
        int endAfter;   // the mover's end flag at this step, -1 never
        int calls;      // GetChunkInformation calls made
        int reachMover; // of them, those that reach the mover
        int endAt;      // the call that reports the end flag (1-based), 0 none
    };
    // For 5..7 on tape, three calls read markers 5, 6 and 7. The position is then 8, past the end,
    // so the fourth call reports the end itself and the mover sees 3 of 4. With an end marker of
    // -1 the range is open and the mover's flag on step 6 ends the scan. Disk passes all six calls
    // on and sees no end, although the position runs past 7.
    Case const cases[] = {
        {"range 5..7 on tape", kTape, 7, -1, 4, 3, 4},
        {"no end marker: the mover's end flag ends", kTape, -1, 6, 6, 6, 6},
        {"disk ignores the end marker", kDiskMediaType, 7, -1, 6, 6, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        QuorPeer dr;
        dr.SetMediaType(c.mediaType);
        auto s = dr.Scripted();
        s->endAfter = c.endAfter;
        s->endCode = 797;
        dr.SetStartFileMarker(5);
        dr.SetEndFileMarker(c.endMarker);
        ASSERT_EQ(dr.StartCatalogOperation(0), 0);
        EXPECT_EQ(s->calls, (std::vector<std::string>{"SetStartingFileMarker 5", "InitCatalog 0"}));
        // Drops the two start-up calls, so that the list below holds scan steps only.
        s->calls.clear();
        int endAt = 0;
        for (int i = 1; i <= c.calls; ++i) {
            DrReaderMetaData md;
            // Starts true, so a step that isn't the end must clear the flag itself.
            bool end = true;
            EXPECT_EQ(dr.GetChunkInformation(md, end), 0);
            // Keeps the first call that reported the end; later ones don't move it.
            if (end && endAt == 0) endAt = i;
        }
        EXPECT_EQ(endAt, c.endAt);
        EXPECT_EQ(s->calls, std::vector<std::string>(static_cast<size_t>(c.reachMover), "GetChunkInformation detect"));
        // The position advances by one for each call that reached the mover, including the one
        // that returned its end flag: 5 + 6 = 11. The call stopped by the range leaves it alone,
        // at 5 + 3 = 8.
        EXPECT_EQ(dr.GetCurrentFileMarker(), 5 + c.reachMover);
        // The caller tells the end of a virtual tape by the front end's code.
        if (c.endAfter != -1) {
            EXPECT_EQ(dr.getErrorCode(), 797);
        }
    }
    EXPECT_TRUE(Logged("Reached the last filemaker in the give range.. \n"));
}

TEST_F(DrReaderQuorTest, TheTypeProbeRunsOnTapeWithinTheRangeAndEndsAtOnceOnDisk) {
    struct Case {
        char const* name;
        int mediaType;
        std::vector<std::string> calls;
        std::vector<bool> ends;
    };
    // On tape both limits are included: markers 5 and 6 are probed and the third call ends without
    // the mover. On disk the first call already ends.
    Case const cases[] = {
        {"tape 5..6", kTape, {"GetMetaDataType 5", "GetMetaDataType 6"}, {false, false, true}},
        {"disk", kDiskMediaType, {}, {true, true, true}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        QuorPeer dr;
        dr.SetMediaType(c.mediaType);
        auto s = dr.Scripted();
        dr.SetStartFileMarker(5);
        dr.SetEndFileMarker(6);
        std::vector<bool> ends;
        for (int i = 0; i < 3; ++i) {
            int kind = 0;
            bool end = false;
            // Running out of range, or probing a disk, is an end and not an error, so the result
            // stays 0.
            EXPECT_EQ(dr.FindDataTypeAtCurrentPosition(kind, end), 0);
            ends.push_back(end);
        }
        EXPECT_EQ(s->calls, c.calls);
        EXPECT_EQ(ends, c.ends);
    }
    EXPECT_TRUE(Logged("The non-cataloged restore is supported only for tape media \n"));
}

TEST_F(DrReaderQuorTest, AChunkIsClosedBeforeTheNextOneAndAfterItsEndOrAFailedRead) {
    struct Case {
        char const* name;
        int result;
        bool end;
        std::vector<std::string> calls;
    };
    // The leading Close comes even though no chunk was opened before, so the mover must accept a
    // close with nothing open. The trailing one appears when the chunk ends or the read fails;
    // after an ordinary record the chunk stays open for the next read.
    Case const cases[] = {
        {"a record", 0, false, {"Close", "SetRestoreChunk", "Open", "ReadChunk"}},
        {"the end", 0, true, {"Close", "SetRestoreChunk", "Open", "ReadChunk", "Close"}},
        {"a failed read", -1, false, {"Close", "SetRestoreChunk", "Open", "ReadChunk", "Close"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        QuorPeer dr;
        auto s = dr.Scripted();
        s->readResult = c.result;
        s->readEnd = c.end;
        DrReaderMetaData md;
        ASSERT_EQ(dr.SetRestoreChunkInformation(md), 0);
        std::vector<char> buffer(kMaxTagRecordBytes);
        DMReadParams rp;
        _PIPE_LINE_TAG_HEADER hdr{};
        // Starts as the opposite of the expected flag, so the call has to write it.
        bool end = !c.end;
        EXPECT_EQ(dr.ReadDataFromChunk(buffer.data(), rp, end, hdr), c.result);
        // A failed read leaves the flag false. A caller looping on the flag alone would miss the
        // failure and must check the result too.
        EXPECT_EQ(end, c.end);
        EXPECT_EQ(s->calls, c.calls);
    }
}

// Before InitDrReader, and after a failed one, every operation that needs the mover fails,
// logged, and the range setters still work.
TEST_F(DrReaderQuorTest, WithoutAMoverEveryOperationThatNeedsOneFailsLogged) {
    QuorPeer dr;
    EXPECT_EQ(dr.InitRestoreMedia(1), -1);
    EXPECT_TRUE(Logged("The DataReader has not been allocated.. InitReader was not called \n"));
    // A type that isn't supported leaves the front end without a mover, the same state as before
    // the call.
    EXPECT_EQ(dr.InitDrReader(7), -1);
    // With the disk type the probe ends successfully without using the mover, so tape is the type
    // on which it needs one.
    dr.SetMediaType(kTape);
    DrReaderMetaData md;
    bool end = true;
    int kind = 9;
    std::vector<char> buffer(kMaxTagRecordBytes);
    DMReadParams rp;
    _PIPE_LINE_TAG_HEADER hdr{};
    EXPECT_EQ(dr.SetMetadataLoc(Home()), -1);
    EXPECT_EQ(dr.StartCatalogOperation(0), -1);
    EXPECT_EQ(dr.GetChunkInformation(md, end), -1);
    // The flag started true and is cleared on failure, so a missing mover can't pass for the end
    // of the volume.
    EXPECT_FALSE(end);
    EXPECT_EQ(dr.SetRestoreChunkInformation(md), -1);
    EXPECT_EQ(dr.ReadDataFromChunk(buffer.data(), rp, end, hdr), -1);
    EXPECT_EQ(dr.FindDataTypeAtCurrentPosition(kind, end), -1);
    // The failed scan and probe didn't advance the position.
    EXPECT_EQ(dr.GetCurrentFileMarker(), 0);
    // Each message carries the name of its own operation; InitRestoreMedia is not in the list
    // because its text, checked above, is worded differently.
    for (char const* op : {"SetMetadataLoc", "StartCatalogOperation", "GetChunkInformation", "SetRestoreChunkInformation",
                           "ReadDataFromChunk", "FindDataTypeAtCurrentPosition"})
        EXPECT_TRUE(Logged(std::string("The DataReader has not been allocated.. ") + op + " failed")) << op;
    // The range lives in the front end, so the new start is visible at once without a mover.
    dr.SetStartFileMarker(4);
    EXPECT_EQ(dr.GetCurrentFileMarker(), 4);
}

}  // namespace
