// The file stand-ins' denied paths: every call at or below a denied folder fails with EACCES, whoever runs it, until the path is allowed again.
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <string>

#include "platform/base/YjFile.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/FileInterface.h"
#include "tests/support/ZqTestEnv.h"

namespace {

namespace fsctl = zqcontrol::fs;

// The family is compared as well as the number, because a number only has meaning within its
// family.
bool IsEacces(CYjError const& e) {
    return e.IsError() && FXErrorUtil::Family(e) == FXErrorUtil::kFamilyErrNo && FXErrorUtil::Number(e) == EACCES;
}

class PathDenyTest : public ZqTestEnv {
protected:
    void SetUp() override {
        ZqTestEnv::SetUp();
        params.iType = 0;
        params.Host.sPath = Home();
        // The same params later create the file interface in Reach, which is why they are a member
        // and not a local of SetUp.
        fs.reset(CFSInterface::GetFSInterfaceInstance(&params));
        ASSERT_NE(fs, nullptr);
        ASSERT_EQ(::mkdir(PathIn("mp").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(PathIn("mp/chunk").c_str(), 0755), 0);
        // "chunky" begins with "chunk", so a denial matched by bare string prefix, without regard
        // to the path separator, would wrongly cover it.
        ASSERT_EQ(::mkdir(PathIn("mp/chunky").c_str(), 0755), 0);
        std::ofstream(PathIn("mp/chunk/f"), std::ios::binary) << "x";
    }

    // Each way of reaching the path: 0 when it was reached, EACCES when refused, -1 otherwise.
    int Reach(std::string const& path) {
        int results[3];
        bool exists = false;
        // Cleared first so that an EACCES found in errno below was set by PathExists and is not
        // left over from an earlier refused call.
        errno = 0;
        CYjError e = fs->PathExists(path.c_str(), &exists);
        // PathExists has to report the refusal twice, in its returned error and in errno; with
        // only one of them the result is -1. A path that is merely absent also gives -1.
        results[0] = IsEacces(e) && errno == EACCES ? EACCES : (!e.IsError() && exists ? 0 : -1);
        bool yjExists = false;
        e = CYjPath::Exists(path.c_str(), yjExists);
        results[1] = IsEacces(e) ? EACCES : (!e.IsError() && yjExists ? 0 : -1);
        std::unique_ptr<CFileInterface> file(CFileInterface::GetFileInterfaceInstance(&params));
        // Files are told from folders by the last letter alone. That works for the names used here
        // ("mp", "chunk", "chunky", "f"), but a new folder whose name ends in "f" would be opened
        // as a file.
        bool const isFile = path.back() == 'f';
        e = isFile ? file->Open(path.c_str(), CFileInterface::kOpenReadOnly, 0, 0) : CYjError::Success();
        results[2] = IsEacces(e) ? EACCES : (!e.IsError() ? 0 : -1);
        // A folder is not opened, so its third slot copies the first and the comparison below only
        // weighs the two existence checks.
        if (!isFile) results[2] = results[0];
        EXPECT_TRUE(results[0] == results[1] && results[1] == results[2]) << path;
        return results[0];
    }

    CFSInitParams params;
    std::unique_ptr<CFSInterface> fs;
};

TEST_F(PathDenyTest, DeniedFolderRefusesItselfAndWhatIsBelowOnly) {
    // Denied with a trailing slash and allowed further down without one: both spellings must name
    // the same folder.
    fsctl::DenyPath(PathIn("mp/chunk") + "/");
    EXPECT_EQ(Reach(PathIn("mp/chunk")), EACCES);
    EXPECT_EQ(Reach(PathIn("mp/chunk/f")), EACCES);
    EXPECT_EQ(Reach(PathIn("mp/chunky")), 0) << "a sibling sharing the name's start";
    EXPECT_EQ(Reach(PathIn("mp")), 0) << "the parent";

    fsctl::AllowPath(PathIn("mp/chunk"));
    EXPECT_EQ(Reach(PathIn("mp/chunk/f")), 0);

    // Only the parent is denied this time, so the refusal of "chunky" has to come from the folder
    // above it.
    fsctl::DenyPath(PathIn("mp"));
    EXPECT_EQ(Reach(PathIn("mp/chunky")), EACCES);
    zqcontrol::ResetAll();
    EXPECT_EQ(Reach(PathIn("mp/chunky")), 0) << "a reset lifts every denial";
}

}  // namespace
