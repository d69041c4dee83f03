// CYjDirectory: folder listings and walks of the platform base.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/YjFile.h"
#include "tests/support/ZqTestEnv.h"

namespace {

// Builds the tree the tests share: files and nested folders under root, and a link in root to a
// folder beside it. The file z lies only in that outside folder, so a walk of root can meet it
// only by following the link.
class DirectoryTest : public ZqTestEnv {
protected:
    void SetUp() override {
        ZqTestEnv::SetUp();
        root = PathIn("root");
        std::filesystem::create_directories(root + "/b_dir/deeper");
        std::filesystem::create_directories(PathIn("outside"));
        // The files are made out of name order, so a sorted listing cannot come from creation
        // order alone. Each stream is a temporary that closes at the end of its statement, so its
        // one byte is written before a test asks for sizes.
        std::ofstream(root + "/c.txt") << "c";
        std::ofstream(root + "/a.dat") << "a";
        std::ofstream(root + "/b_dir/x") << "x";
        std::ofstream(root + "/b_dir/deeper/y") << "y";
        std::ofstream(PathIn("outside/z")) << "z";
        std::filesystem::create_directory_symlink(PathIn("outside"), root + "/d_link");
    }
    std::string root;
};

struct Seen {
    std::vector<std::string> entries;
};

// Callback for Walk: the context must point to a Seen, as the cast is unchecked. A folder's path
// gets a trailing slash, so the expected lists also tell how each entry was reported.
CYjError Record(char const* folder, char const* name, bool isFolder, void* context) {
    static_cast<Seen*>(context)->entries.push_back(CYjPath::Append(folder, name) + (isFolder ? "/" : ""));
    return CYjError::Success();
}

TEST_F(DirectoryTest, ListingIsInNameOrderFilteredAndTellsRegularFiles) {
    CYjDirectory listing;
    ASSERT_FALSE(listing.Open(root.c_str(), "*").IsError());
    std::vector<std::string> names;
    std::vector<bool> regular;
    CYjDirEntry e;
    bool end = false;
    // The end flag is tested after the call, so the call that reports the end adds no name. An
    // error also leaves the loop and then shows as a list that is too short.
    while (!listing.Next(&e, &end).IsError() && !end) {
        names.push_back(e.name);
        regular.push_back(e.isRegularFile);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a.dat", "b_dir", "c.txt", "d_link"}));
    // The link is not a regular file either, though it is no plain folder.
    EXPECT_EQ(regular, (std::vector<bool>{true, false, true, false}));

    // Opening the same object again starts a new listing with the new pattern.
    ASSERT_FALSE(listing.Open(root.c_str(), "*.txt").IsError());
    ASSERT_FALSE(listing.Next(&e, &end).IsError());
    EXPECT_EQ(e.name, "c.txt");
    ASSERT_FALSE(listing.Next(&e, &end).IsError());
    EXPECT_TRUE(end);
    EXPECT_TRUE(listing.Open(PathIn("missing").c_str(), "*").IsError());

    bool isFolder = false;
    // IsDirectory looks through the link to its target, unlike the entry record below, which gives
    // the link a kind of its own.
    EXPECT_FALSE(CYjPath::IsDirectory((root + "/d_link").c_str(), &isFolder).IsError());
    EXPECT_TRUE(isFolder);
    EXPECT_TRUE(CYjPath::IsDirectory(PathIn("missing").c_str(), &isFolder).IsError());

    // The platform's entry record: name, kind and size, then the end.
    ASSERT_FALSE(listing.Open(root.c_str(), "*").IsError());
    std::vector<std::string> seen;
    SYjDirEntry entry;
    for (;;) {
        ASSERT_FALSE(listing.GetEntry(&entry, &end).IsError());
        if (end) break;
        // The size is added for files only, since what a folder or link reports depends on the
        // file system. "a.dat:0:1" is kind 0 with one byte.
        seen.push_back(std::string(entry.m_Name.c_str()) + ":" + std::to_string(entry.m_Kind) +
                       (entry.m_Kind == SYjDirEntry::eFile ? ":" + std::to_string(entry.m_Size) : ""));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a.dat:0:1", "b_dir:1", "c.txt:0:1", "d_link:2"}));
    EXPECT_EQ(std::string(entry.m_Name.c_str()), "d_link");  // the end leaves the entry alone
}

TEST_F(DirectoryTest, ExistsTellsMissingFromUnknownAndParentIsTheHoldingFolder) {
    struct Case {
        std::string path;
        bool exists;
    } const cases[] = {
        {root + "/c.txt", true},
        {root + "/b_dir", true},
        {root + "/d_link", true},
        {root + "/none", false},
        {root + "/c.txt/under_a_file", false},
    };
    for (auto const& c : cases) {
        // Starts as the opposite of the expected answer, so a call that left it unset would fail.
        // The path below c.txt counts as missing without an error, although a file stands where a
        // folder would have to be.
        bool exists = !c.exists;
        EXPECT_FALSE(CYjPath::Exists(c.path.c_str(), exists).IsError()) << c.path;
        EXPECT_EQ(exists, c.exists) << c.path;
    }
    bool exists = true;
    EXPECT_TRUE(CYjPath::Exists(nullptr, exists).IsError());
    // The failing call must also set the answer to false; it was true before.
    EXPECT_FALSE(exists);

    struct Parent {
        char const* path;
        char const* parent;
    } const parents[] = {
        {"/a/b", "/a"}, {"/a/b/", "/a"}, {"/a//b", "/a"}, {"/a", "/"}, {"/", "/"}, {"b", "."}, {"a/b", "a"},
    };
    // Trailing and doubled slashes do not count as levels, the root is its own parent, and a bare
    // name lies in ".".
    for (auto const& p : parents) EXPECT_EQ(CYjPath::GetParent(p.path), p.parent) << p.path;
}

TEST_F(DirectoryTest, WalkHonoursDepthAndNeverFollowsLinks) {
    Seen all;
    // A depth of -1 sets no limit. Each folder comes before its contents, and d_link appears
    // without a slash and with nothing beneath it.
    ASSERT_FALSE(CYjDirectory::Walk(root.c_str(), -1, &all, Record).IsError());
    EXPECT_EQ(all.entries, (std::vector<std::string>{root + "/a.dat", root + "/b_dir/", root + "/b_dir/deeper/",
                                                     root + "/b_dir/deeper/y", root + "/b_dir/x", root + "/c.txt",
                                                     root + "/d_link"}));
    Seen one;
    ASSERT_FALSE(CYjDirectory::Walk(root.c_str(), 1, &one, Record).IsError());
    // Depth 1 stops at root's own entries: a.dat, b_dir, c.txt and d_link.
    EXPECT_EQ(one.entries.size(), 4u);
    struct stat st{};
    // LStat describes the link itself; a stat that followed it would report a folder.
    EXPECT_FALSE(CYjFile::LStat((root + "/d_link").c_str(), &st).IsError());
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

}  // namespace
