// The settings file, the partition list and the base-information texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "Partitions.h"
#include "Qlix3App.h"
#include "aeslib.h"
#include "SdkCodes.h"
#include "blockpool.h"
#include "platform/DebugSink.h"
#include "platform/Drives.h"
#include "platform/IniFile.h"
#include "testsupport/TempDir.h"

namespace fs = std::filesystem;

namespace {

using testsupport::TempDir;
using testsupport::readFile;

// Each pair takes two bytes, a letter then a percentage, and the loop runs partitions::Count(list)
// times; the bytes 'C',90,'E',80 become "C90 E80 ".
std::string PairsOf(const uint8_t* list) {
    std::string out;
    for (int k = 0; k < partitions::Count(list); ++k) {
        out += static_cast<char>(list[2 * k]);
        out += std::to_string(list[2 * k + 1]) + " ";
    }
    return out;
}

// Loads a settings text into a fresh module object.
std::unique_ptr<Cqlix3App> LoadApp(const TempDir& folder, const std::string& text) {
    // The drive map is a single shared instance, so it is cleared before each load; otherwise
    // drives registered by an earlier settings text could feed this one's default partitions.
    platform::DriveMap::instance().clear();
    auto app = std::make_unique<Cqlix3App>();
    app->LoadOcxSetting(folder.write("ocxsetting.ini", text));
    return app;
}

}  // namespace

TEST(LiverDisk, ParsesLettersPercentagesAndLimits) {
    // Reading the cases: letters are upper-cased and colons skipped. A letter with no digits gets
    // 80, as "d:" gives D80. Percentages from 10 to 100 are kept, so z100 and w10 stay while y101
    // and x9 lose their letters. A and B are dropped, and at most 16 pairs are kept, so C through
    // R survive from the full alphabet.
    const struct {
        const char* text;
        const char* pairs;
    } cases[] = {
        {"c:90d5E", "C90 E80 "},
        {"C80D95", "C80 D95 "},
        {"a:50b:60C", "C80 "},              // A and B are never storage drives
        {"z100y101x9w10", "Z100 W10 "},    // 101 and 9 drop their letters
        {"d0000050", ""},                  // six digits at most: "000005" is 5, which drops D
        {"", ""},
        {"::;;12", ""},
        {"d:", "D80 "},
        {"CDEFGHIJKLMNOPQRSTUVWXYZ", "C80 D80 E80 F80 G80 H80 I80 J80 K80 L80 M80 N80 O80 P80 Q80 R80 "},
    };
    for (const auto& c : cases) {
        uint8_t list[32];
        // Prefilling with 0xAA keeps the result from depending on a zeroed buffer.
        std::memset(list, 0xAA, sizeof list);
        partitions::ParseLiverDisk(c.text, list);
        EXPECT_EQ(PairsOf(list), c.pairs) << c.text;
    }
}

// ToSettingText writes the pairs back without colons or spaces, so "c:90d95" returns as "C90D95",
// and a cleared list gives an empty text.
TEST(LiverDisk, SettingTextIsLettersWithPercentages) {
    uint8_t list[32] = {};
    partitions::ParseLiverDisk("c:90d95", list);
    EXPECT_EQ(partitions::ToSettingText(list), "C90D95");
    partitions::Clear(list);
    EXPECT_EQ(partitions::ToSettingText(list), "");
}

TEST(Settings, MissingFileGivesDefaults) {
    TempDir folder;
    platform::DriveMap::instance().clear();
    Cqlix3App app;
    // The file is never created, so every field keeps its built-in value. BaseInfoText then
    // reports DPIC 0 and ALSAVE 0 with no DPPL array, because the list is empty.
    app.LoadOcxSetting(folder.path() + "/absent.ini");
    const OCX_BASECONFIG c = app.BaseConfig();
    EXPECT_EQ(c.nVideoMax, 16);
    EXPECT_EQ(c.nTypeFor, 0);
    EXPECT_EQ(c.bLiveRecorder, 0);
    EXPECT_EQ(c.nInVoiceScaler, 1);
    EXPECT_EQ(c.nPreviewDelay, 500);
    EXPECT_EQ(c.nVideoDrawFormat, 1);
    EXPECT_EQ(c.bAudioOutP8, 1);
    EXPECT_EQ(c.nRPos, 1);
    EXPECT_EQ(c.nRPx, 10);
    EXPECT_EQ(c.nRPy, 10);
    EXPECT_EQ(partitions::Count(c.szPartitions), 0);
    EXPECT_EQ(app.DownloadLimitSeconds(), 900);
    EXPECT_EQ(app.BaseInfoText(), "{\"DPIC\":0,\"ALSAVE\":0}");
}

TEST(Settings, EveryKeyReachesItsField) {
    TempDir folder;
    // Keys are matched as spelled in the file, including liveRecoder. liverDisk is used here only
    // because liveRecoder=1, and lastlivedisk=e is stored upper-cased.
    auto app = LoadApp(folder,
                       "[resource]\n"
                       "videomax=36\ntypefor=1\nliveRecoder=1\nliverDisk=d:70\nlastlivedisk=e\n"
                       "AudioEncFormat=7\nAudioInFormat=3\ndateptsbyteorder=1\nIpTalkChannel=2\n"
                       "outvoicescaler=4\ninvoicescaler=6\nedkey=0123456789abcdef0123456789abcdef\n"
                       "previewdelay=800\nvideo_draw_format=2\naudio_out_p8=0\nshowr=1\nrpos=3\n"
                       "rpx=20\nrpy=30\ndownloadmins=30\n");
    const OCX_BASECONFIG c = app->BaseConfig();
    EXPECT_EQ(c.nVideoMax, 36);
    EXPECT_EQ(c.nTypeFor, 1);
    EXPECT_EQ(c.bLiveRecorder, 1);
    EXPECT_EQ(PairsOf(c.szPartitions), "D70 ");
    EXPECT_EQ(c.cLastLiveDisk, 'E');
    EXPECT_EQ(c.nAudioEncFormat, 7);
    EXPECT_EQ(c.nAudioInFormat, 3);
    EXPECT_EQ(c.bDatePtsByteOrder, 1);
    EXPECT_EQ(c.nIpTalkChannel, 2);
    EXPECT_EQ(c.nOutVoiceScaler, 4);
    EXPECT_EQ(c.nInVoiceScaler, 6);
    EXPECT_EQ(app->EdKey(), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(c.nPreviewDelay, 800);
    EXPECT_EQ(c.nVideoDrawFormat, 2);
    EXPECT_EQ(c.bAudioOutP8, 0);
    EXPECT_EQ(c.nShowR, 1);
    EXPECT_EQ(c.nRPos, 3);
    EXPECT_EQ(c.nRPx, 20);
    EXPECT_EQ(c.nRPy, 30);
    // downloadmins is in minutes, so 30 gives 30 × 60 = 1800 seconds.
    EXPECT_EQ(app->DownloadLimitSeconds(), 1800);
}

TEST(Settings, OutOfRangeValuesKeepDefaults) {
    // Values outside what each key accepts keep the default. videomax takes 64 but not 20 or -16.
    // typefor and liveRecoder reject 2 and 3. downloadmins accepts 1 to 600, so 1 gives 60 seconds
    // and 600 gives 36000, while 0 and 601 leave 900. "typefor=1x" still reads 1 from its leading
    // digit, but "abc" keeps the default.
    const struct {
        const char* text;
        int videoMax;
        int typeFor;
        int liveRecorder;
        int downloadLimit;
    } cases[] = {
        {"videomax=20\n", 16, 0, 0, 900},
        {"videomax=64\ntypefor=2\n", 64, 0, 0, 900},
        {"videomax=-16\nliveRecoder=3\n", 16, 0, 0, 900},
        {"downloadmins=601\n", 16, 0, 0, 900},
        {"downloadmins=0\n", 16, 0, 0, 900},
        {"downloadmins=600\n", 16, 0, 0, 36000},
        {"downloadmins=1\n", 16, 0, 0, 60},
        {"videomax=abc\ntypefor=1x\n", 16, 1, 0, 900},
    };
    for (const auto& c : cases) {
        TempDir folder;
        auto app = LoadApp(folder, std::string("[resource]\n") + c.text);
        const OCX_BASECONFIG b = app->BaseConfig();
        EXPECT_EQ(b.nVideoMax, c.videoMax) << c.text;
        EXPECT_EQ(b.nTypeFor, c.typeFor) << c.text;
        EXPECT_EQ(b.bLiveRecorder, c.liveRecorder) << c.text;
        EXPECT_EQ(app->DownloadLimitSeconds(), c.downloadLimit) << c.text;
    }
}

TEST(Settings, PartitionsOnlyWithLiveRecordingAndDefaultsFromDrives) {
    TempDir folder;
    fs::create_directories(folder.path() + "/c");
    fs::create_directories(folder.path() + "/d");
    fs::create_directories(folder.path() + "/f");
    // The [drives] section maps letters to folders. G points at a folder that is never created, so
    // it does not count as a drive.
    const std::string drives = "[drives]\nC=" + folder.path() + "/c\nD=" + folder.path() +
                               "/d\nF=" + folder.path() + "/f\nG=" + folder.path() + "/missing\n";

    // Live recording off: the list is ignored and the fixed drives other than C serve.
    auto off = LoadApp(folder, "[resource]\nliveRecoder=0\nliverDisk=E90\nlastlivedisk=e\n" + drives);
    // C is left out of the defaults and G has no folder, so only D and F appear, each at 80%. With
    // live recording off, lastlivedisk is not kept either.
    EXPECT_EQ(PairsOf(off->BaseConfig().szPartitions), "D80 F80 ");
    EXPECT_EQ(off->BaseConfig().cLastLiveDisk, 0);

    // Live recording on with a list: the list serves.
    auto on = LoadApp(folder, "[resource]\nliveRecoder=1\nliverDisk=c:90d5E\n" + drives);
    EXPECT_EQ(PairsOf(on->BaseConfig().szPartitions), "C90 E80 ");
    // DPIC is the number of stored pairs and ALSAVE follows liveRecoder. DPPL holds one object per
    // pair with the letter and percentage.
    EXPECT_EQ(on->BaseInfoText(),
              "{\"DPIC\":2,\"ALSAVE\":1,\"DPPL\":[{\"DPC\":\"C\",\"DPMP\":90},{\"DPC\":\"E\",\"DPMP\":80}]}");

    // Live recording on with an empty list: defaults again.
    auto empty = LoadApp(folder, "[resource]\nliveRecoder=1\nliverDisk=\n" + drives);
    // An empty liverDisk parses to no pairs, which falls back to the drive defaults just as when
    // live recording is off.
    EXPECT_EQ(PairsOf(empty->BaseConfig().szPartitions), "D80 F80 ");
}

TEST(Settings, PartitionsReadAtLoadAreListedOnTheDebugOutput) {
    TempDir folder;
    platform::DebugCapture capture;
    auto app = LoadApp(folder, "[resource]\nliveRecoder=1\nliverDisk=c:90d5E\n");
    const std::vector<std::string> lines = capture.entries();
    const std::vector<std::string> expected = {
        "允许保存到的分区信息如下(2)：\n",
        "1: 盘符 C:，最大容量 90%.\n",
        "2: 盘符 E:，最大容量 80%.\n",
    };
    // std::search needs the header and both pair lines to appear next to each other in this order,
    // with the pair count 2 in the header.
    auto at = std::search(lines.begin(), lines.end(), expected.begin(), expected.end());
    EXPECT_NE(at, lines.end()) << capture.text();

    // Without live recording the list is not read, so nothing is listed.
    TempDir other;
    platform::DebugCapture quiet;
    auto off = LoadApp(other, "[resource]\nliveRecoder=0\nliverDisk=c:90\n");
    EXPECT_FALSE(quiet.contains("允许保存到的分区信息如下")) << quiet.text();
}

TEST(Settings, ModuleObjectSaysGoodbyeWhenItEnds) {
    TempDir folder;
    platform::DebugCapture capture;
    {
        // The exit line is written only when the Cqlix3App is destroyed, which the end of this
        // inner scope forces before the last check.
        auto app = LoadApp(folder, "[resource]\n");
        EXPECT_FALSE(capture.contains("qlix5 media sdk exit.\n"));
    }
    EXPECT_TRUE(capture.contains("qlix5 media sdk exit.\n")) << capture.text();
}

TEST(Settings, LayoutListFollowsTheWindowCount) {
    const struct {
        int videoMax;
        std::vector<int16_t> codes;
    } cases[] = {
        {16, {1, 2000, 2001, 4, 8, 9, 16}},
        {24, {1, 2000, 2001, 4, 8, 9, 16, 24}},
        {25, {1, 2000, 2001, 4, 8, 9, 16, 24, 25}},
        {36, {1, 2000, 2001, 4, 8, 9, 16, 24, 25, 36}},
        {48, {1, 2000, 2001, 4, 8, 9, 16, 24, 25, 36, 48}},
        {49, {1, 2000, 2001, 4, 8, 9, 16, 24, 25, 36, 48, 49}},
        {64, {1, 2000, 2001, 4, 8, 9, 16, 24, 25, 36, 48, 49, 64}},
    };
    for (const auto& c : cases) {
        TempDir folder;
        auto app = LoadApp(folder, "[resource]\nvideomax=" + std::to_string(c.videoMax) + "\n");
        int16_t out[64];
        // Prefilling with -7 lets the test catch a write to out[n + 1], one slot past the list.
        std::fill(std::begin(out), std::end(out), int16_t(-7));
        // LayoutList puts the count in out[0] and the codes after it. In every case here the list
        // starts with 1, 2000, 2001, 4, 8, 9, 16 and adds each larger size up to videomax, so 16
        // gives 7 codes and 64 gives 13.
        const int n = app->LayoutList(out);
        ASSERT_EQ(n, static_cast<int>(c.codes.size())) << c.videoMax;
        EXPECT_EQ(out[0], n);
        EXPECT_EQ(std::vector<int16_t>(out + 1, out + 1 + n), c.codes) << c.videoMax;
        EXPECT_EQ(out[n + 1], -7) << "written past the list for " << c.videoMax;
    }
}

TEST(SetBaseInfo, StoresValidEntriesAndWritesThemBack) {
    TempDir folder;
    // The comment line and the videomax key are there to show that writing back changes liverDisk
    // without losing the rest of the file.
    auto app = LoadApp(folder, "[resource]\n; kept\nliveRecoder=1\nliverDisk=C90\nvideomax=25\n");
    // Comparing the pool's outstanding block count before and after shows SetBaseInfo gives back
    // every block it takes.
    const int64_t before = BKP_OutstandingBlocks();
    const char* text =
        "{\"DPIC\":2,\"DPPL\":[{\"DPC\":\"D\",\"DPMP\":75},{\"DPC\":\"E\",\"DPMP\":5}]}";
    // Type 2 is the base information. E at 5% is below the 10% minimum, so only D75 is stored and
    // DPIC becomes 1 despite the announced 2. ALSAVE stays 1 from liveRecoder=1.
    EXPECT_EQ(app->SetBaseInfo(text, 2), sdkcode::kOk);
    EXPECT_EQ(BKP_OutstandingBlocks(), before);
    EXPECT_EQ(app->BaseInfoText(), "{\"DPIC\":1,\"ALSAVE\":1,\"DPPL\":[{\"DPC\":\"D\",\"DPMP\":75}]}");
    const std::string file = readFile(folder.path() + "/ocxsetting.ini");
    EXPECT_NE(file.find("liverDisk=D75"), std::string::npos) << file;
    EXPECT_NE(file.find("; kept"), std::string::npos) << file;
    EXPECT_NE(file.find("videomax=25"), std::string::npos) << file;

    // A fresh load of the written file reads the same list.
    auto again = LoadApp(folder, file);
    EXPECT_EQ(PairsOf(again->BaseConfig().szPartitions), "D75 ");
}

TEST(SetBaseInfo, RejectsBadInputWithoutChanges) {
    TempDir folder;
    auto app = LoadApp(folder, "[resource]\nliveRecoder=1\nliverDisk=C90\n");
    const std::string before = app->BaseInfoText();
    const std::string fileBefore = readFile(folder.path() + "/ocxsetting.ini");
    EXPECT_EQ(app->SetBaseInfo("{\"DPIC\":1}", 3), sdkcode::kUnsupportedType);
    EXPECT_EQ(app->SetBaseInfo("not json", 2), sdkcode::kNoSuchObject);
    EXPECT_EQ(app->SetBaseInfo("[1,2]", 2), sdkcode::kNoSuchObject);
    EXPECT_EQ(app->SetBaseInfo(nullptr, 2), sdkcode::kNoSuchObject);
    // Nesting deeper than the JSON reader allows is not JSON either.
    const std::string deep = "{\"DPIC\":1,\"DPPL\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
    EXPECT_EQ(app->SetBaseInfo(deep.c_str(), 2), sdkcode::kNoSuchObject);
    // None of the rejected calls changes the stored list or the file on disk.
    EXPECT_EQ(app->BaseInfoText(), before);
    EXPECT_EQ(readFile(folder.path() + "/ocxsetting.ini"), fileBefore);
}

TEST(SetBaseInfo, OddShapesAreSafe) {
    // Entries are read up to the smaller of DPIC and the array length. Each entry is checked on
    // its own and skipped if its letter or percentage is unusable. A DPIC that is not a number, or
    // is negative, reads no entries. ALSAVE stays 0 because the loaded settings leave live
    // recording off.
    const struct {
        const char* text;
        const char* info;
        const char* file;  // the liverDisk value written back
    } cases[] = {
        // More entries announced than given.
        {"{\"DPIC\":5,\"DPPL\":[{\"DPC\":\"D\",\"DPMP\":50}]}", "{\"DPIC\":1,\"ALSAVE\":0,\"DPPL\":[{\"DPC\":\"D\",\"DPMP\":50}]}", "D50"},
        // A count that is not a number, entries of the wrong kinds, an empty letter.
        {"{\"DPIC\":\"2\",\"DPPL\":[{\"DPC\":\"D\",\"DPMP\":50}]}", "{\"DPIC\":0,\"ALSAVE\":0}", ""},
        {"{\"DPIC\":3,\"DPPL\":[1,{\"DPC\":\"\",\"DPMP\":50},{\"DPC\":\"F\",\"DPMP\":\"50\"}]}", "{\"DPIC\":0,\"ALSAVE\":0}", ""},
        {"{\"DPIC\":-4,\"DPPL\":{}}", "{\"DPIC\":0,\"ALSAVE\":0}", ""},
        {"{\"DPIC\":1,\"DPPL\":[{\"DPC\":\"G\",\"DPMP\":100}]}", "{\"DPIC\":1,\"ALSAVE\":0,\"DPPL\":[{\"DPC\":\"G\",\"DPMP\":100}]}", "G100"},
        // Numbers beyond 32 bits: a count that large ends at the last entry, a
        // percentage of 2^32 + 50 is out of range rather than 50.
        {"{\"DPIC\":99999999999,\"DPPL\":[{\"DPC\":\"D\",\"DPMP\":50}]}", "{\"DPIC\":1,\"ALSAVE\":0,\"DPPL\":[{\"DPC\":\"D\",\"DPMP\":50}]}", "D50"},
        {"{\"DPIC\":1,\"DPPL\":[{\"DPC\":\"D\",\"DPMP\":4294967346}]}", "{\"DPIC\":0,\"ALSAVE\":0}", ""},
        {"{\"DPIC\":-99999999999,\"DPPL\":[{\"DPC\":\"D\",\"DPMP\":50}]}", "{\"DPIC\":0,\"ALSAVE\":0}", ""},
        // A NUL letter is no drive; the pair after it is stored and written back.
        {"{\"DPIC\":2,\"DPPL\":[{\"DPC\":\"\\u0000\",\"DPMP\":50},{\"DPC\":\"F\",\"DPMP\":60}]}", "{\"DPIC\":1,\"ALSAVE\":0,\"DPPL\":[{\"DPC\":\"F\",\"DPMP\":60}]}", "F60"},
    };
    for (const auto& c : cases) {
        TempDir folder;
        auto app = LoadApp(folder, "[resource]\n");
        // Every odd shape still returns kOk and writes the liverDisk key, empty when nothing was
        // kept. HasPrivateProfileKey tells an empty value apart from a missing key, which the "?"
        // default alone could not.
        EXPECT_EQ(app->SetBaseInfo(c.text, 2), sdkcode::kOk) << c.text;
        EXPECT_EQ(app->BaseInfoText(), c.info) << c.text;
        const std::string path = folder.file("ocxsetting.ini");
        EXPECT_TRUE(platform::HasPrivateProfileKey("resource", "liverDisk", path)) << c.text;
        EXPECT_EQ(platform::GetPrivateProfileString("resource", "liverDisk", "?", path), c.file) << c.text;
    }
}

TEST(SetBaseInfo, KeepsAtMostSixteenPairs) {
    TempDir folder;
    auto app = LoadApp(folder, "[resource]\n");
    std::string text = "{\"DPIC\":20,\"DPPL\":[";
    for (int i = 0; i < 20; ++i) {
        text += std::string(i ? "," : "") + "{\"DPC\":\"" + char('D' + i) + "\",\"DPMP\":50}";
    }
    text += "]}";
    EXPECT_EQ(app->SetBaseInfo(text.c_str(), 2), sdkcode::kOk);
    EXPECT_EQ(partitions::Count(app->BaseConfig().szPartitions), 16);
    const std::string file = readFile(folder.path() + "/ocxsetting.ini");
    // From the 20 letters D to W, the first 16, D through S, are kept and the last four are
    // dropped.
    EXPECT_NE(file.find("liverDisk=D50E50F50G50H50I50J50K50L50M50N50O50P50Q50R50S50\n"), std::string::npos)
        << file;
}

TEST(SetBaseInfo, UnwritableSettingsFileIsReported) {
    TempDir folder;
    // The settings path names a file inside a regular file, which nobody can create.
    const std::string blocker = folder.write("blocker", "x");
    platform::DriveMap::instance().clear();
    Cqlix3App app;
    // No file exists at this path, so loading uses defaults. The failure shows only when
    // SetBaseInfo tries to write the list back and returns kFileCreate.
    app.LoadOcxSetting(blocker + "/ocxsetting.ini");
    EXPECT_EQ(app.SetBaseInfo("{\"DPIC\":1,\"DPPL\":[{\"DPC\":\"D\",\"DPMP\":50}]}", 2), sdkcode::kFileCreate);
}

TEST(Settings, EdKeyOfThirtyTwoCharactersKeysTheCipher) {
    auto encode = [] {
        unsigned char out[32];
        int length = sizeof out;
        // aes_Encode takes the buffer size in length and stores the ciphertext length there, which
        // sizes the returned string.
        EXPECT_EQ(aes_Encode("hello", 5, out, &length), 0);
        return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(length));
    };
    // Resetting before and after keeps a key set by other tests, or by the second load here, from
    // carrying into other tests.
    aes_Reset();
    const std::string withDefault = encode();
    {
        TempDir folder;
        // The app is destroyed at once, yet a 32-character edkey still changes the output below,
        // so the key lives in the cipher's own state. A key one character short is ignored and
        // leaves the default in place.
        LoadApp(folder, "[resource]\nedkey=0123456789abcdef0123456789abcde\n");  // 31 characters
        EXPECT_EQ(encode(), withDefault);
    }
    {
        TempDir folder;
        LoadApp(folder, "[resource]\nedkey=0123456789abcdef0123456789abcdef\n");
        EXPECT_NE(encode(), withDefault);
    }
    aes_Reset();
}
