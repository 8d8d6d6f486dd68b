// GoneFiles: a known file is gone for good only after enough listings in a row without it, over
// the time floor, and only while its last name does not name it; seen again, it starts over.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "gone_files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qv::Instant;
using qv::audit::FileIdentity;
using qv::audit::ListedFile;
using qv::collector::GoneFiles;
using qv::collector::GoneFileSettings;

FileIdentity identity_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return FileIdentity{st.st_dev, st.st_ino, st.st_size, 0};
}

Instant at(double seconds) { return Instant{static_cast<std::int64_t>(seconds * 1e6)}; }

class GoneFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(dir() / "a.xml") << "a";
        a_ = identity_of(dir() / "a.xml");
    }
    const fs::path& dir() const { return tmp_.path(); }
    // One listing at `t` seconds: `listed` the files found; the known file is a.xml.
    std::size_t observe(double t, const std::vector<ListedFile>& listed, const GoneFileSettings& settings) {
        return files_.observe("s", listed, {a_}, at(t), settings).size();
    }
    std::vector<ListedFile> listing() const { return {ListedFile{(dir() / "a.xml").string(), a_}}; }

    qv::test::TempDir tmp_{"qv-gone-files"};
    FileIdentity a_;
    GoneFiles files_;
};

TEST_F(GoneFilesTest, ADeletedFileIsGoneAfterTheListingsAndTheTime) {
    const GoneFileSettings settings{60, 3};
    ASSERT_EQ(observe(0, listing(), settings), 0u);
    fs::remove(dir() / "a.xml");
    EXPECT_EQ(observe(10, {}, settings), 0u);
    EXPECT_EQ(observe(20, {}, settings), 0u);
    EXPECT_EQ(observe(30, {}, settings), 0u) << "three listings, but 20 s of the 60";
    EXPECT_EQ(observe(69, {}, settings), 0u);
    EXPECT_EQ(observe(70, {}, settings), 1u);
}

TEST_F(GoneFilesTest, AFileBackBeforeThatStartsOver) {
    const GoneFileSettings settings{0, 3};
    ASSERT_EQ(observe(0, listing(), settings), 0u);
    fs::rename(dir() / "a.xml", dir() / "aside");
    EXPECT_EQ(observe(1, {}, settings), 0u);
    EXPECT_EQ(observe(2, {}, settings), 0u);
    fs::rename(dir() / "aside", dir() / "a.xml");
    EXPECT_EQ(observe(3, listing(), settings), 0u);
    fs::rename(dir() / "a.xml", dir() / "aside");
    EXPECT_EQ(observe(4, {}, settings), 0u);
    EXPECT_EQ(observe(5, {}, settings), 0u);
    EXPECT_EQ(observe(6, {}, settings), 1u);
}

TEST_F(GoneFilesTest, ANameThatStillNamesTheFileIsNotMissingWhateverTheListingSays) {
    const GoneFileSettings settings{0, 1};
    ASSERT_EQ(observe(0, listing(), settings), 0u);
    // A listing that skips a file still there (as NFS can): not missing.
    for (int t = 1; t < 5; ++t) EXPECT_EQ(observe(t, {}, settings), 0u);
    // Its name now names another file: the file it was is gone.
    std::ofstream(dir() / "other") << "b";  // made first, so it cannot take a.xml's inode
    fs::rename(dir() / "other", dir() / "a.xml");
    ASSERT_NE(identity_of(dir() / "a.xml").inode, a_.inode);
    EXPECT_EQ(observe(6, {}, settings), 1u);
}

}  // namespace
