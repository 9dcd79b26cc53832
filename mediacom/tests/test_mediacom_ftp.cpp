// FTP downloads against a real FTP server on loopback (pyftpdlib, see
// testsupport/FtpServer.h) serving files the simulator's recorder wrote: the
// file becomes an AVI file FFmpeg's tools read with every frame of the
// source, with the same progress and end messages as a streamed download,
// and every way a server can fail ends the download as a streamed one ends.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "MediaDataHandler.h"
#include "blockpool.h"
#include "mediacom/MediaClient.h"
#include "mediacom/MediaComManager.h"
#include "testsupport/DevicePackets.h"
#include "testsupport/FtpServer.h"
#include "testsupport/MediaSim.h"
#include "testsupport/Probe.h"
#include "testsupport/TempDir.h"
#include "testsupport/Wait.h"

namespace fs = std::filesystem;
using testsupport::FtpServer;
using testsupport::WaitUntil;

namespace {

constexpr uint32_t kDownloadState = 0x10000A;

// The download messages of the group, in order.
class StateLog : public CCallbackInterface {
public:
    uint32_t Event(videosdk_cmd_info* info) override {
        // Only texts of the download-state command id are kept. The lock is needed because the
        // tests read the log from their own thread while messages arrive.
        if (info != nullptr && info->nCmd == static_cast<int32_t>(kDownloadState) && info->pText != nullptr) {
            std::lock_guard<std::mutex> guard(m_Lock);
            m_Texts.emplace_back(info->pText, static_cast<size_t>(info->nTextLen));
        }
        return 0;
    }
    uint32_t Operation2(int32_t) override { return 0x80FF0000u; }
    std::vector<std::string> Texts() {
        std::lock_guard<std::mutex> guard(m_Lock);
        return m_Texts;
    }
    void Clear() {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Texts.clear();
    }
    // The "STATE" of the end message, once one came; -1 before.
    int EndState() {
        // Texts are checked in arrival order, and within each text the states 0, 1 and 3, so the
        // first text holding an end state decides the result. For example,
        // {"DOWNLOADSTATE":{"STATE":1}} gives 1. STATE 2 is never taken as an end.
        for (const std::string& t : Texts()) {
            for (int s : {0, 1, 3}) {
                if (t.find("\"DOWNLOADSTATE\":{") != std::string::npos &&
                    t.find("\"STATE\":" + std::to_string(s) + "}") != std::string::npos) {
                    return s;
                }
                // An end with STATE 0 carries more fields after it, so it ends in a comma rather
                // than a brace. This check does not need the DOWNLOADSTATE key.
                if (s == 0 && t.find("\"STATE\":0,") != std::string::npos) {
                    return 0;  // with the restart fields after it
                }
            }
        }
        return -1;
    }
    std::string EndText() {
        for (const std::string& t : Texts()) {
            // Returns the first text with a STATE other than 2, or an empty string if there is
            // none. It only feeds failure messages and the restart-field checks.
            if (t.find("\"STATE\"") != std::string::npos && t.find("\"STATE\":2") == std::string::npos) {
                return t;
            }
        }
        return "";
    }

private:
    std::mutex m_Lock;
    std::vector<std::string> m_Texts;
};

class CountingHandler : public CMediaDataHandler {
public:
    void InputData(const MediaFrameRecord* f) override {
        // Frame types 0 to 2 count as video, the same rule WriteRecording applies to the frame
        // log, so the two counts compare directly.
        if (f->nFrameType <= 2) {
            ++m_nVideo;
        }
    }
    void Notify(int32_t message, void*) override {
        // Only progress notifications are counted; the tests need just one or more to show that
        // progress was reported.
        if (message == MEDIA_NOTIFY_DOWNLOAD_PROGRESS) {
            ++m_nProgress;
        }
    }
    int32_t GetIndex() override { return 0; }
    uint32_t Control(videosdk_cmd_info*) override { return 0; }
    int Video() const { return m_nVideo.load(); }
    int Progress() const { return m_nProgress.load(); }

private:
    // These are atomic because the session's threads increment them while the test thread reads
    // them.
    std::atomic<int> m_nVideo{0}, m_nProgress{0};
};

// A recorded file as the simulator's recorder writes it, and how many video
// frames it holds.
struct Recording {
    std::string path;
    int videoFrames = 0;
};

Recording WriteRecording(const std::string& path, const std::string& format, int frames) {
    // videoFrames stays 0 if the simulator fails, and each caller's assertion on the frame count
    // catches that.
    Recording r{path, 0};
    const std::string log = path + ".frames";
    // The paths are single-quoted for the shell so that names with unusual bytes pass through
    // intact. The simulator writes both the stream and a per-frame log that gives the expected
    // count.
    const std::string cmd = std::string(MEDIASIM_PATH) + " --write-stream '" + path + "' --frame-log '" + log +
                            "' --stream-format " + format + " --frames " + std::to_string(frames) +
                            " --gop 10 > /dev/null";
    if (std::system(cmd.c_str()) != 0) {
        return r;
    }
    // Counts video frames from the frame log rather than by parsing the stream. The log file is
    // removed afterwards so it is never served as a recording.
    for (const Json::Value& v : mediasimtest::ReadFrameLog(log)) {
        const int type = v["type"].asInt();
        r.videoFrames += type <= 2 ? 1 : 0;
    }
    fs::remove(log);
    return r;
}

// Each fixture takes the next id, so every test works in a UI group that no earlier test has used.
std::atomic<int32_t> g_nextGroup{9900};

class FtpDownload : public ::testing::Test {
protected:
    void SetUp() override {
        // Snapshotted before any session exists; TearDown requires the same count after the group
        // is deleted, so a leaked block in any download fails the test.
        m_nBlocksBefore = BKP_OutstandingBlocks();
        OCX_BASECONFIG config{};
        config.nVideoMax = 16;
        theMediaManager.SetVideoCount(&config);  // typefor 0: s20150608
        m_nGroup = g_nextGroup++;
        // The group reports its messages to m_States, which is how WaitEnd observes the end of a
        // download.
        ASSERT_EQ(theMediaManager.CreateUiGroup(m_nGroup, &m_States, nullptr), 0u);
    }
    void TearDown() override {
        EXPECT_EQ(theMediaManager.DeleteUiGroup(m_nGroup), 0u);
        EXPECT_EQ(BKP_OutstandingBlocks(), m_nBlocksBefore) << "every block of the sessions is back";
    }

    // Logs an FTP download in; its login result, the connection id in *id.
    uint32_t Start(int port, const std::string& param, bool toFile, CMediaDataHandler* handler, int32_t* id,
                   int32_t request = 0xF007) {
        videosdk_userinfo user{};
        std::snprintf(user.szServerIp, sizeof user.szServerIp, "127.0.0.1");
        user.nServerPort = static_cast<uint16_t>(port);
        user.nGroupId = m_nGroup;
        // The first login to a port opens a command session, and later downloads to the same port
        // reuse its id as nServerId. m_Commands lives only as long as one fixture, so each test
        // opens its own command sessions.
        if (m_Commands.count(port) == 0) {  // one command session per server
            int32_t command = -1;
            EXPECT_EQ(theMediaManager.Login(&user, nullptr, &command, nullptr, nullptr), 0u);
            m_Commands[port] = command;
        }
        user.nServerId = m_Commands[port];
        // request defaults to 0xF007 (download); the live streams pass 0xF002. The second field
        // selects writing to a file.
        videosdk_in_clientinfo client{request, toFile ? 1 : 0, 61, m_nGroup};
        // Returns the login result; the connection id is written to *id.
        return theMediaManager.Login(&user, handler, id, param.c_str(), &client);
    }
    void Stop(int32_t id) {
        videosdk_cmd_info stop{};
        stop.nGroupId = m_nGroup;
        theMediaManager.Logout(&stop, id);
    }
    bool WaitEnd(std::chrono::milliseconds bound = std::chrono::milliseconds(60000)) {
        // Waits until EndState finds any end message, by default up to 60 s. The caller then
        // checks which state it was.
        return WaitUntil([&] { return m_States.EndState() >= 0; }, bound);
    }

    testsupport::TempDir m_Dir{"ftp"};
    StateLog m_States;
    int32_t m_nGroup = 0;
    int64_t m_nBlocksBefore = 0;
    std::map<int, int32_t> m_Commands;
};

std::string Param(const std::string& file, const std::string& more = "") {
    // jsoncpp sorts object keys, so the text looks like
    // {"CHANNEL":1,"FILENAME":"a.bin","REMOTETYPE":1}.
    Json::Value v(Json::objectValue);
    v["REMOTETYPE"] = 1;
    v["CHANNEL"] = 1;
    v["FILENAME"] = file;
    std::string text = Json::FastWriter().write(v);
    text.pop_back();  // the line feed
    if (!more.empty()) {
        // Turns the closing brace into a comma and appends the extra fields. For example, more
        // "PASSIVE":0 gives {...,"REMOTETYPE":1,"PASSIVE":0}.
        text.back() = ',';
        text += more + "}";
    }
    return text;
}

TEST_F(FtpDownload, FilesBecomeAviFilesWithEveryFrameInEachModeAndLogin) {
    struct Case {
        const char* name;
        const char* file;
        int frames;
        std::vector<std::string> server;
        std::string more;
        const char* dataCommand;  // how the server was asked for the data connection
    };
    const std::vector<std::string> userOnly{"--user", "rec", "--password", "pw", "--no-anonymous"};
    const Case cases[] = {
        {"passive, anonymous", "rec-1.bin", 60, {}, "", "EPSV"},
        {"active, anonymous", "rec-2.bin", 60, {}, R"("PASSIVE":0)", "EPRT"},
        {"passive, user", "rec-3.bin", 60, userOnly, R"("USERNAME":"rec","PASSWORD":"pw")", "EPSV"},
        {"active, user", "rec-4.bin", 60, userOnly, R"("USERNAME":"rec","PASSWORD":"pw","PASSIVE":2)", "EPRT"},
        {"a name in another script", "\xE8\xBD\xA6\xE8\xBE\x86-1.bin", 60, {}, R"("PASSIVE":1)", "EPSV"},
        // Many times what a read takes: the transfer pauses and goes on.
        {"a large file", "rec-5.bin", 1500, {}, "", "EPSV"},
    };
    for (const Case& c : cases) {
        // The recording is written into the directory the FTP server serves, so c.file is both the
        // local name and the remote FILENAME.
        const Recording rec = WriteRecording(m_Dir.file(c.file), "s20150608", c.frames);
        ASSERT_EQ(rec.videoFrames, c.frames) << c.name;
        const std::string log = m_Dir.file("commands.log");
        // The command log is removed before each case so that the searches below see only this
        // case's commands.
        fs::remove(log);
        std::vector<std::string> args = c.server;
        args.insert(args.end(), {"--log", log});
        FtpServer server(m_Dir.path(), args);
        ASSERT_NE(server.Port(), 0) << c.name;
        // &c - cases is the case's index, so the outputs are out-0.avi to out-5.avi and never
        // overwrite each other.
        const std::string avi = m_Dir.file(std::string("out-") + std::to_string(&c - cases) + ".avi");
        std::string more = R"("SAVETO":")" + avi + "\"";
        if (!c.more.empty()) {
            more += "," + c.more;
        }
        CountingHandler handler;
        m_States.Clear();
        int32_t id = -1;
        ASSERT_EQ(Start(server.Port(), Param(c.file, more), true, &handler, &id), 0u) << c.name;
        ASSERT_TRUE(WaitEnd()) << c.name;
        EXPECT_EQ(m_States.EndState(), 1) << c.name << ": " << m_States.EndText();
        EXPECT_EQ(handler.Video(), rec.videoFrames) << c.name;
        EXPECT_GT(handler.Progress(), 0) << c.name << ": progress of the download";
        // The frame count read back from the AVI must match the recording, not just the number of
        // frames the handler received.
        EXPECT_EQ(testsupport::ProbeH264Frames(avi), rec.videoFrames) << c.name;
        Stop(id);
        std::ifstream in(log);
        const std::string commands((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Shows that PASSIVE absent or 1 led to EPSV, and PASSIVE 0 or 2 led to EPRT.
        EXPECT_NE(commands.find(std::string("<- ") + c.dataCommand), std::string::npos) << c.name << "\n" << commands;
        // USER anonymous must appear exactly when the server was started without user options.
        EXPECT_EQ(commands.find("<- USER anonymous") == std::string::npos, !c.server.empty()) << c.name;
    }
}

TEST_F(FtpDownload, LoginsThatCannotStartGiveTheirCode) {
    WriteRecording(m_Dir.file("rec.bin"), "s20150608", 10);
    FtpServer plain(m_Dir.path());
    FtpServer refusing(m_Dir.path(), {"--refuse-login"});
    ASSERT_NE(plain.Port(), 0);
    ASSERT_NE(refusing.Port(), 0);
    // A port nothing listens on: one the kernel gave and took back.
    int closed = 0;
    {
        // The server closes when this block ends, leaving a port number that was just in use but
        // now has no listener.
        FtpServer gone(m_Dir.path());
        closed = gone.Port();
    }
    struct Case {
        const char* name;
        int port;
        std::string param;
        uint32_t code;
    };
    // Each of these fails inside Login itself, so the code is checked directly and no end message
    // is awaited.
    const Case cases[] = {
        {"no file name", plain.Port(), R"({"REMOTETYPE":1,"CHANNEL":1})", 0x80060000u},
        {"a missing file", plain.Port(), Param("no-such.bin"), 0x80020005u},
        {"a refused login", refusing.Port(), Param("rec.bin"), 0x80010003u},
        {"a closed port", closed, Param("rec.bin"), 0x80010003u},
        {"a file that cannot be made", plain.Port(), Param("rec.bin", R"("SAVETO":"/proc/no/such.avi")"), 0x8002001Fu},
    };
    for (const Case& c : cases) {
        CountingHandler handler;
        int32_t id = -1;
        EXPECT_EQ(Start(c.port, c.param, true, &handler, &id), c.code) << c.name;
    }
}

TEST_F(FtpDownload, AnEmptyFileEndsAtOnce) {
    // Writes a zero-byte file through a temporary stream that closes at the end of the statement.
    std::ofstream(m_Dir.file("empty.bin")).flush();
    FtpServer server(m_Dir.path());
    ASSERT_NE(server.Port(), 0);
    // The same empty file is fetched first as a section and then to a file. The section ends with
    // STATE 3 and the file download with STATE 1.
    for (const bool toFile : {false, true}) {
        m_States.Clear();
        CountingHandler handler;
        const std::string avi = m_Dir.file("empty.avi");
        int32_t id = -1;
        ASSERT_EQ(Start(server.Port(), Param("empty.bin", toFile ? R"("SAVETO":")" + avi + "\"" : ""), toFile,
                        &handler, &id),
                  0u);
        ASSERT_TRUE(WaitEnd());
        EXPECT_EQ(m_States.EndState(), toFile ? 1 : 3) << m_States.EndText();
        // The temporary .tmp name must also be gone, so an empty transfer leaves no output behind.
        EXPECT_FALSE(fs::exists(avi)) << "no file for nothing";
        EXPECT_FALSE(fs::exists(avi + ".tmp"));
        Stop(id);
    }
}

// A transfer that breaks ends with "STATE" 0 and the fields a restart starts
// from; one whose server falls silent ends so within the silence bound, while
// a live stream on the same data thread keeps its frame rate.
TEST_F(FtpDownload, BrokenAndSilentTransfersEndWithTheirRestartFields) {
    const Recording rec = WriteRecording(m_Dir.file("rec.bin"), "s20150608", 200);
    ASSERT_GT(rec.videoFrames, 0);
    // A byte count handed to the server, which closes or stalls once that much of the file has
    // been sent.
    const auto half = std::to_string(fs::file_size(rec.path) / 2);
    // Used only in the silent case, as the source of live streams that share data threads with the
    // download.
    mediasimtest::Sim live({});
    ASSERT_NE(live.Port(), 0);
    for (const bool silent : {false, true}) {
        const char* name = silent ? "silent mid-file" : "closed mid-file";
        FtpServer server(m_Dir.path(), {silent ? "--stall-after" : "--close-after", half});
        ASSERT_NE(server.Port(), 0);
        m_States.Clear();
        CountingHandler handler;
        const std::string avi = m_Dir.file(std::string("broken-") + (silent ? "s" : "c") + ".avi");
        int32_t id = -1;
        const auto start = testsupport::Clock::now();
        ASSERT_EQ(Start(server.Port(), Param("rec.bin", R"("SAVETO":")" + avi + "\""), true, &handler, &id), 0u);
        // Live streams of this group until one shares the download's data thread.
        std::vector<int32_t> lives;
        std::vector<std::unique_ptr<CountingHandler>> liveHandlers;
        CountingHandler* neighbour = nullptr;
        // Sessions whose slot indexes are equal modulo 8 are treated here as sharing a data
        // thread. For example, a download in slot 3 shares with a live stream in slot 11.
        const int32_t slot = theMediaManager.GetSession(m_nGroup, id)->GetSlotIndex();
        // Opens up to 10 live streams and stops at the first that shares the download's thread.
        // The closed case needs none.
        while (silent && neighbour == nullptr && lives.size() < 10) {
            liveHandlers.push_back(std::make_unique<CountingHandler>());
            int32_t liveId = -1;
            ASSERT_EQ(Start(live.Port(), R"({"CHANNEL":1,"DATATYPE":1})", false, liveHandlers.back().get(), &liveId,
                            0xF002),
                      0u);
            lives.push_back(liveId);
            if (theMediaManager.GetSession(m_nGroup, liveId)->GetSlotIndex() % 8 == slot % 8) {
                neighbour = liveHandlers.back().get();
            }
        }
        // The neighbour's frame count when measuring starts, so only frames arriving while the
        // download is stalled count toward the rate.
        const int liveBefore = neighbour != nullptr ? neighbour->Video() : 0;
        const auto liveStart = testsupport::Clock::now();
        ASSERT_TRUE(WaitEnd(std::chrono::milliseconds(40000))) << name;
        const int took = static_cast<int>(testsupport::MsSince(start));
        const std::string end = m_States.EndText();
        EXPECT_EQ(m_States.EndState(), 0) << name << ": " << end;
        // The end text must name every one of these restart fields.
        for (const char* field : {"\"PTSH\"", "\"PTSL\"", "\"PACNT\"", "\"TIMEH\"", "\"TIMEL\""}) {
            EXPECT_NE(end.find(field), std::string::npos) << name << ": " << field << " in " << end;
        }
        EXPECT_GT(handler.Video(), 0) << name;
        // The download broke at half its bytes, so it delivered some but not all of the frames.
        EXPECT_LT(handler.Video(), rec.videoFrames) << name;
        EXPECT_EQ(testsupport::ProbeH264Frames(avi), handler.Video()) << name << ": the part that came is kept";
        if (silent) {
            // The silence bound (15 s), and at most a monitor pass and a slack more.
            EXPECT_GE(took, 15000);
            // The lower bound shows the download waited out the silence; the upper bound allows
            // one monitor pass plus slack.
            EXPECT_LT(took, 25000);
            ASSERT_NE(neighbour, nullptr) << "a live stream on the download's data thread";
            const double seconds = testsupport::MsSince(liveStart) / 1000.0;
            const double rate = (neighbour->Video() - liveBefore) / seconds;
            // More than 20 frames per second means the stalled download did not hold up the data
            // thread it shares.
            EXPECT_GT(rate, 20.0) << "the live stream beside the silent download";
            std::printf("%s: ended after %d ms; the live stream beside it: %.1f frames/s\n", name, took, rate);
        }
        Stop(id);
        for (const int32_t liveId : lives) {
            Stop(liveId);
        }
    }
    // A section download (no file) that breaks is a failure too.
    FtpServer server(m_Dir.path(), {"--close-after", half});
    ASSERT_NE(server.Port(), 0);
    m_States.Clear();
    CountingHandler handler;
    int32_t id = -1;
    // toFile false with no SAVETO: the broken section must still end with STATE 0.
    ASSERT_EQ(Start(server.Port(), Param("rec.bin"), false, &handler, &id), 0u);
    ASSERT_TRUE(WaitEnd());
    EXPECT_EQ(m_States.EndState(), 0) << m_States.EndText();
    Stop(id);
}

TEST_F(FtpDownload, CommandsAreRefusedAndAStopWhileReadingLeavesAValidFile) {
    const Recording rec = WriteRecording(m_Dir.file("rec.bin"), "s20150608", 400);
    // Half the file, then silence: the stop comes while reads wait for more.
    FtpServer server(m_Dir.path(), {"--stall-after", std::to_string(fs::file_size(rec.path) / 2)});
    ASSERT_NE(server.Port(), 0);
    CountingHandler handler;
    const std::string avi = m_Dir.file("stopped.avi");
    int32_t id = -1;
    ASSERT_EQ(Start(server.Port(), Param("rec.bin", R"("SAVETO":")" + avi + "\""), true, &handler, &id), 0u);
    const std::string control = R"({"CTRLFLAG":1})";
    videosdk_cmd_info cmd{};
    cmd.nCmd = 0xF008;
    cmd.nGroupId = m_nGroup;
    // Sending this command on the download's session rather than on the command session is what
    // the expected refusal code checks.
    cmd.nServerId = id;  // sent on the download's own session
    cmd.pText = const_cast<char*>(control.c_str());
    cmd.nTextLen = static_cast<int32_t>(control.size());
    EXPECT_EQ(theMediaManager.SendMsgToSvr(&cmd), 0x80F00006u);
    // Allows 10 frames of slack below half, since the stall falls at half the bytes and not
    // exactly at half the frames.
    ASSERT_TRUE(WaitUntil([&] { return handler.Video() >= rec.videoFrames / 2 - 10; }));
    // Reads one after the other, as the monitor makes them, while the stop
    // comes: the stop waits for the read in progress and no read follows it.
    CMediaClient* session = theMediaManager.GetSession(m_nGroup, id);
    ASSERT_NE(session, nullptr);
    std::atomic<bool> reading{true};
    std::atomic<int> reads{0};
    // Calls FtpReadOn back to back on its own thread, as the monitor does, so a read is in
    // progress when Stop runs.
    std::thread reader([&] {
        while (reading.load()) {
            session->FtpReadOn();
            ++reads;
        }
    });
    // Three completed reads show the reader is running before the stop is sent.
    ASSERT_TRUE(WaitUntil([&] { return reads.load() >= 3; }));
    Stop(id);
    // The reader is stopped only after Logout returns, so reads keep being attempted during and
    // after the stop.
    reading.store(false);
    reader.join();
    // The AVI must hold exactly the frames the handler received, and no .tmp file may remain after
    // the stop.
    const int frames = testsupport::ProbeH264Frames(avi);
    EXPECT_EQ(frames, handler.Video());
    EXPECT_LT(frames, rec.videoFrames);
    EXPECT_FALSE(fs::exists(avi + ".tmp"));
}

}  // namespace
