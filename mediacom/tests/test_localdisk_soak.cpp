// Sixteen live streams of one group recording for a while onto two small
// disks that start almost full of old days with many files: the sessions
// stop and start again every few seconds, the disks stay within a file of
// their maximum, the oldest days go, every stop leaves a finished file, and
// the data threads keep the frame rate while days are deleted.
// QLIX_SOAK_SECONDS sets the length (20 s unless given).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MediaDataHandler.h"
#include "blockpool.h"
#include "mediacom/MediaClient.h"
#include "mediacom/MediaComManager.h"
#include "platform/DebugSink.h"
#include "platform/Drives.h"
#include "testsupport/MediaSim.h"
#include "testsupport/Probe.h"
#include "testsupport/SmallDisk.h"
#include "testsupport/TempDir.h"
#include "testsupport/Wait.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using mediasimtest::Sim;

namespace {

const bool g_privateMounts = testsupport::PrivateMountsAvailable();

constexpr int kStreams = 16;
constexpr int kMaxPercent = 80;
// Each small disk is 48 MiB (50,331,648 bytes), so at kMaxPercent its limit is 40,265,318 bytes
// (the product is truncated by integer division).
constexpr uint64_t kDiskBytes = 48u << 20;
constexpr int kOldDays = 3;
// A day is 3000 files of 4000 bytes, 12,000,000 bytes of data, so three old days on one disk fill
// about 71 % of it before block overhead, just under the 80 % maximum.
constexpr int kFilesPerDay = 3000;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Frame arrival per login: the longest pause between two frames, and the
// frames and time of every login.
class PacedHandler : public CMediaDataHandler {
public:
    // Frame types above 2 are left out, so neither the pauses nor the frame rate counts them;
    // m_nBytes adds head and payload lengths of the counted frames.
    void InputData(const MediaFrameRecord* f) override {
        if (f->nFrameType > 2) {
            return;
        }
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> lock(m_Lock);
        // The first frame after Begin only sets m_First, so the gap across a logout and the next
        // login never counts as a pause.
        if (m_bSeen) {
            m_dLongestMs = std::max(m_dLongestMs, Ms(now - m_Last));
        } else {
            m_First = now;
        }
        m_bSeen = true;
        m_Last = now;
        ++m_nFrames;
        m_nBytes += static_cast<uint64_t>(f->nHeadLen + f->nPayloadLen);
    }
    int32_t GetIndex() override { return 0; }
    uint32_t Control(videosdk_cmd_info*) override { return 0; }

    // Must run before Login, because frames may arrive before Login returns; the frame count is
    // saved so that End sees only this login's frames.
    void Begin() {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_bSeen = false;
        m_nLoginFrames = m_nFrames;
        m_Start = Clock::now();
    }
    void End() {
        std::lock_guard<std::mutex> lock(m_Lock);
        // From the first frame to the last: the register is not the stream's.
        const int frames = m_nFrames - m_nLoginFrames;
        // Streaming time runs from the first frame to the last, not from Begin, so the time spent
        // registering is left out.
        const double streamed = m_bSeen ? Ms(m_Last - m_First) / 1000.0 : 0;
        // Logins that streamed 2 s or less give no rate. Otherwise the rate counts intervals: for
        // example, 101 frames over 4.0 s give 100 / 4.0 = 25 frames/s.
        if (streamed > 2.0) {
            m_Rates.push_back((frames - 1) / streamed);
        }
        // Wall time from Begin to End, register included, is added for every login; ByteRate
        // divides by this total.
        m_dSeconds += Ms(Clock::now() - m_Start) / 1000.0;
    }
    // Bytes of video a second, over every login.
    double ByteRate() {
        std::lock_guard<std::mutex> lock(m_Lock);
        // Zero until some login has ended, since no seconds have been added before that.
        return m_dSeconds > 0 ? m_nBytes / m_dSeconds : 0;
    }
    double LongestMs() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_dLongestMs;
    }
    std::vector<double> Rates() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Rates;
    }

private:
    std::mutex m_Lock;
    bool m_bSeen = false;
    Clock::time_point m_Last, m_First, m_Start;
    double m_dLongestMs = 0;
    int m_nFrames = 0, m_nLoginFrames = 0;
    uint64_t m_nBytes = 0;
    double m_dSeconds = 0;
    std::vector<double> m_Rates;
};

class QuietCallback : public CCallbackInterface {
public:
    uint32_t Event(videosdk_cmd_info*) override { return 0; }
    // Returns a fixed code for every argument.
    uint32_t Operation2(int32_t) override { return 0x80FF0000u; }
};

// Writes kFilesPerDay files of 4000 bytes, named 0.avi upward, creating the folder first.
void WriteDay(const std::string& folder) {
    fs::create_directories(folder);
    const std::string bytes(4000, 'o');
    for (int i = 0; i < kFilesPerDay; ++i) {
        std::ofstream(folder + "/" + std::to_string(i) + ".avi", std::ios::binary) << bytes;
    }
}

struct Files {
    int finished = 0, temporary = 0;
    uint64_t largest = 0;
    std::vector<std::string> newest;  // a few finished recordings of today
};

// Counts only files whose path contains "/<today>/". Files ending in .tmp count as temporary, the
// others as finished. An error code is used, so an iteration error ends the walk instead of
// throwing.
Files Survey(const std::string& root, const std::string& today) {
    Files out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file(ec)) {
            continue;
        }
        const std::string path = it->path().string();
        if (path.find("/" + today + "/") == std::string::npos) {
            continue;
        }
        if (it->path().extension() == ".tmp") {
            ++out.temporary;
            continue;
        }
        ++out.finished;
        out.largest = std::max<uint64_t>(out.largest, it->file_size(ec));
        // Keeps the first eight finished files in the order the directory walk yields them.
        if (out.newest.size() < 8) {
            out.newest.push_back(path);
        }
    }
    return out;
}

TEST(LocalRecordingSoak, SixteenStreamsOnTwoSmallDisks) {
    const char* env = std::getenv("QLIX_SOAK_SECONDS");
    // An unset variable gives 20 s; any value below 5, including text that atoi reads as 0, is
    // raised to 5.
    const int seconds = env != nullptr ? std::max(5, std::atoi(env)) : 20;
    testsupport::TempDir base("soak");
    testsupport::SmallDisk c(base.file("c"), kDiskBytes);
    testsupport::SmallDisk d(base.file("d"), kDiskBytes);
    std::printf("disks on: %s, %d s, %d streams\n", c.kind(), seconds, kStreams);
    // Drive letters C and D now resolve to the two small disks. They are cleared again at the end
    // of the test.
    platform::DriveMap::instance().set('C', c.path());
    platform::DriveMap::instance().set('D', d.path());
    // Each disk gets kOldDays day folders under qlix_video/OLD, so six in all.
    for (int day = 1; day <= kOldDays; ++day) {
        char name[16];
        std::snprintf(name, sizeof name, "2015-06-%02d", day);
        WriteDay(c.path() + "/qlix_video/OLD/" + name + "/record");
        WriteDay(d.path() + "/qlix_video/OLD/" + name + "/record");
    }
    std::printf("start: C %d %%, D %d %%\n", c.UsedPercent(), d.UsedPercent());

    // Taken before the manager is configured, so that the final check sees every pool block of the
    // run returned.
    const int64_t blocksBefore = BKP_OutstandingBlocks();
    OCX_BASECONFIG config{};
    config.nVideoMax = 16;
    config.bLiveRecorder = 1;
    // A drive letter and its maximum percent for each disk, ended by a zero.
    const uint8_t pairs[] = {'C', kMaxPercent, 'D', kMaxPercent, 0};
    std::copy(std::begin(pairs), std::end(pairs), config.szPartitions);
    theMediaManager.SetVideoCount(&config);
    QuietCallback callback;
    const int32_t group = 9800;
    ASSERT_EQ(theMediaManager.CreateUiGroup(group, &callback, nullptr), 0u);

    Sim sim({"--size", "704x576"});
    ASSERT_NE(sim.Port(), 0);
    videosdk_userinfo user{};
    std::snprintf(user.szServerIp, sizeof user.szServerIp, "127.0.0.1");
    user.nServerPort = static_cast<uint16_t>(sim.Port());
    user.nGroupId = group;
    int32_t command = -1;
    // Logging in without a handler yields a command id. It is stored in user as nServerId, and
    // every stream's login copies it from there.
    ASSERT_EQ(theMediaManager.Login(&user, nullptr, &command, nullptr, nullptr), 0u);
    user.nServerId = command;

    // Used bytes beyond the maximum, sampled while the streams run.
    std::atomic<bool> running{true};
    uint64_t overC = 0, overD = 0;
    // Every 20 ms, records the largest amount of used bytes above each disk's limit. The sampler
    // runs until all streams have joined.
    std::thread sampler([&] {
        while (running.load()) {
            for (auto [disk, over] : {std::pair{&c, &overC}, std::pair{&d, &overD}}) {
                const uint64_t used = disk->UsedBytes();
                const uint64_t limit = disk->TotalBytes() * kMaxPercent / 100;
                *over = std::max<uint64_t>(*over, used > limit ? used - limit : 0);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    platform::DebugCapture debug;
    // One handler per stream, indexed by s. The vector is built at its full size and never
    // resized, so the handlers stay in place while threads use them.
    std::vector<PacedHandler> handlers(kStreams);
    std::atomic<int> logins{0}, failures{0};
    const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> streams;
    for (int s = 0; s < kStreams; ++s) {
        streams.emplace_back([&, s] {
            char param[128];
            // Stream s uses channel s + 1 and license S01 to S16.
            std::snprintf(param, sizeof param, R"({"CHANNEL":%d,"DATATYPE":1,"VEHICLELICENSE":"S%02d"})", s + 1, s + 1);
            for (int round = 0; Clock::now() < end; ++round) {
                videosdk_userinfo u = user;
                videosdk_in_clientinfo client{0xF002, 0, 100 + s, group};
                int32_t id = -1;
                handlers[s].Begin();
                if (theMediaManager.Login(&u, &handlers[s], &id, param, &client) != 0) {
                    ++failures;
                    // A failed login is counted and retried after 500 ms; the test expects no
                    // failures.
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                    continue;
                }
                ++logins;
                // 3 to 6 s per file, different for each stream.
                const auto run = std::chrono::milliseconds(3000 + 211 * ((s * 7 + round * 3) % 15));
                // Capped at the deadline, so the last round of every stream stops by end.
                std::this_thread::sleep_until(std::min(end, Clock::now() + run));
                videosdk_cmd_info stop{};
                stop.nGroupId = group;
                theMediaManager.Logout(&stop, id);
                // End runs after Logout, so frames delivered up to the stop are counted.
                handlers[s].End();
                // The file names have a second's resolution.
                std::this_thread::sleep_for(std::chrono::milliseconds(1100));
            }
        });
    }
    for (std::thread& t : streams) {
        t.join();
    }
    running.store(false);
    sampler.join();
    EXPECT_EQ(theMediaManager.DeleteUiGroup(group), 0u);

    // What the run left.
    char today[16];
    // Today's local date as YYYY-MM-DD, the folder name that Survey filters on.
    const time_t now = time(nullptr);
    struct tm t{};
    localtime_r(&now, &t);
    std::strftime(today, sizeof today, "%Y-%m-%d", &t);
    Files files = Survey(c.path(), today);
    const Files onD = Survey(d.path(), today);
    files.finished += onD.finished;
    files.temporary += onD.temporary;
    files.largest = std::max(files.largest, onD.largest);
    files.newest.insert(files.newest.end(), onD.newest.begin(), onD.newest.end());
    // Counts the old day folders still left on both disks, out of the six written.
    int oldDaysLeft = 0;
    for (const std::string& disk : {c.path(), d.path()}) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(disk + "/qlix_video/OLD", ec)) {
            oldDaysLeft += e.is_directory() ? 1 : 0;
        }
    }
    // slowest starts high so that the first real rate replaces it. longest and byteRate take the
    // worst value over all streams.
    double longest = 0, slowest = 1e9, byteRate = 0;
    for (PacedHandler& h : handlers) {
        longest = std::max(longest, h.LongestMs());
        byteRate = std::max(byteRate, h.ByteRate());
        for (const double rate : h.Rates()) {
            slowest = std::min(slowest, rate);
        }
    }
    // The deletions: "date dir <path>: <n> files deleted in <ms> ms."
    int deletions = 0, mostFiles = 0;
    unsigned longestDeletion = 0;
    for (const std::string& line : debug.entries()) {
        int n = 0;
        unsigned ms = 0;
        // Only lines that start with "date dir " are parsed, and only from their first ": ". For
        // example, "date dir X: 3000 files deleted in 120 ms." gives n = 3000 and ms = 120.
        const size_t at = line.find(": ");
        if (line.rfind("date dir ", 0) == 0 && at != std::string::npos &&
            std::sscanf(line.c_str() + at, ": %d files deleted in %u ms.", &n, &ms) == 2) {
            ++deletions;
            mostFiles = std::max(mostFiles, n);
            longestDeletion = std::max(longestDeletion, ms);
        }
    }
    // A stream writes on past its disk's maximum until the manager has seen
    // the disk full (kWatchMs) and the stream's next key frame (a second).
    const double streamSeconds = 1.5;
    // Allowed overshoot is every stream writing 1.5 s at the highest byte rate. For example, at
    // 102,400 bytes/s this is 16 × 1.5 × 102,400 = 2,457,600 bytes, about 2.34 MiB.
    const uint64_t bound = static_cast<uint64_t>(kStreams * streamSeconds * byteRate);
    std::printf("logins %d (failed %d), files kept %d, largest %.2f MiB, .tmp %d, old days left %d of %d\n",
                logins.load(), failures.load(), files.finished, files.largest / 1048576.0, files.temporary,
                oldDaysLeft, 2 * kOldDays);
    std::printf("beyond the maximum: C %.2f MiB, D %.2f MiB; end: C %d %%, D %d %%\n", overC / 1048576.0,
                overD / 1048576.0, c.UsedPercent(), d.UsedPercent());
    // Shows the worst overshoot both as seconds of every stream and as a count of the largest
    // finished file.
    std::printf("beyond the maximum at most: %.2f s of every stream (%.2f MiB/s a stream); %.2f files\n",
                std::max(overC, overD) / byteRate / kStreams, byteRate / 1048576.0,
                static_cast<double>(std::max(overC, overD)) / static_cast<double>(files.largest));
    std::printf("deletions %d, the largest %d files in %u ms\n", deletions, mostFiles, longestDeletion);
    std::printf("longest pause between two frames of a stream %.0f ms; slowest stream %.1f frames/s\n", longest,
                slowest);

    EXPECT_EQ(failures.load(), 0);
    // A .tmp file under today's folder means a stop left its recording unfinished.
    EXPECT_EQ(files.temporary, 0) << "every stop finished its file";
    EXPECT_LT(oldDaysLeft, 2 * kOldDays) << "the oldest days went";
    EXPECT_LE(overC, bound) << "C stays within a moment of every stream of its maximum";
    EXPECT_LE(overD, bound) << "D stays within a moment of every stream of its maximum";
    // Since every old day holds kFilesPerDay files, this holds only if some single deletion
    // removed a whole day.
    EXPECT_GE(mostFiles, kFilesPerDay) << "a day of many files was deleted while the streams ran";
    EXPECT_GE(slowest, 23.0) << "25 frames/s while days were deleted";
    EXPECT_LT(longest, 1000.0);
    // Up to eight files per disk must each decode to at least one H.264 frame.
    for (const std::string& path : files.newest) {
        EXPECT_GT(testsupport::ProbeH264Frames(path), 0) << path;
    }
    // The manager is set back to a config without partitions or the live recorder before the pool
    // blocks are compared.
    OCX_BASECONFIG plain{};
    plain.nVideoMax = 16;
    theMediaManager.SetVideoCount(&plain);
    EXPECT_EQ(BKP_OutstandingBlocks(), blocksBefore);
    platform::DriveMap::instance().set('C', "");
    platform::DriveMap::instance().set('D', "");
}

}  // namespace
