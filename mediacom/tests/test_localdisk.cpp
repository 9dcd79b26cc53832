// The choice of disks and names for live recordings, and the deletion of the
// oldest days, on small disks of their own (see SmallDisk: a tmpfs of a fixed
// size where the process may mount one, else the free-space hook; every test
// prints which).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "LocalFileManager.h"
#include "platform/DebugSink.h"
#include "platform/Drives.h"
#include "platform/IniFile.h"
#include "testsupport/SmallDisk.h"
#include "testsupport/TempDir.h"
#include "testsupport/Wait.h"

namespace fs = std::filesystem;
using localdisk::DiskPair;
using testsupport::SmallDisk;

namespace {

const bool g_privateMounts = testsupport::PrivateMountsAvailable();

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kDiskBytes = 64 * kMiB;

time_t At(int year, int month, int day, int hour = 9, int minute = 5, int second = 7) {
    struct tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return mktime(&t);
}

void WriteBytes(const std::string& path, uint64_t bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    const std::string chunk(kMiB, 'x');
    for (uint64_t left = bytes; left > 0;) {
        const uint64_t n = std::min<uint64_t>(left, chunk.size());
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

// Drives C, D, ... each a small disk in a scratch folder.
class Disks {
public:
    explicit Disks(const std::string& letters, uint64_t bytes = kDiskBytes) {
        for (const char letter : letters) {
            const std::string folder = m_Base.file(std::string(1, static_cast<char>(tolower(letter))));
            m_Disks.push_back(std::make_unique<SmallDisk>(folder, bytes));
            platform::DriveMap::instance().set(letter, folder);
            m_Letters.push_back(letter);
        }
        std::printf("disks on: %s\n", m_Disks.front()->kind());
    }
    ~Disks() {
        for (const char letter : m_Letters) {
            platform::DriveMap::instance().set(letter, "");
        }
    }
    SmallDisk& operator[](char letter) { return *m_Disks[m_Letters.find(letter)]; }
    std::string Root(char letter) { return (*this)[letter].path() + "/qlix_video"; }
    // Fills the disk, outside the recordings, until it is used to that percentage.
    void FillTo(char letter, int percent) {
        SmallDisk& disk = (*this)[letter];
        const uint64_t want = disk.TotalBytes() * static_cast<uint64_t>(percent) / 100;
        const uint64_t used = disk.UsedBytes();
        if (want > used) {
            WriteBytes(disk.path() + "/filler-" + std::to_string(m_nFillers++), want - used);
        }
    }
    void SetStamp(char letter, int stamp) {
        fs::create_directories(Root(letter));
        ASSERT_TRUE(platform::WritePrivateProfileString("basen", "crtime", std::to_string(stamp).c_str(),
                                                        (Root(letter) + "/vcfg.ini").c_str()));
    }
    uint32_t Stamp(char letter) {
        return platform::GetPrivateProfileInt("basen", "crtime", 0, (Root(letter) + "/vcfg.ini").c_str());
    }

private:
    testsupport::TempDir m_Base{"localdisk"};
    std::vector<std::unique_ptr<SmallDisk>> m_Disks;
    std::string m_Letters;
    int m_nFillers = 0;
};

CLocalFileManager::PairSource Pairs(std::vector<DiskPair> pairs) {
    return [pairs] { return pairs; };
}

CLocalFileManager::Clock FixedClock(time_t at) {
    return [at] { return at; };
}

TEST(LocalFiles, PathHasTheDesignedLayoutAndItsFoldersExist) {
    Disks disks("D");
    CLocalFileManager files(Pairs({{'D', 90}}), FixedClock(At(2015, 6, 8)));
    std::string path;
    ASSERT_TRUE(files.GetLocalFile(&path, "AB123", 3));
    EXPECT_EQ(path, "D:/qlix_video/AB123/2015-06-08/record/03-20150608090507-090507.avi");
    EXPECT_TRUE(fs::is_directory(disks.Root('D') + "/AB123/2015-06-08/record"));
    EXPECT_EQ(platform::ResolvePath(path), disks.Root('D') + "/AB123/2015-06-08/record/03-20150608090507-090507.avi");
    // A licence in other scripts names its folder as it is.
    ASSERT_TRUE(files.GetLocalFile(&path, "\xE4\xBA\xAC" "A12345", 12));
    EXPECT_EQ(path, "D:/qlix_video/\xE4\xBA\xAC" "A12345/2015-06-08/record/12-20150608090507-090507.avi");
}

TEST(LocalFiles, TheDiskWithTheNewestStampIsFilledAndTheNextTakesOverWithAHigherStamp) {
    Disks disks("CD");
    disks.SetStamp('C', 3);
    disks.SetStamp('D', 5);
    disks.FillTo('C', 50);
    disks.FillTo('D', 95);
    CLocalFileManager files(Pairs({{'C', 90}, {'D', 90}}), FixedClock(At(2015, 6, 8)));
    std::string path;
    ASSERT_TRUE(files.GetLocalFile(&path, "V1", 1));
    EXPECT_EQ(path.substr(0, 3), "C:/");
    EXPECT_EQ(disks.Stamp('C'), 6u);
    EXPECT_EQ(disks.Stamp('D'), 5u);
    // C is now the current disk: the next file stays there, stamps unchanged.
    ASSERT_TRUE(files.GetLocalFile(&path, "V1", 2));
    EXPECT_EQ(path.substr(0, 3), "C:/");
    EXPECT_EQ(disks.Stamp('C'), 6u);
}

TEST(LocalFiles, WithoutStampsTheFirstDiskIsUsedAndAFullOneIsPassedOver) {
    struct Case {
        int cUsed, dUsed;
        const char* drive;
        uint32_t cStamp, dStamp;
    };
    const Case cases[] = {
        {10, 10, "C:/", 0, 0},  // all stamps 0: the first disk
        {92, 10, "D:/", 0, 1},  // the first is full: the next one, stamp 0 + 1
    };
    for (const Case& c : cases) {
        Disks disks("CD");
        disks.FillTo('C', c.cUsed);
        disks.FillTo('D', c.dUsed);
        CLocalFileManager files(Pairs({{'C', 90}, {'D', 90}}));
        std::string path;
        ASSERT_TRUE(files.GetLocalFile(&path, "V", 1)) << c.cUsed;
        EXPECT_EQ(path.substr(0, 3), c.drive) << c.cUsed;
        EXPECT_EQ(disks.Stamp('C'), c.cStamp) << c.cUsed;
        EXPECT_EQ(disks.Stamp('D'), c.dStamp) << c.cUsed;
    }
}

TEST(LocalFiles, BothFullTheOldestDayGoesFromTheFirstDiskAndTheFileIsPlacedThere) {
    Disks disks("CD");
    for (const char letter : std::string("CD")) {
        WriteBytes(disks.Root(letter) + "/V1/2015-06-01/record/01-a.avi", 30 * kMiB);
        WriteBytes(disks.Root(letter) + "/V1/2015-06-02/record/01-b.avi", 5 * kMiB);
        disks.FillTo(letter, 95);
    }
    platform::DebugCapture debug;
    CLocalFileManager files(Pairs({{'C', 90}, {'D', 90}}), FixedClock(At(2015, 6, 8)));
    std::string path;
    ASSERT_TRUE(files.GetLocalFile(&path, "V2", 1));
    EXPECT_EQ(path.substr(0, 3), "C:/");
    EXPECT_FALSE(fs::exists(disks.Root('C') + "/V1/2015-06-01"));
    EXPECT_TRUE(fs::exists(disks.Root('C') + "/V1/2015-06-02"));
    EXPECT_TRUE(fs::exists(disks.Root('D') + "/V1/2015-06-01")) << "the first disk sufficed";
    EXPECT_NE(debug.text().find("delete date dir " + disks.Root('C') + "/V1/2015-06-01.\n"), std::string::npos)
        << debug.text();
    EXPECT_LT(disks['C'].UsedPercent(), 90);
}

TEST(LocalFiles, FreeingGoesDayByDayOverEveryDiskThatHoldsTheDay) {
    Disks disks("CD");
    // Each day alone frees too little: 06-01 on both disks, then 06-02.
    for (const char letter : std::string("CD")) {
        WriteBytes(disks.Root(letter) + "/V1/2015-06-01/record/x.avi", 2 * kMiB);
        WriteBytes(disks.Root(letter) + "/V2/2015-06-01/record/x.avi", 2 * kMiB);
        WriteBytes(disks.Root(letter) + "/V1/2015-06-02/record/x.avi", 10 * kMiB);
        WriteBytes(disks.Root(letter) + "/V1/2015-06-03/record/x.avi", 10 * kMiB);
        disks.FillTo(letter, 93);
    }
    CLocalFileManager files(Pairs({{'C', 80}, {'D', 80}}), FixedClock(At(2015, 6, 8)));
    std::string path;
    ASSERT_TRUE(files.GetLocalFile(&path, "V1", 1));
    EXPECT_EQ(path.substr(0, 3), "C:/");
    for (const char letter : std::string("CD")) {
        EXPECT_FALSE(fs::exists(disks.Root(letter) + "/V1/2015-06-01")) << letter;
        EXPECT_FALSE(fs::exists(disks.Root(letter) + "/V2")) << letter << ": emptied vehicle folder removed";
    }
    EXPECT_FALSE(fs::exists(disks.Root('C') + "/V1/2015-06-02"));
    EXPECT_TRUE(fs::exists(disks.Root('D') + "/V1/2015-06-02")) << "C was usable before D's turn";
    EXPECT_TRUE(fs::exists(disks.Root('C') + "/V1/2015-06-03"));
    EXPECT_EQ(disks.Stamp('C'), 0u) << "C was the current disk";
}

TEST(LocalFiles, OnlyDayFoldersInsideTheRecordingsAreDeletedAndNoLinkIsFollowed) {
    Disks disks("C");
    testsupport::TempDir outside("outside");
    const std::string keep = outside.write("precious.txt", "keep me");
    const std::string root = disks.Root('C');
    WriteBytes(root + "/V1/2015-6-1/record/a.avi", kMiB);       // not 10 characters
    WriteBytes(root + "/V1/abcd-ef-gh/record/a.avi", kMiB);     // not a date
    WriteBytes(root + "/V1/2015-06-01/record/a.avi", 2 * kMiB);  // the only day
    fs::create_directory_symlink(outside.path(), root + "/V1/2015-05-01");      // a day that is a link
    fs::create_directory_symlink(outside.path(), root + "/V1/2015-06-01/out");  // a link inside a day
    fs::create_directory_symlink(outside.path(), root + "/LINKED");             // a vehicle that is a link
    fs::create_symlink(keep, root + "/V1/2015-06-01/record/link.avi");          // a file that is a link
    fs::create_directories(root + "/EMPTY");
    disks.FillTo('C', 97);

    CLocalFileManager files(Pairs({{'C', 90}}), FixedClock(At(2015, 6, 8)));
    std::string path;
    EXPECT_FALSE(files.GetLocalFile(&path, "V1", 1)) << "a single day of 2 MiB does not make 7 % free";
    EXPECT_FALSE(fs::exists(root + "/V1/2015-06-01"));
    EXPECT_FALSE(fs::exists(root + "/EMPTY")) << "an empty vehicle folder goes at the scan";
    EXPECT_TRUE(fs::exists(root + "/V1/2015-6-1/record/a.avi"));
    EXPECT_TRUE(fs::exists(root + "/V1/abcd-ef-gh/record/a.avi"));
    EXPECT_TRUE(fs::is_symlink(root + "/V1/2015-05-01"));
    EXPECT_TRUE(fs::is_symlink(root + "/LINKED"));
    EXPECT_TRUE(fs::exists(outside.path() + "/precious.txt"));
    std::ifstream in(keep);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "keep me");
}

TEST(LocalFiles, AFileBeingWrittenSurvivesTheDeletionOfItsDay) {
    Disks disks("C");
    CLocalFileManager files(Pairs({{'C', 90}}), FixedClock(At(2015, 6, 8)));
    std::string open;
    ASSERT_TRUE(files.GetLocalFile(&open, "V1", 1));
    const std::string resolved = platform::ResolvePath(open);
    files.FileOpened(resolved);
    WriteBytes(resolved + ".tmp", 4 * kMiB);  // as the AVI writer has it until the end
    WriteBytes(disks.Root('C') + "/V1/2015-06-08/record/02-done.avi", 20 * kMiB);
    disks.FillTo('C', 95);
    std::string next;
    EXPECT_TRUE(files.GetLocalFile(&next, "V1", 2)) << "the finished file of the day went";
    EXPECT_TRUE(fs::exists(resolved + ".tmp"));
    EXPECT_FALSE(fs::exists(disks.Root('C') + "/V1/2015-06-08/record/02-done.avi"));
    files.FileClosed(resolved);
}

TEST(LocalFiles, NoFileWithoutADiskOrWithALicenceThatIsNoFolderName) {
    Disks disks("C");
    std::string path;
    CLocalFileManager none(Pairs({}));
    EXPECT_FALSE(none.GetLocalFile(&path, "V1", 1));
    // A disk whose space cannot be asked at the first request is left out.
    CLocalFileManager unmapped(Pairs({{'Q', 90}}));
    EXPECT_FALSE(unmapped.GetLocalFile(&path, "V1", 1));
    EXPECT_TRUE(unmapped.Disks().empty());

    CLocalFileManager files(Pairs({{'Q', 90}, {'C', 90}}));
    const std::string tooLong(600, 'L');
    const std::string licences[] = {"", ".", "..", "../../etc", "a/b", "a\\b", "C:x", "a\nb", "a\x7F" "b", tooLong};
    for (const std::string& licence : licences) {
        EXPECT_FALSE(files.GetLocalFile(&path, licence, 1)) << licence;
    }
    EXPECT_FALSE(fs::exists(disks.Root('C'))) << "nothing made for a refused licence";
    ASSERT_TRUE(files.GetLocalFile(&path, "..V1..", 1)) << "dots inside a name are a name";
    EXPECT_EQ(path.substr(0, 3), "C:/");
    ASSERT_EQ(files.Disks().size(), 1u);
}

TEST(LocalFiles, ADiskWithMoreThanHalfATerabyteFreeIsUsable) {
    // The figures of a large disk: only the real query can give them here
    // when tmpfs can be mounted with such a size (it takes no memory).
    Disks disks("C", uint64_t(600) << 30);
    CLocalFileManager files(Pairs({{'C', 90}}));
    std::string path;
    ASSERT_TRUE(files.GetLocalFile(&path, "V1", 1));
    EXPECT_EQ(path.substr(0, 3), "C:/");
}

// Files of an advancing clock, one day each, written to their size: the
// recording moves from disk to disk and then deletes the oldest days, and no
// disk goes beyond its maximum by more than one file.
TEST(LocalFiles, ARunOfFilesMovesOnWhenADiskFillsAndThenDeletesTheOldestDays) {
    Disks disks("CD");
    time_t now = At(2015, 6, 1);
    CLocalFileManager files(Pairs({{'C', 80}, {'D', 80}}), [&now] { return now; });
    const uint64_t fileBytes = 3 * kMiB;
    std::string drives;
    for (int day = 0; day < 60; ++day) {
        now += 24 * 3600;
        std::string path;
        ASSERT_TRUE(files.GetLocalFile(&path, "V1", 1)) << "day " << day;
        drives += path[0];
        WriteBytes(platform::ResolvePath(path), fileBytes);
        for (const char letter : std::string("CD")) {
            EXPECT_LE(disks[letter].UsedBytes(), disks[letter].TotalBytes() * 80 / 100 + fileBytes + kMiB)
                << letter << " after day " << day;
        }
    }
    // C first, then D, then back to C once the oldest days went.
    EXPECT_EQ(drives.substr(0, 1), "C");
    const size_t firstD = drives.find('D');
    ASSERT_NE(firstD, std::string::npos) << drives;
    EXPECT_NE(drives.find('C', firstD), std::string::npos) << drives;
    EXPECT_GE(disks.Stamp('C'), 2u) << drives;
    // The newest days are kept, the oldest are gone.
    std::string path;
    ASSERT_TRUE(files.GetLocalFile(&path, "V1", 1));
    const std::string newest = path.substr(path.find("V1/") + 3, 10);
    bool newestKept = false;
    for (const char letter : std::string("CD")) {
        newestKept = newestKept || fs::exists(disks.Root(letter) + "/V1/" + newest);
        EXPECT_FALSE(fs::exists(disks.Root(letter) + "/V1/2015-06-02")) << letter;
    }
    EXPECT_TRUE(newestKept);
}

TEST(LocalFiles, AWatchingManagerKeepsADiskWithAGrowingFileBelowItsMaximum) {
    Disks disks("C");
    WriteBytes(disks.Root('C') + "/V1/2015-06-01/record/old.avi", 20 * kMiB);
    WriteBytes(disks.Root('C') + "/V1/2015-06-02/record/old.avi", 20 * kMiB);
    CLocalFileManager files(Pairs({{'C', 80}}), FixedClock(At(2015, 6, 8)), true);
    std::string path;
    ASSERT_TRUE(files.GetLocalFile(&path, "V1", 1));
    const std::string resolved = platform::ResolvePath(path);
    files.FileOpened(resolved);
    // The open file grows beyond the maximum: the oldest day goes, then no more.
    WriteBytes(resolved + ".tmp", 15 * kMiB);
    const auto start = std::chrono::steady_clock::now();
    while (fs::exists(disks.Root('C') + "/V1/2015-06-01") &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(fs::exists(disks.Root('C') + "/V1/2015-06-01"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // two more looks: nothing more is due
    EXPECT_TRUE(fs::exists(disks.Root('C') + "/V1/2015-06-02"));
    EXPECT_TRUE(fs::exists(resolved + ".tmp"));
    EXPECT_LT(disks['C'].UsedPercent(), 80);
    files.FileClosed(resolved);
}

// While another disk has room the days of a full one are kept: the
// recordings move on to the other disk instead (at their next key frame).
TEST(LocalFiles, AWatchingManagerMarksAFullDiskAndKeepsItsDaysWhileAnotherHasRoom) {
    Disks disks("CD");
    WriteBytes(disks.Root('C') + "/V1/2015-06-01/record/old.avi", 40 * kMiB);
    CLocalFileManager files(Pairs({{'C', 80}, {'D', 80}}), FixedClock(At(2015, 6, 8)), true);
    std::string path;
    ASSERT_TRUE(files.GetLocalFile(&path, "V1", 1));
    ASSERT_EQ(path.substr(0, 3), "C:/");
    EXPECT_FALSE(files.IsFull('C'));
    const std::string resolved = platform::ResolvePath(path);
    files.FileOpened(resolved);
    WriteBytes(resolved + ".tmp", 14 * kMiB);  // 84 %: past the maximum, below halfway to 100 %
    ASSERT_TRUE(testsupport::WaitUntil([&] { return files.IsFull('C'); }, std::chrono::seconds(20)));
    std::string next;
    ASSERT_TRUE(files.TryNextFile(&next, "V1", 1, 'C'));
    EXPECT_EQ(next.substr(0, 3), "D:/");
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // four more looks
    EXPECT_TRUE(fs::exists(disks.Root('C') + "/V1/2015-06-01"));
    EXPECT_EQ(disks.Stamp('D'), 1u);
    files.FileClosed(resolved);
}

TEST(LocalFiles, DiskLettersAreOneDriveWhateverTheirCase) {
    const std::vector<DiskPair> pairs = localdisk::NormalPairs({{'d', 90}, {'D', 50}, {'e', 70}, {'1', 80}});
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].letter, 'D');
    EXPECT_EQ(pairs[0].maxPercent, 90);
    EXPECT_EQ(pairs[1].letter, 'E');
    Disks disks("D");
    disks.FillTo('D', 95);
    CLocalFileManager files(Pairs({{'d', 90}}));
    std::string path;
    EXPECT_FALSE(files.GetLocalFile(&path, "V1", 1));
    EXPECT_TRUE(files.IsFull('D')) << "a disk given in lower case is watched like any other";
}

TEST(LocalFiles, ARefusedLicenceDeletesNothing) {
    Disks disks("C");
    WriteBytes(disks.Root('C') + "/V1/2015-06-01/record/old.avi", 30 * kMiB);
    disks.FillTo('C', 95);
    CLocalFileManager files(Pairs({{'C', 90}}), FixedClock(At(2015, 6, 8)));
    std::string path;
    EXPECT_FALSE(files.GetLocalFile(&path, std::string(500, 'L'), 1));
    EXPECT_FALSE(files.GetLocalFile(&path, "../V1", 1));
    EXPECT_TRUE(fs::exists(disks.Root('C') + "/V1/2015-06-01/record/old.avi"));
}

// The writer replaces nothing: a second recording of one channel within a
// second is named by the next free second instead of failing or staying .tmp.
TEST(LocalFiles, TwoRecordingsOfAChannelInOneSecondGetTwoNames) {
    Disks disks("C");
    CLocalFileManager files(Pairs({{'C', 90}}), FixedClock(At(2015, 6, 8)));
    std::vector<std::string> names;
    for (const char* left : {".tmp", "", ""}) {  // one being written, one finished, then the third
        std::string path;
        ASSERT_TRUE(files.GetLocalFile(&path, "V1", 3));
        names.push_back(path.substr(path.rfind('/') + 1));
        WriteBytes(platform::ResolvePath(path) + left, 1000);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"03-20150608090507-090507.avi", "03-20150608090508-090508.avi",
                                               "03-20150608090509-090509.avi"}));
}

TEST(LocalFiles, ARecordingsFolderThatIsALinkIsNeverDeletedThrough) {
    Disks disks("C");
    testsupport::TempDir elsewhere("elsewhere");
    WriteBytes(elsewhere.file("V1/2015-06-01/record/a.avi"), kMiB);
    fs::create_directories(disks['C'].path());
    fs::create_directory_symlink(elsewhere.path(), disks.Root('C'));
    disks.FillTo('C', 97);
    CLocalFileManager files(Pairs({{'C', 90}}), FixedClock(At(2015, 6, 8)));
    std::string path;
    EXPECT_FALSE(files.GetLocalFile(&path, "V1", 1));
    EXPECT_TRUE(fs::exists(elsewhere.file("V1/2015-06-01/record/a.avi")));
}

// A disk full of what is not recordings, or of open ones, is looked at again
// with the next refresh, not at every watch.
TEST(LocalFiles, AWatcherWithNothingToDeleteRests) {
    Disks disks("C");
    CLocalFileManager files(Pairs({{'C', 90}}), FixedClock(At(2015, 6, 8)), true);
    std::string path;
    ASSERT_TRUE(files.GetLocalFile(&path, "V1", 1));
    const std::string resolved = platform::ResolvePath(path);
    files.FileOpened(resolved);
    WriteBytes(resolved + ".tmp", kMiB);
    platform::DebugCapture debug;
    disks.FillTo('C', 95);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return debug.contains("every recording disk is full"); },
                                       std::chrono::seconds(20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // six more watches
    size_t looks = 0;
    for (const std::string& line : debug.entries()) {
        looks += line.find("every recording disk is full") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(looks, 1u);
    EXPECT_TRUE(fs::exists(resolved + ".tmp"));
    files.FileClosed(resolved);
}

}  // namespace
