// cargohostFSWorm and VolumeDirectorySize: WORM retention of chunk files and the size of a
// volume folder.
#include <sys/stat.h>

#include "MediaFileSystem/VolumeDirectorySize.h"
#include "platform/base/YjFile.h"
#include "platform/fs/FSInterface.h"
#include "tests/MediaFileSystem/DiskFixture.h"

namespace {

// The shift is done in 64 bits because 2147483648 does not fit a signed 32-bit int.
constexpr int64_t k2To31 = int64_t{1} << 31;

// Adds setters for inherited state that the tests must control. SetMediaPath has to come before
// the volume size calls, which take no path of their own.
class WormFs : public ScriptedMedium {
public:
    using ScriptedMedium::ScriptedMedium;
    void SetSmartLock(bool on) { m_bSmartLockRetention = on; }
    void SetMediaPath(std::string const& p) { SetPath(p.c_str()); }
};

// Uses lstat, so a symbolic link is reported as itself and not as its target; the S_ISLNK check
// below depends on that. If the call fails, the expectation is recorded and a zeroed struct comes
// back.
struct stat StatOf(std::string const& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

}  // namespace

// Without smart lock, a time of 2^31 or more has 2^31 taken off and is then limited to cap.
// 1700000000 plus 10000 days is 2564000000, which folds to 416516352. With 30000 days the sum is
// 4292000000, which folds to 2144516352, still above cap, so cap is returned. With smart lock the
// plain sum stays as it is.
TEST(RetentionTimeTest, FoldBelowTwoToThe31AndCapUnlessSmartLock) {
    int64_t const cap = media_fsTapeCat::kRetentionFoldedMax;
    struct Case {
        int64_t ctime, days;
        bool smartLock;
        int64_t expected;
        bool capped;
    } const cases[] = {
        {1000000000, 365, false, 1000000000 + 365 * 86400, false},
        {k2To31 - 1, 0, false, k2To31 - 1, false},
        {k2To31, 0, false, 0, false},
        {k2To31 + cap, 0, false, cap, false},
        {k2To31 + cap + 1, 0, false, cap, true},
        {1700000000, 30000, false, cap, true},  // 30000 days overflow 32 bits
        {1700000000, 10000, false, int64_t{1700000000} + 864000000 - k2To31, false},
        {k2To31 + cap + 1, 0, true, k2To31 + cap + 1, false},
        {1700000000, 2000000000, true, 1700000000 + int64_t{2000000000} * 86400, false},
    };
    for (auto const& c : cases) {
        // Starts as the opposite of the expected value, so the function has to write the flag in
        // both outcomes to pass.
        bool capped = !c.capped;
        EXPECT_EQ(media_fsTapeCat::RetentionTime(c.ctime, c.days, c.smartLock, &capped), c.expected)
            << c.ctime << " " << c.days;
        EXPECT_EQ(capped, c.capped) << c.ctime << " " << c.days;
    }
}

TEST_F(MediaFsTest, MarkingAFolderTouchesItsRegularFilesOnly) {
    std::string const chunk = PathIn("CHUNK_1");
    std::filesystem::create_directories(chunk + "/sub");
    for (char const* f : {"a", "b", "c", "sub/inner"}) std::ofstream(chunk + "/" + f) << f;
    std::ofstream(PathIn("outside")) << "o";
    // The target lies outside the chunk folder: a chmod that followed the link would change it,
    // and the check on "outside" below would show that.
    std::filesystem::create_symlink(PathIn("outside"), chunk + "/link");

    WormFs fs(&ctx);
    EXPECT_EQ(fs.markMagneticPathReadOnly(chunk.c_str()), 0);  // WORM off: nothing happens
    EXPECT_NE(StatOf(chunk + "/a").st_mode & 0200, 0u);

    fs.SetChunkAsReadOnly(365);
    EXPECT_EQ(fs.markMagneticPathReadOnly(chunk.c_str()), 0);
    // The mask 07777 takes in the special bits too, so the mode must be exactly 0444 and not
    // merely lack write permission.
    for (char const* f : {"a", "b", "c"}) EXPECT_EQ(StatOf(chunk + "/" + f).st_mode & 07777, 0444u) << f;
    EXPECT_NE(StatOf(chunk).st_mode & 0200, 0u);
    EXPECT_NE(StatOf(chunk + "/sub").st_mode & 0200, 0u);
    EXPECT_NE(StatOf(chunk + "/sub/inner").st_mode & 0200, 0u);
    EXPECT_NE(StatOf(PathIn("outside")).st_mode & 0200, 0u);
    EXPECT_TRUE(S_ISLNK(StatOf(chunk + "/link").st_mode));
}

TEST_F(MediaFsTest, AlreadyReadOnlyFileKeepsItsTimesAndAFailureStopsTheFolder) {
    WormFs fs(&ctx);
    fs.SetChunkAsReadOnly(365);
    std::string const ro = PathIn("ro");
    std::ofstream(ro) << "x";
    ::chmod(ro.c_str(), 0444);
    struct stat const before = StatOf(ro);
    EXPECT_EQ(fs.markFileReadOnly(ro.c_str()), 0);
    // A fresh marking would set the times again, so an unchanged access time shows that the file
    // was left alone.
    EXPECT_EQ(StatOf(ro).st_atime, before.st_atime);

    std::string const chunk = PathIn("CHUNK_2");
    std::filesystem::create_directories(chunk);
    for (char const* f : {"a", "b", "c"}) std::ofstream(chunk + "/" + f) << f;
    // The second set-times call is the one for "b". The checks below rely on files being visited
    // in name order and on times being set before the mode: "a" is finished, "b" fails while still
    // writable, "c" is not reached.
    zqcontrol::Faults::FailNth(zqcontrol::base::kOpCYjFileSetTimes, 2, FXErrorUtil::kFamilyErrNo, EIO);
    EXPECT_EQ(fs.markMagneticPathReadOnly(chunk.c_str()), -1);
    EXPECT_EQ(fs.MediaFSGetLastError(), 979);
    EXPECT_EQ(StatOf(chunk + "/a").st_mode & 07777, 0444u);
    EXPECT_NE(StatOf(chunk + "/b").st_mode & 0200, 0u);
    EXPECT_NE(StatOf(chunk + "/c").st_mode & 0200, 0u);

    EXPECT_EQ(fs.markMagneticPathReadOnly(PathIn("missing").c_str()), -1);
    // A missing folder gives 993, distinct from the 979 of a file that could not be marked.
    EXPECT_EQ(fs.MediaFSGetLastError(), 993);
}

TEST_F(MediaFsTest, VolumeSizeSumsNestedFilesAndAFailedWalkLeavesMinusOne) {
    std::string const vol = PathIn("V_1");
    std::filesystem::create_directories(vol + "/x/y");
    std::ofstream(vol + "/a") << std::string(10, 'a');
    std::ofstream(vol + "/x/b") << std::string(20, 'b');
    std::ofstream(vol + "/x/y/c") << std::string(30, 'c');
    WormFs fs(&ctx);
    fs.SetMediaPath(vol);
    // Before the first walk the size is -1, which keeps "not known" apart from an empty volume.
    EXPECT_EQ(fs.GetMagneticVolumeSize(), -1);
    EXPECT_EQ(fs.PopulateMagneticVolumeSize(), 0);
    EXPECT_EQ(fs.GetMagneticVolumeSize(), 60);

    // Fails in the middle of the walk. The 60 from the earlier walk must not survive, nor may a
    // partial sum be stored.
    zqcontrol::Faults::FailNth(zqcontrol::base::kOpCYjFileStat, 2, FXErrorUtil::kFamilyErrNo, EACCES);
    EXPECT_EQ(fs.PopulateMagneticVolumeSize(), -1);
    EXPECT_EQ(fs.GetMagneticVolumeSize(), -1);
    EXPECT_EQ(fs.MediaFSGetLastError(), 996);
}

TEST_F(MediaFsTest, DirectorySizeCountsAllocatedBytesOfSparseFiles) {
    std::string const vol = PathIn("V_2");
    std::filesystem::create_directories(vol + "/CHUNK_1");
    std::string const sparse = vol + "/CHUNK_1/SFILE";
    {
        // The inner scope closes the stream, so the 4 MiB are written out before resize_file
        // extends the length to 10 MiB.
        std::ofstream out(sparse, std::ios::binary);
        out << std::string(4 << 20, 's');
    }
    std::filesystem::resize_file(sparse, 10 << 20);
    std::string const hole = vol + "/hole";
    std::ofstream(hole).close();
    std::filesystem::resize_file(hole, 3 << 20);
    std::ofstream(vol + "/plain") << std::string(100, 'p');

    CFSInitParams params;
    std::unique_ptr<CFSInterface> fs(CFSInterface::GetFSInterfaceInstance(params));
    long long size = -5;
    ASSERT_FALSE(GetSizeOfVolumeDirectory(fs.get(), vol.c_str(), &size).IsError());
    struct stat const s = StatOf(sparse);
    // Repeats the counting rule: st_blocks is in units of 512 bytes, and the allocation counts
    // when it is above zero and below the length. For "plain", an allocation of 4096 bytes would
    // exceed its 100, so the length counts.
    long long const sparseBytes = s.st_blocks > 0 && s.st_blocks * 512 < s.st_size ? s.st_blocks * 512 : s.st_size;
    // Makes sure the file system really kept the hole; otherwise the sum below would not exercise
    // the sparse case.
    EXPECT_LT(sparseBytes, 10 << 20);
    // A file without allocated blocks counts its whole length.
    EXPECT_EQ(size, sparseBytes + (3 << 20) + 100);

    zqcontrol::Faults::FailNth(zqcontrol::fs::kOpGetAttributes, 2, FXErrorUtil::kFamilyErrNo, EIO);
    CYjError e = GetSizeOfVolumeDirectory(fs.get(), vol.c_str(), &size);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(e, EIO));
    EXPECT_GT(size, 0);  // what was counted before the failure
    // A null interface is an error as well, but size is reset to 0 and the partial sum of the call
    // before is gone.
    EXPECT_TRUE(GetSizeOfVolumeDirectory(nullptr, vol.c_str(), &size).IsError());
    EXPECT_EQ(size, 0);
}
