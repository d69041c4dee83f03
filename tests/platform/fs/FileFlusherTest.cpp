// FileFlusher: flushed bytes survive a power cut, flush errors, held flushes on the test clock, cancel and release.
#include <cerrno>
#include <fstream>
#include <memory>
#include <string>

#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/fs/FileFlusher.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/FileInterface.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ZqTestEnv.h"

namespace {

namespace fsctl = zqcontrol::fs;

using zqtest::FileText;

// Runs the shared flusher over real files in the test home: a test writes a file, hands it over in
// a request, and reads the outcome from that request once Wait or Cancel has ended it. The fixture
// holds one reference to the flusher for the length of each test, so a further Get shares the same
// object and the flusher ends only when the last holder releases it. Requests point at the test's
// own file objects, which therefore have to outlive them. Tests about timing stop the clock first,
// then submit, then move the clock by hand.
class FileFlusherTest : public ZqTestEnv {
protected:
    void SetUp() override {
        ZqTestEnv::SetUp();
        m_pFlusher = CFileFlusher::Get(nullptr);
        ASSERT_NE(m_pFlusher, nullptr);
    }
    void TearDown() override {
        // After TheLastReleaseCancelsWhatIsQueued this passes null, because that test gave back
        // the fixture's reference itself and cleared the pointer. Without the clearing, the same
        // reference would be released twice.
        CFileFlusher::Release(m_pFlusher);
        ZqTestEnv::TearDown();
    }
    // A file in the platform home holding the text, not yet flushed.
    std::unique_ptr<CFileInterface> Written(std::string const& name, std::string const& text) {
        CFSInitParams params;
        std::unique_ptr<CFileInterface> f(CFileInterface::GetFileInterfaceInstance(params));
        // EXPECT rather than ASSERT: a fatal assertion needs a void function, and this one returns
        // the file. After a failure the helper still goes on and returns the object.
        EXPECT_FALSE(f->Open(PathIn(name).c_str(), CFileInterface::kOpenSetCreateReadWrite, 0600).IsError());
        uint32_t n = 0;
        EXPECT_FALSE(f->Write(text.data(), static_cast<uint32_t>(text.size()), &n).IsError());
        return f;
    }
    // Hands the file to the flusher under the request.
    void Submit(CFileFlusher::SRequest& r, CFileInterface* f) {
        // The request gets a bare pointer while the caller's unique_ptr stays the owner, so the
        // file must be kept alive until the request has ended.
        r.pFile = f;
        r.sFileName = f->GetPath();
        m_pFlusher->Submit(&r);
    }
    // Each flush waits a second of the test clock, which moves only when told.
    static void HoldFlushes() {
        zqcontrol::Clock::SetManual();
        zqcontrol::Knobs::Set(fsctl::kFlusherDelayMs, 1000);
    }
    CFileFlusher* m_pFlusher = nullptr;
};

TEST_F(FileFlusherTest, FlushedBytesSurviveAPowerCut) {
    // Tracking starts before either file is written, so both writes fall under it.
    zqcontrol::fs::PowerLoss::Track(Home());
    auto flushed = Written("a", "kept");
    auto unflushed = Written("b", "lost");
    std::unique_ptr<CFSInterface> fs(CFSInterface::GetFSInterfaceInstance(CFSInitParams{}));
    // Flushes the folder after both names exist, so that the outcome turns on the file data alone:
    // the two files differ only in that one goes through the flusher.
    ASSERT_FALSE(fs->FlushDirectory(Home().c_str()).IsError());
    CFileFlusher::SRequest r;
    Submit(r, flushed.get());
    ASSERT_EQ(m_pFlusher->Wait(&r, ZqTime::kInfinite), 0);
    EXPECT_FALSE(r.error.IsError()) << r.error.AsString();
    EXPECT_EQ(zqcontrol::Recorder::Count(fsctl::kOpFlusherFlush), 1u);
    zqcontrol::fs::PowerLoss::Cut();
    EXPECT_EQ(FileText(PathIn("a")), "kept");
    EXPECT_EQ(FileText(PathIn("b")), "");
}

TEST_F(FileFlusherTest, AFlushErrorIsTheRequestsOutcome) {
    auto f = Written("a", "x");
    zqcontrol::Faults::FailNth(fsctl::kOpFlush, 1, 0, EIO);
    CFileFlusher::SRequest r;
    Submit(r, f.get());
    // Wait returns 0 although the flush failed. Its result says only that the request has ended;
    // how it ended is in r.error.
    ASSERT_EQ(m_pFlusher->Wait(&r, ZqTime::kInfinite), 0);
    EXPECT_TRUE(r.error.IsError());
    // A request submitted again starts clean.
    m_pFlusher->Submit(&r);
    // The fault was set for the first flush alone, so this one goes through, and the EIO kept in
    // the request from the first round must be gone.
    ASSERT_EQ(m_pFlusher->Wait(&r, ZqTime::kInfinite), 0);
    EXPECT_FALSE(r.error.IsError()) << r.error.AsString();
}

TEST_F(FileFlusherTest, HeldFlushEndsWhenTheTestClockSaysSo) {
    HoldFlushes();
    auto f = Written("a", "x");
    CFileFlusher::SRequest r;
    Submit(r, f.get());
    // A timeout of 0 makes Wait a poll: 1 means the request is still pending, 0 that it has ended.
    EXPECT_EQ(m_pFlusher->Wait(&r, 0), 1);
    zqcontrol::Clock::Advance(999);
    EXPECT_EQ(m_pFlusher->Wait(&r, 0), 1);
    EXPECT_EQ(zqcontrol::Recorder::Count(fsctl::kOpFlusherFlush), 0u);
    // 999 + 1 reaches the 1000 ms delay exactly. The Wait after it is unbounded, so the test
    // doesn't depend on how soon the flush follows the clock.
    zqcontrol::Clock::Advance(1);
    ASSERT_EQ(m_pFlusher->Wait(&r, ZqTime::kInfinite), 0);
    EXPECT_FALSE(r.error.IsError()) << r.error.AsString();
    EXPECT_EQ(zqcontrol::Recorder::Count(fsctl::kOpFlusherFlush), 1u);
}

TEST_F(FileFlusherTest, CancelLeavesNoFlushBehind) {
    HoldFlushes();
    auto f1 = Written("a", "x");
    auto f2 = Written("b", "y");
    CFileFlusher::SRequest held, queued;
    Submit(held, f1.get());
    Submit(queued, f2.get());
    // Whichever the worker holds and whichever still waits, both end at their cancel.
    m_pFlusher->Cancel(&queued);
    m_pFlusher->Cancel(&held);
    for (auto* r : {&held, &queued}) {
        // Polling with 0 is enough here: both requests must already have ended when their Cancel
        // returned, with the clock never moved.
        EXPECT_EQ(m_pFlusher->Wait(r, 0), 0);
        EXPECT_TRUE(FXErrorUtil::IsErrNo(r->error, ECANCELED)) << r->error.AsString();
    }
    // 5000 ms is well past both delays, even one after the other (2 x 1000), so a flush left
    // behind would have come due and would raise the count checked below.
    zqcontrol::Clock::Advance(5000);
    // Nothing of theirs is flushed later: the next request is the only flush.
    CFileFlusher::SRequest next;
    Submit(next, f1.get());
    zqcontrol::Clock::Advance(1000);
    ASSERT_EQ(m_pFlusher->Wait(&next, ZqTime::kInfinite), 0);
    EXPECT_EQ(zqcontrol::Recorder::Count(fsctl::kOpFlusherFlush), 1u);
    // Cancelling a finished request changes nothing.
    m_pFlusher->Cancel(&next);
    EXPECT_FALSE(next.error.IsError());
}

TEST_F(FileFlusherTest, OneSharedFlusherUntilTheLastRelease) {
    CFileFlusher* second = CFileFlusher::Get(nullptr);
    EXPECT_EQ(second, m_pFlusher);
    CFileFlusher::Release(second);
    // Still running for the first holder.
    auto f = Written("a", "x");
    CFileFlusher::SRequest r;
    Submit(r, f.get());
    EXPECT_EQ(m_pFlusher->Wait(&r, ZqTime::kInfinite), 0);

    // The plan counts calls from the moment it is set, so the two earlier Gets don't matter and
    // the very next one fails, even though the flusher is already running.
    zqcontrol::Faults::FailNth(fsctl::kOpFlusherGet, 1, 0, ENOMEM);
    EXPECT_EQ(CFileFlusher::Get(nullptr), nullptr);
}

TEST_F(FileFlusherTest, TheLastReleaseCancelsWhatIsQueued) {
    HoldFlushes();
    auto f = Written("a", "x");
    CFileFlusher::SRequest r;
    Submit(r, f.get());
    CFileFlusher::Release(m_pFlusher);
    m_pFlusher = nullptr;
    // The error is read without a Wait, since there is no flusher left to ask: Release must have
    // written the outcome into the request before it returned.
    EXPECT_TRUE(FXErrorUtil::IsErrNo(r.error, ECANCELED));
    EXPECT_EQ(zqcontrol::Recorder::Count(fsctl::kOpFlusherFlush), 0u);
}

}  // namespace
