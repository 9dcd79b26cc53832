// Live sessions against the simulator with local recording on: every frame
// goes into a file FFmpeg's tools read back, after a stop and after a broken
// connection, and whatever goes wrong with the file, the live video goes on.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "MediaDataHandler.h"
#include "blockpool.h"
#include "mediacom/MediaClient.h"
#include "mediacom/MediaComManager.h"
#include "platform/DebugSink.h"
#include "platform/Drives.h"
#include "platform/IniFile.h"
#include "testsupport/MediaSim.h"
#include "testsupport/Probe.h"
#include "testsupport/SmallDisk.h"
#include "testsupport/TempDir.h"
#include "testsupport/Wait.h"

namespace fs = std::filesystem;
using mediasimtest::Sim;
using testsupport::WaitUntil;

namespace {

const bool g_privateMounts = testsupport::PrivateMountsAvailable();

// Counts the video frames a session delivers; the test reads the count while frames arrive, which
// is why the counter is atomic.
class CountingHandler : public CMediaDataHandler {
public:
    void InputData(const MediaFrameRecord* f) override {
        // Only frame types up to 2 are counted, so Video() can be compared one to one with the
        // H.264 frames ProbeH264Frames finds in a recorded file.
        if (f->nFrameType <= 2) {
            ++m_nVideo;
        }
    }
    int32_t GetIndex() override { return 0; }
    uint32_t Control(videosdk_cmd_info*) override { return 0; }
    int Video() const { return m_nVideo.load(); }

private:
    std::atomic<int> m_nVideo{0};
};

class QuietCallback : public CCallbackInterface {
public:
    uint32_t Event(videosdk_cmd_info*) override { return 0; }
    uint32_t Operation2(int32_t) override { return 0x80FF0000u; }
};

// Uses the error_code overloads, so a folder that is missing or vanishes (a removed recordings
// folder, an unmounted disk) gives an empty or partial list instead of throwing; the walk ends at
// the first error.
std::vector<std::string> FilesUnder(const std::string& folder) {
    std::vector<std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file()) {
            files.push_back(it->path().string());
        }
    }
    return files;
}

// Each SetUp takes the next id, starting at 9700, so no test reuses a group id from an earlier
// one.
std::atomic<int32_t> g_nextGroup{9700};

// A group with recording on, drive C a small disk of its own.
class LiveRecording : public ::testing::Test {
protected:
    // The drives are mapped before the configuration is handed over, and the pool's outstanding
    // block count is noted so TearDown can check that every block taken during the test was given
    // back.
    void SetUp() override {
        std::printf("disks on: %s\n", m_Disk.kind());
        platform::DriveMap::instance().set('C', m_Disk.path());
        platform::DriveMap::instance().set('D', m_DiskD.path());
        m_nBlocksBefore = BKP_OutstandingBlocks();
        OCX_BASECONFIG config{};
        config.nVideoMax = 16;
        config.bLiveRecorder = 1;
        // The library reads its disks once: every test has the same two.
        const uint8_t pairs[] = {'C', 90, 'D', 90, 0};
        // Letter and maximum percent in pairs, ended by 0: C and D, each with a maximum of 90 %.
        std::copy(std::begin(pairs), std::end(pairs), config.szPartitions);
        theMediaManager.SetVideoCount(&config);
        m_nGroup = g_nextGroup++;
        ASSERT_EQ(theMediaManager.CreateUiGroup(m_nGroup, &m_Callback, nullptr), 0u);
    }
    // The group goes first; then a configuration with bLiveRecorder left at zero switches
    // recording off before the block count is compared, and the drive letters are unmapped last.
    void TearDown() override {
        EXPECT_EQ(theMediaManager.DeleteUiGroup(m_nGroup), 0u);
        OCX_BASECONFIG config{};
        config.nVideoMax = 16;
        theMediaManager.SetVideoCount(&config);
        EXPECT_EQ(BKP_OutstandingBlocks(), m_nBlocksBefore);
        platform::DriveMap::instance().set('C', "");
        platform::DriveMap::instance().set('D', "");
    }

    // A live video session of a vehicle's channel; its connection id.
    int32_t StartLive(Sim& sim, CountingHandler& handler, const std::string& vehicle, int channel) {
        videosdk_userinfo user{};
        std::snprintf(user.szServerIp, sizeof user.szServerIp, "127.0.0.1");
        user.nServerPort = static_cast<uint16_t>(sim.Port());
        user.nGroupId = m_nGroup;
        // m_nCommandPort starts at 0, so the first call logs in the command session; later calls
        // against the same simulator reuse m_nCommand.
        if (m_nCommandPort != sim.Port()) {  // one command session per server
            EXPECT_EQ(theMediaManager.Login(&user, nullptr, &m_nCommand, nullptr, nullptr), 0u);
            m_nCommandPort = sim.Port();
        }
        user.nServerId = m_nCommand;
        // The licence is put into the JSON as it is, so each odd licence of the cases below
        // reaches the library unchanged.
        const std::string param = "{\"CHANNEL\":" + std::to_string(channel) +
                                  ",\"DATATYPE\":1,\"VEHICLELICENSE\":\"" + vehicle + "\"}";
        videosdk_in_clientinfo client{0xF002, 0, 40 + channel, m_nGroup};
        // Stays -1 if the login does not set it.
        int32_t id = -1;
        EXPECT_EQ(theMediaManager.Login(&user, &handler, &id, param.c_str(), &client), 0u);
        return id;
    }
    void Stop(int32_t id) {
        videosdk_cmd_info stop{};
        stop.nGroupId = m_nGroup;
        EXPECT_EQ(theMediaManager.Logout(&stop, id), 0u);
    }
    std::string Recordings() { return m_Disk.path() + "/qlix_video"; }

    testsupport::TempDir m_Base{"liverec"};
    // 64u << 20 is 64 MiB per disk.
    testsupport::SmallDisk m_Disk{m_Base.file("c"), 64u << 20};
    testsupport::SmallDisk m_DiskD{m_Base.file("d"), 64u << 20};
    QuietCallback m_Callback;
    int32_t m_nGroup = 0;
    int32_t m_nCommand = -1;
    int m_nCommandPort = 0;
    int64_t m_nBlocksBefore = 0;
};

TEST_F(LiveRecording, EveryFrameGoesIntoAFileThatIsFinishedAtTheStop) {
    Sim sim({});
    ASSERT_NE(sim.Port(), 0);
    CountingHandler handler;
    const int32_t id = StartLive(sim, handler, "V1", 2);
    EXPECT_TRUE(theMediaManager.IsLocalRecording(m_nGroup, id));
    // 60 frames are waited for before the stop, so the file must be finished by Logout itself: one
    // .avi, no .tmp.
    ASSERT_TRUE(WaitUntil([&] { return handler.Video() >= 60; }, std::chrono::seconds(30)));
    Stop(id);
    EXPECT_FALSE(theMediaManager.IsLocalRecording(m_nGroup, id));

    const std::vector<std::string> files = FilesUnder(Recordings() + "/V1");
    ASSERT_EQ(files.size(), 1u);
    const std::string name = fs::path(files[0]).filename().string();
    // The name starts with the channel in two digits: channel 2 gives "02-".
    EXPECT_EQ(name.substr(0, 3), "02-") << name;
    EXPECT_EQ(fs::path(files[0]).extension(), ".avi") << "finished, no .tmp left";
    EXPECT_EQ(fs::path(files[0]).parent_path().filename(), "record");
    EXPECT_EQ(testsupport::ProbeH264Frames(files[0]), handler.Video()) << "the file holds what the session received";
}

TEST_F(LiveRecording, AConnectionTheSimulatorDropsLeavesAFinishedFile) {
    // The simulator closes the connection after 2500 ms; nothing in the test stops the session
    // before the library notices.
    Sim sim({"--close-after-ms", "2500"});
    ASSERT_NE(sim.Port(), 0);
    CountingHandler handler;
    const int32_t id = StartLive(sim, handler, "V2", 1);
    EXPECT_TRUE(theMediaManager.IsLocalRecording(m_nGroup, id));
    // The monitor closes the broken session, and with it the file.
    ASSERT_TRUE(WaitUntil([&] { return !theMediaManager.IsLocalRecording(m_nGroup, id); }, std::chrono::seconds(60)));
    const std::vector<std::string> files = FilesUnder(Recordings() + "/V2");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(fs::path(files[0]).extension(), ".avi");
    // More than 25 frames must have arrived within those 2.5 seconds for the frame comparison to
    // mean anything.
    EXPECT_GT(handler.Video(), 25);
    EXPECT_EQ(testsupport::ProbeH264Frames(files[0]), handler.Video());
    // The session id is still logged out after the library closed it.
    Stop(id);
}

// Whatever keeps the file from being made, the session streams on without one.
TEST_F(LiveRecording, WithoutAFileTheLiveVideoGoesOn) {
    testsupport::TempDir outside("outside");
    struct Case {
        const char* name;
        std::string licence;
        bool readOnly;
    };
    // outside.path() is absolute; substr(1) drops its leading '/', so the first licence climbs up
    // two levels and back down into the scratch folder.
    const Case cases[] = {
        {"climbing out", "../../" + outside.path().substr(1), false},
        {"a path separator", "a/b", false},
        {"a control character", "V\x01", false},
        {"longer than a path", std::string(700, 'L'), false},
        {"a read-only disk", "V3", true},  // C, the disk in use, reports room
    };
    Sim sim({});
    ASSERT_NE(sim.Port(), 0);
    for (const Case& c : cases) {
        // The read-only case is the last, so the earlier cases run on a writable C; once made
        // read-only, C stays so for the rest of this test.
        if (c.readOnly && !m_Disk.MakeReadOnly()) {
            std::printf("case %s skipped: no file system of our own to make read-only\n", c.name);
            continue;
        }
        platform::DebugCapture debug;
        CountingHandler handler;
        const int32_t id = StartLive(sim, handler, c.licence, 1);
        EXPECT_FALSE(theMediaManager.IsLocalRecording(m_nGroup, id)) << c.name;
        EXPECT_TRUE(WaitUntil([&] { return handler.Video() >= 25; }, std::chrono::seconds(30))) << c.name;
        Stop(id);
        // Exactly one debug line may name the licence, whatever the cause of the failure.
        size_t lines = 0;
        for (const std::string& line : debug.entries()) {
            lines += line.find("lic=") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(lines, 1u) << c.name << ": one line names the licence\n" << debug.text();
        EXPECT_TRUE(debug.contains("get a local file to save the video failed for lic=")) << c.name;
        EXPECT_TRUE(FilesUnder(outside.path()).empty()) << c.name;
        EXPECT_TRUE(FilesUnder(m_Base.path()).empty() || c.readOnly) << c.name;
        if (c.readOnly) {
            // With C read-only the file must not have been made on D either.
            EXPECT_TRUE(FilesUnder(m_DiskD.path()).empty()) << "the file manager had no disk with room";
        }
    }
}

TEST_F(LiveRecording, ADiskThatGoesAwayWhileRecordingStopsOnlyTheFile) {
    Sim sim({});
    ASSERT_NE(sim.Port(), 0);
    CountingHandler handler;
    const int32_t id = StartLive(sim, handler, "V4", 1);
    ASSERT_TRUE(theMediaManager.IsLocalRecording(m_nGroup, id));
    ASSERT_TRUE(WaitUntil([&] { return handler.Video() >= 10; }, std::chrono::seconds(30)));
    // The recordings folder is removed under the running writer; on tmpfs the mount is also
    // detached lazily, so the disk itself goes away.
    std::error_code ec;
    fs::remove_all(Recordings(), ec);
    // Without a tmpfs of its own only the folder removal happens.
    if (m_Disk.tmpfs()) {
        umount2(m_Disk.path().c_str(), MNT_DETACH);
    }
    const int before = handler.Video();
    // The live video must go on: 25 more frames after the disk went.
    EXPECT_TRUE(WaitUntil([&] { return handler.Video() >= before + 25; }, std::chrono::seconds(30)));
    Stop(id);
    EXPECT_FALSE(theMediaManager.IsLocalRecording(m_nGroup, id));
}

// Last: it leaves D the disk in use for the library's file manager.
TEST_F(LiveRecording, ARecordingMovesOnToTheNextDiskWhenItsDiskFills) {
    // C a little below its maximum: the stream passes it within seconds.
    const uint64_t total = m_Disk.TotalBytes();
    // Fills C to 89 %, one point below its 90 % maximum: with 64 MiB total and nothing used,
    // 67108864 * 89 / 100 = 59726888 bytes.
    const uint64_t fill = total * 89 / 100 - m_Disk.UsedBytes();
    {
        std::ofstream out(m_Disk.path() + "/filler", std::ios::binary);
        const std::string chunk(1 << 20, 'f');
        // Each pass writes and subtracts a full MiB or the remainder, whichever is smaller.
        for (uint64_t left = fill; left > 0; left -= std::min<uint64_t>(left, chunk.size())) {
            out.write(chunk.data(), static_cast<std::streamsize>(std::min<uint64_t>(left, chunk.size())));
        }
    }
    // A larger picture size makes the stream pass C's maximum sooner.
    Sim sim({"--size", "704x576"});
    ASSERT_NE(sim.Port(), 0);
    CountingHandler handler;
    const int32_t id = StartLive(sim, handler, "V5", 7);
    ASSERT_TRUE(theMediaManager.IsLocalRecording(m_nGroup, id));
    // The move is seen as the first file under V5 on D.
    EXPECT_TRUE(WaitUntil([&] { return !FilesUnder(m_DiskD.path() + "/qlix_video/V5").empty(); },
                          std::chrono::seconds(60)))
        << "the recording went on on D";
    // Waiting for 50 frames and then 30 more gives both files frames before the stop.
    ASSERT_TRUE(WaitUntil([&] { return handler.Video() >= 50; }, std::chrono::seconds(30)));
    const int before = handler.Video();
    ASSERT_TRUE(WaitUntil([&] { return handler.Video() >= before + 30; }, std::chrono::seconds(30)));
    Stop(id);
    const std::vector<std::string> onC = FilesUnder(Recordings() + "/V5");
    const std::vector<std::string> onD = FilesUnder(m_DiskD.path() + "/qlix_video/V5");
    // One file on each disk: the recording closed its file on C and opened a single one on D.
    ASSERT_EQ(onC.size(), 1u);
    ASSERT_EQ(onD.size(), 1u);
    const int first = testsupport::ProbeH264Frames(onC[0]);
    const int second = testsupport::ProbeH264Frames(onD[0]);
    EXPECT_GT(first, 0);
    EXPECT_GT(second, 0);
    // The two files together must hold every received frame, so the switch lost none.
    EXPECT_EQ(first + second, handler.Video()) << "no frame lost at the move";
    // D had no stamp (0) and takes over with 0 + 1.
    EXPECT_EQ(platform::GetPrivateProfileInt("basen", "crtime", 0, "D:/qlix_video/vcfg.ini"), 1u);
    // C stopped growing after the move, so it stays below 95 %.
    EXPECT_LT(m_Disk.UsedPercent(), 95) << "C stopped growing";
}

}  // namespace
