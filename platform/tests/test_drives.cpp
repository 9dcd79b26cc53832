/*
 * DriveMap is one shared map from drive letters to directories that turns drive-letter paths into
 * POSIX paths, and the fixture clears it before and after each test so mappings never carry over.
 * The tests cover resolving, loading mappings from an INI [drives] section, disk space and
 * directory creation through drive paths, and the temp path taken from TMPDIR.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/Drives.h"
#include "testsupport/TempDir.h"

using namespace platform;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

class DrivesTest : public ::testing::Test {
protected:
    void SetUp() override { DriveMap::instance().clear(); }
    void TearDown() override { DriveMap::instance().clear(); }
    TempDir dir;
};

}  // namespace

TEST_F(DrivesTest, ResolveTable) {
    auto& map = DriveMap::instance();
    // Letters are case-insensitive and reported in upper case.
    map.set('C', "/srv/qlix/c");
    map.set('d', "/data/d/");       // trailing slash dropped
    // Mapping a letter to "/" must give "/etc", not "//etc".
    map.set('R', "/");
    map.set('1', "/never");         // not a letter: ignored
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"c:\\screenmsg.dat", "/srv/qlix/c/screenmsg.dat"},
        {"C:/qlix_video/vcfg.ini", "/srv/qlix/c/qlix_video/vcfg.ini"},
        {"C:", "/srv/qlix/c"},
        {"C:\\", "/srv/qlix/c"},
        {"d:\\x\\y.avi", "/data/d/x/y.avi"},
        {"D:\\\\double", "/data/d/double"},
        {"r:\\etc", "/etc"},
        {"E:\\unmapped.txt", ""},
        {"/tmp/a\\b", "/tmp/a/b"},
        {"relative\\file", "relative/file"},
        {"", ""},
        {"1:\\x", "1:/x"},  // not a drive letter: used as it is
    };
    // Backslashes become slashes, repeated separators collapse, "C:" and "C:\" both give the
    // directory itself, and an unmapped letter gives an empty string.
    for (const auto& c : cases) EXPECT_EQ(map.resolve(c.in), c.out) << c.in;
    EXPECT_EQ(ResolvePath("c:\\x"), "/srv/qlix/c/x");
    // Sorted, upper case, without the ignored '1'.
    EXPECT_EQ(map.letters(), (std::vector<char>{'C', 'D', 'R'}));
    map.set('c', "");  // removes the mapping
    EXPECT_EQ(map.resolve("c:\\x"), "");
    EXPECT_EQ(map.directoryOf('c'), "");
}

TEST_F(DrivesTest, LoadFromIniAndFixedDrives) {
    ASSERT_TRUE(std::filesystem::create_directories(dir.file("c")));
    ASSERT_TRUE(std::filesystem::create_directories(dir.file("z")));
    const std::string ini = dir.file("ocxsetting.ini");
    // Only [drives] counts; spaces around "=" are trimmed, "E:" is accepted as a key, and
    // two-letter, digit and empty entries are skipped, so 3 mappings load.
    writeFile(ini, "[resource]\r\nC=/wrong\r\n[drives]\r\n"
                   "z = " + dir.file("z") + "\r\n"
                   "C=" + dir.file("c") + "\r\n"
                   "E:=" + dir.file("missing") + "\r\n"
                   "CC=/bad\r\n9=/bad\r\nF=\r\n");
    auto& map = DriveMap::instance();
    EXPECT_EQ(map.loadFromIni(ini), 3);
    EXPECT_EQ(map.letters(), (std::vector<char>{'C', 'E', 'Z'}));
    EXPECT_EQ(map.directoryOf('c'), dir.file("c"));
    // E points at a missing directory, so only C and Z are fixed drives.
    EXPECT_EQ(map.fixedDrives(), (std::vector<char>{'C', 'Z'}));
    EXPECT_EQ(map.systemDrive(), 'C');
    // A missing file loads nothing and returns 0.
    EXPECT_EQ(map.loadFromIni(dir.file("absent.ini")), 0);

    writeFile(dir.file("c") + "/screenmsg.dat", "");
    // FileExists resolves the drive path first; an unmapped letter gives false.
    EXPECT_TRUE(FileExists("c:\\screenmsg.dat"));
    EXPECT_FALSE(FileExists("c:\\dbgrtsp.dat"));
    EXPECT_FALSE(FileExists("q:\\screenmsg.dat"));
}

TEST_F(DrivesTest, DiskSpace) {
    DiskSpace space;
    ASSERT_TRUE(GetDiskSpace("/tmp", &space));
    EXPECT_GT(space.totalBytes, 0u);
    EXPECT_GT(space.freeBytes, 0u);
    EXPECT_LE(space.freeBytes, space.totalBytes);

    DriveMap::instance().set('C', dir.path());
    DiskSpace viaDrive;
    ASSERT_TRUE(GetDiskSpace("C:\\", &viaDrive));
    EXPECT_GT(viaDrive.totalBytes, 0u);
    // An unmapped letter, a missing directory and a null output all return false.
    EXPECT_FALSE(GetDiskSpace("Q:\\", &viaDrive));
    EXPECT_FALSE(GetDiskSpace(dir.file("does/not/exist"), &viaDrive));
    EXPECT_FALSE(GetDiskSpace("/tmp", nullptr));
}

TEST_F(DrivesTest, CreateDirectoriesLikeMkdirP) {
    EXPECT_TRUE(CreateDirectories(dir.file("a/b/c")));
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("a/b/c")));
    EXPECT_TRUE(CreateDirectories(dir.file("a/b/c")));  // already there
    // Doubled and trailing slashes are accepted.
    EXPECT_TRUE(CreateDirectories(dir.file("x//y/")));
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("x/y")));

    writeFile(dir.file("file"), "x");
    // A file in the way fails, whether it is the target or a parent.
    EXPECT_FALSE(CreateDirectories(dir.file("file")));
    EXPECT_FALSE(CreateDirectories(dir.file("file/sub")));

    DriveMap::instance().set('D', dir.path());
    EXPECT_TRUE(CreateDirectories("d:\\qlix_video\\2026-01-02"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("qlix_video/2026-01-02")));
    // Unmapped letters and an empty path fail.
    EXPECT_FALSE(CreateDirectories("q:\\unmapped"));
    EXPECT_FALSE(CreateDirectories(""));
}

TEST_F(DrivesTest, TempPathHonoursTmpdir) {
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old ? old : "";
    setenv("TMPDIR", dir.path().c_str(), 1);
    // The result ends in exactly one slash whether TMPDIR has one or not, and is /tmp/ when TMPDIR
    // is unset.
    EXPECT_EQ(GetTempPath(), dir.path() + "/");
    setenv("TMPDIR", (dir.path() + "/").c_str(), 1);
    EXPECT_EQ(GetTempPath(), dir.path() + "/");
    unsetenv("TMPDIR");
    EXPECT_EQ(GetTempPath(), "/tmp/");
    // Puts back the caller's TMPDIR; if it was unset it stays unset.
    if (old) setenv("TMPDIR", saved.c_str(), 1);
}
