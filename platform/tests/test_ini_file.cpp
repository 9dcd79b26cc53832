/*
 * Exercises the INI profile functions against a sample file that SetUp writes fresh into a
 * temporary directory before each test. Lookups, buffer filling with truncation, key and section
 * listing, integer parsing, writes, deletes, file creation, rejected writes, mode and symlink
 * handling, and concurrent writers each get their own test. Most write tests rebuild the expected
 * file by editing a copy of kSample and then compare it byte for byte with the file on disk. This
 * shows that a write changes only the lines it targets.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "platform/IniFile.h"
#include "testsupport/TempDir.h"

using namespace platform;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Each line here feeds a case below: CRLF endings, a leading ';' comment, trailing blanks, a
// quoted value, a lone quote, an empty value, two keys differing only in case, an indented key, a
// line without '=', a commented key, and a second section whose name repeats the first one in
// another case. Write tests search for these exact substrings, so editing a line here means
// editing those tests as well.
const char kSample[] =
    "; settings of the test\r\n"
    "[Resource]\r\n"
    "Name = Alice   \r\n"
    "Quoted = \"  padded  \"\r\n"
    "Single=\"\r\n"
    "Empty=\r\n"
    "Dup=first\r\n"
    "dup=second\r\n"
    "  Indented = yes\r\n"
    "novalue\r\n"
    ";Commented=1\r\n"
    "\r\n"
    "[Other]\r\n"
    "Name=Bob\r\n"
    "\r\n"
    "[resource]\r\n"
    "Late=1\r\n";

class IniTest : public ::testing::Test {
protected:
    // Rewriting the sample in every SetUp means that no test depends on what an earlier test
    // wrote.
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        path = dir.file("ocxsetting.ini");
        writeFile(path, kSample);
    }
    // The "<dflt>" marker lets a missing key be told apart from a key that is present with an
    // empty value, such as Empty=.
    std::string get(const std::string& s, const std::string& k, const std::string& d = "<dflt>") {
        return GetPrivateProfileString(s, k, d, path);
    }
    // Returns every entry in the temporary directory except the sample file. Callers expect an
    // empty result, which shows that a write left no temporary file behind.
    std::vector<std::string> extraFiles() {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
            if (e.path().string() != path) out.push_back(e.path().filename().string());
        }
        return out;
    }

    TempDir dir;
    std::string path;
};

}  // namespace

// Trailing blanks are trimmed from unquoted values, as in "Alice   ", but text inside a pair of
// quotes is kept.
TEST_F(IniTest, LookupRules) {
    struct Case {
        const char* section;
        const char* key;
        const char* expected;
    } cases[] = {
        {"Resource", "Name", "Alice"},
        {"RESOURCE", "name", "Alice"},            // names compare without case
        {" resource ", " NAME ", "Alice"},        // and without surrounding blanks
        {"resource", "Quoted", "  padded  "},     // one pair of quotes removed, inside kept
        {"resource", "Single", "\""},             // a lone quote is not a pair
        {"resource", "Empty", ""},                // present but empty: not the default
        {"resource", "dup", "first"},             // first match wins
        {"resource", "Indented", "yes"},
        {"resource", "novalue", "<dflt>"},        // a line without '=' is no key
        {"resource", ";Commented", "<dflt>"},
        {"resource", "Commented", "<dflt>"},
        {"resource", "Late", "<dflt>"},           // only the first section of a name counts
        {"Other", "name", "Bob"},
        {"Missing", "Name", "<dflt>"},
        {"", "Name", "<dflt>"},
    };
    // The section and key are streamed into the failure message so a broken case can be
    // identified.
    for (const auto& c : cases) {
        EXPECT_EQ(get(c.section, c.key), c.expected) << c.section << "/" << c.key;
    }
    // The default goes through the same trailing-blank trimming as a stored value.
    EXPECT_EQ(get("Missing", "Name", "trailing  "), "trailing");  // default loses trailing blanks
    // A missing file is not an error: the default comes back.
    EXPECT_EQ(GetPrivateProfileString("Resource", "Name", "x", dir.file("absent.ini")), "x");
    // The key is found in whatever case it is asked for, and an empty value still counts as
    // present. A line without '=' does not count.
    EXPECT_TRUE(HasPrivateProfileKey("resource", "EMPTY", path));
    EXPECT_FALSE(HasPrivateProfileKey("resource", "novalue", path));
}

// The C-style variant copies at most size - 1 characters plus a NUL and returns the number copied,
// excluding the NUL. For example, size 5 gives "Alic" and a return of 4.
TEST_F(IniTest, BufferTruncationAndTermination) {
    struct Case {
        uint32_t size;
        const char* expected;
        uint32_t returned;
    } cases[] = {{1, "", 0}, {2, "A", 1}, {3, "Al", 2}, {5, "Alic", 4}, {6, "Alice", 5}, {64, "Alice", 5}};
    for (const auto& c : cases) {
        char buffer[80];
        // Filling with '#' lets the next check prove that buffer[size] was never written.
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(GetPrivateProfileString("resource", "name", "", buffer, c.size, path.c_str()),
                  c.returned)
            << c.size;
        EXPECT_STREQ(buffer, c.expected);
        EXPECT_EQ(buffer[c.size], '#') << "wrote past the buffer of size " << c.size;
    }
    char untouched[4] = {'#', '#', '#', '#'};
    // Size 0 writes nothing at all, not even the terminating NUL.
    EXPECT_EQ(GetPrivateProfileString("resource", "name", "", untouched, 0, path.c_str()), 0u);
    EXPECT_EQ(untouched[0], '#');
    EXPECT_EQ(GetPrivateProfileString("resource", "name", "", nullptr, 10, path.c_str()), 0u);

    char buffer[16];
    // The default is truncated by the same rule: size 9 yields the 8 characters "fallback" and
    // returns 8.
    EXPECT_EQ(GetPrivateProfileString("nosuch", "name", "fallback-value", buffer, 9, path.c_str()), 8u);
    EXPECT_STREQ(buffer, "fallback");
    EXPECT_EQ(GetPrivateProfileString("resource", "name", "dflt", buffer, 16,
                                      dir.file("absent.ini").c_str()),
              4u);
    EXPECT_STREQ(buffer, "dflt");
}

// A null key returns the key names of the first matching section, each followed by a NUL, with one
// extra NUL after the last. The return value excludes that final NUL. "dup" is left out as a
// repeat of "Dup", while novalue, ";Commented" and the later section's Late never appear. That
// gives 5+7+7+6+4+9 = 38 bytes.
TEST_F(IniTest, NullKeyListsKeysAndNullSectionListsSections) {
    char buffer[128];
    const std::string keys("Name\0Quoted\0Single\0Empty\0Dup\0Indented\0", 38);
    EXPECT_EQ(GetPrivateProfileString("resource", nullptr, "", buffer, sizeof buffer, path.c_str()),
              keys.size());
    // Reading one byte past the reported length checks the closing double NUL.
    EXPECT_EQ(std::string(buffer, keys.size() + 1), keys + std::string(1, '\0'));

    // The repeated [resource] header is listed only once, under its first spelling: 9 + 6 = 15
    // bytes.
    const std::string sections("Resource\0Other\0", 15);
    EXPECT_EQ(GetPrivateProfileString(nullptr, nullptr, "", buffer, sizeof buffer, path.c_str()),
              sections.size());
    EXPECT_EQ(std::string(buffer, sections.size() + 1), sections + std::string(1, '\0'));

    // Too small: cut, two NULs at the end, size - 2 returned.
    std::memset(buffer, '#', sizeof buffer);
    // With size 7 the list is cut to "Resou" and followed by two NULs, and 7 - 2 = 5 is returned.
    // Byte 7 keeps its '#'.
    EXPECT_EQ(GetPrivateProfileString(nullptr, nullptr, "", buffer, 7, path.c_str()), 5u);
    EXPECT_EQ(std::string(buffer, 8), std::string("Resou\0\0#", 8));

    // Section pairs keep the first of the duplicate keys, so there are six pairs and index 4 is
    // Dup=first.
    const auto pairs = GetPrivateProfileSection("RESOURCE", path);
    ASSERT_EQ(pairs.size(), 6u);
    EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"Name", "Alice"}));
    EXPECT_EQ(pairs[4], (std::pair<std::string, std::string>{"Dup", "first"}));
    EXPECT_EQ(GetPrivateProfileSectionNames(path), (std::vector<std::string>{"Resource", "Other"}));
}

// Each value is written to [ints] v and read back. Blanks and one pair of quotes are stripped
// first, then an optional sign and leading decimal digits are read up to the first non-digit,
// giving 0 if there are none. "0x10" therefore reads as 0, and 2^32 + 1 wraps to 1. Results are
// unsigned, so -5 is compared as uint32_t(-5).
TEST_F(IniTest, IntegerParsing) {
    struct Case {
        const char* value;
        int defaultValue;
        uint32_t expected;
    } cases[] = {
        {"12abc", 5, 12},
        {"abc", 5, 0},
        {"-5", 0, uint32_t(-5)},
        {"+7", 0, 7},
        {"007", 0, 7},
        {"0x10", 5, 0},
        {"\"9\"", 5, 9},
        {"  42  ", 5, 42},
        {"4294967297", 0, 1},  // wraps like the Windows conversion
        {"", 77, 77},          // empty value: the default
        {"-", 5, 0},
    };
    for (const auto& c : cases) {
        // Each write replaces the previous value of v, so every case reads only its own value.
        ASSERT_TRUE(WritePrivateProfileString("ints", "v", c.value, path.c_str()));
        EXPECT_EQ(GetPrivateProfileInt("ints", "v", c.defaultValue, path.c_str()), c.expected)
            << "value '" << c.value << "'";
    }
    // A missing key returns the default converted to unsigned.
    EXPECT_EQ(GetPrivateProfileInt("ints", "absent", -3, path.c_str()), uint32_t(-3));
    EXPECT_EQ(GetPrivateProfileInt("ints", "v", 9, dir.file("absent.ini").c_str()), 9u);
    EXPECT_EQ(GetPrivateProfileInt(nullptr, "v", 9, path.c_str()), 9u);
}

// The rewritten line keeps the key's stored spelling "Name" even though "name" was passed. It
// drops the blanks around '=' and leaves every other byte, including the CRLF endings, unchanged.
TEST_F(IniTest, WriteReplacesInPlaceAndKeepsEveryOtherByte) {
    ASSERT_TRUE(WritePrivateProfileString("RESOURCE", "name", "Carol", path.c_str()));
    std::string expected = kSample;
    expected.replace(expected.find("Name = Alice   "), strlen("Name = Alice   "), "Name=Carol");
    EXPECT_EQ(readFile(path), expected);

    // A new key goes after the section's last key, before the blank separator line.
    ASSERT_TRUE(WritePrivateProfileString("Other", "Added", "1", path.c_str()));
    // The expected text puts the new key directly after the last key of [Other], ahead of the
    // blank line that separates sections.
    expected.insert(expected.find("Name=Bob\r\n") + strlen("Name=Bob\r\n"), "Added=1\r\n");
    EXPECT_EQ(readFile(path), expected);

    // A new section is appended after a blank line.
    ASSERT_TRUE(WritePrivateProfileString("drives", "C", "/srv/qlix/c", path.c_str()));
    // The new section is written with the file's CRLF endings, after a separating blank line.
    expected += "\r\n[drives]\r\nC=/srv/qlix/c\r\n";
    EXPECT_EQ(readFile(path), expected);
    EXPECT_EQ(get("drives", "c"), "/srv/qlix/c");
    // The write must not leave a temporary file next to the target.
    EXPECT_TRUE(extraFiles().empty()) << "temporary file left behind";
}

// A null value removes every line of the section whose key matches case-insensitively, so both
// "Dup" and "dup" go.
TEST_F(IniTest, DeleteKeyAndSection) {
    ASSERT_TRUE(WritePrivateProfileString("resource", "DUP", nullptr, path.c_str()));
    std::string expected = kSample;
    for (const char* line : {"Dup=first\r\n", "dup=second\r\n"}) {
        expected.erase(expected.find(line), strlen(line));
    }
    EXPECT_EQ(readFile(path), expected);
    EXPECT_EQ(get("resource", "dup"), "<dflt>");

    // A null key and value remove the section header, its lines and the blank line that follows.
    ASSERT_TRUE(WritePrivateProfileString("other", nullptr, nullptr, path.c_str()));
    expected.erase(expected.find("[Other]\r\n"), strlen("[Other]\r\nName=Bob\r\n\r\n"));
    EXPECT_EQ(readFile(path), expected);
    EXPECT_EQ(get("other", "name"), "<dflt>");

    // Deleting what is not there succeeds and leaves the file alone.
    EXPECT_TRUE(WritePrivateProfileString("other", "name", nullptr, path.c_str()));
    EXPECT_TRUE(WritePrivateProfileString("nosuch", nullptr, nullptr, path.c_str()));
    EXPECT_EQ(readFile(path), expected);
    // Deleting from a file that does not exist reports success and does not create the file.
    EXPECT_TRUE(WritePrivateProfileString("x", "y", nullptr, dir.file("never.ini").c_str()));
    EXPECT_FALSE(std::filesystem::exists(dir.file("never.ini")));
}

// A file created from nothing uses CRLF endings and the section spelling that was passed in.
TEST_F(IniTest, CreatesMissingFileAndKeepsLineEndings) {
    const std::string fresh = dir.file("fresh.ini");
    ASSERT_TRUE(WritePrivateProfileString("resource", "VIDEOPATH", "c:\\video", fresh.c_str()));
    ASSERT_TRUE(WritePrivateProfileString("resource", "PORT", "6605", fresh.c_str()));
    EXPECT_EQ(readFile(fresh), "[resource]\r\nVIDEOPATH=c:\\video\r\nPORT=6605\r\n");

    const std::string lfFile = dir.file("unix.ini");
    // This file uses LF endings and its last line has no line feed. The write ends that line, uses
    // LF for every line it adds, and keeps the '#' line untouched as ordinary text.
    writeFile(lfFile, "# not a comment to us\n[a]\nx=1");  // last line without line feed
    ASSERT_TRUE(WritePrivateProfileString("a", "y", "2", lfFile.c_str()));
    ASSERT_TRUE(WritePrivateProfileString("b", "z", "3", lfFile.c_str()));
    EXPECT_EQ(readFile(lfFile), "# not a comment to us\n[a]\nx=1\ny=2\n\n[b]\nz=3\n");

    const std::string bom = dir.file("bom.ini");
    // The bytes before the first header must not stop the section from being found, and a rewrite
    // must keep them.
    writeFile(bom, "\xEF\xBB\xBF[a]\r\nx=1\r\n");
    EXPECT_EQ(GetPrivateProfileString("a", "x", "", bom), "1");
    ASSERT_TRUE(WritePrivateProfileString("a", "x", "2", bom.c_str()));
    EXPECT_EQ(readFile(bom), "\xEF\xBB\xBF[a]\r\nx=2\r\n");
}

// Each of these is refused: a null, empty or blank section, an empty key, a key containing '=', a
// line break in any argument, and a key starting with ';' or '['.
TEST_F(IniTest, BadWritesChangeNothing) {
    struct Case {
        const char* section;
        const char* key;
        const char* value;
    } cases[] = {
        {nullptr, "k", "v"},  {"", "k", "v"},       {"  ", "k", "v"},
        {"s", "", "v"},       {"s", "a=b", "v"},    {"s", "line\nbreak", "v"},
        {"s\n[t]", "k", "v"}, {"s", "k", "two\r\nlines"}, {"s", ";k", "v"},
        {"s", "[k", "v"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(WritePrivateProfileString(c.section, c.key, c.value, path.c_str()))
            << (c.key ? c.key : "(null)");
    }
    // The sample must be unchanged byte for byte after every refused write.
    EXPECT_EQ(readFile(path), kSample);
    // A null path, a path in a missing directory and a directory path all fail.
    EXPECT_FALSE(WritePrivateProfileString("s", "k", "v", nullptr));
    EXPECT_FALSE(WritePrivateProfileString("s", "k", "v", dir.file("no/such/dir.ini").c_str()));
    EXPECT_FALSE(WritePrivateProfileString("s", "k", "v", dir.path().c_str()));  // a folder
    EXPECT_TRUE(extraFiles().empty());
}

// Writing through a symlink changes the target's contents. The link itself stays a symlink, and
// the target keeps its 0600 permissions.
TEST_F(IniTest, WriteKeepsModeAndSymlink) {
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    const std::string link = dir.file("link.ini");
    std::filesystem::create_symlink(path, link);
    ASSERT_TRUE(WritePrivateProfileString("Other", "Name", "Dave", link.c_str()));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(get("other", "name"), "Dave");
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Four threads each write 40 distinct keys to one file, and all 160 must survive. That only works
// if each read-modify-write of the file excludes the others.
TEST_F(IniTest, ConcurrentWritersLoseNothing) {
    constexpr int kThreads = 4, kKeys = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int k = 0; k < kKeys; ++k) {
                const std::string key = "k" + std::to_string(t) + "_" + std::to_string(k);
                // The result is ignored here; the key count afterwards shows whether any write was
                // lost.
                WritePrivateProfileString("load", key.c_str(), std::to_string(k).c_str(), path.c_str());
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(GetPrivateProfileSection("load", path).size(), size_t(kThreads * kKeys));
    EXPECT_EQ(GetPrivateProfileInt("load", "k3_39", -1, path.c_str()), 39u);
    // Keys outside the section being written must come through the contention intact.
    EXPECT_EQ(get("resource", "name"), "Alice");
}
