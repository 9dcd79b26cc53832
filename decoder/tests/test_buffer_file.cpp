// The frame buffer file: frames back in order and whole, roll-over, a reader
// catching up with its writer, reads of bytes not yet in the file, and the
// head-second count.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "decoder/BufferFile.h"
#include "platform/DebugSink.h"
#include "testsupport/TempDir.h"
#include "testsupport/Wait.h"

namespace {

namespace fs = std::filesystem;

// A frame with its bytes: header then payload, both derived from the number
// so that any mix-up of frames or offsets shows.
struct Frame {
    MediaFrameRecord rec{};
    std::vector<uint8_t> bytes;

    Frame(int32_t number, uint8_t type, uint8_t headLen, int32_t payload, int64_t frameTime = 0) {
        rec.nTimeStamp = 1000u + uint64_t(number) * 40u;
        rec.nFrameType = type;
        rec.nCodec = type >= 3 ? 7 : 0;
        rec.nHeadLen = headLen;
        rec.nFrameNo = number;
        rec.nPayloadLen = payload;
        rec.nFrameTime = frameTime;
        rec.nChannel = number % 3;
        bytes.resize(size_t(headLen) + size_t(payload));
        for (size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = uint8_t(number * 131 + i * 7 + (i >> 8));
        }
        rec.pData = bytes.data();
    }
};

// "" when the frame read back is the frame put in.
std::string Same(const MediaFrameRecord& got, const Frame& want) {
    const MediaFrameRecord& w = want.rec;
    if (got.nTimeStamp != w.nTimeStamp || got.nFrameType != w.nFrameType || got.nCodec != w.nCodec ||
        got.nHeadLen != w.nHeadLen || got.nFrameNo != w.nFrameNo || got.nPayloadLen != w.nPayloadLen ||
        got.nFrameTime != w.nFrameTime || got.nChannel != w.nChannel) {
        return "record of frame " + std::to_string(w.nFrameNo) + " differs (got frame " +
               std::to_string(got.nFrameNo) + ")";
    }
    if (got.pData == nullptr || std::memcmp(got.pData, want.bytes.data(), want.bytes.size()) != 0) {
        return "bytes of frame " + std::to_string(w.nFrameNo) + " differ";
    }
    return "";
}

int CountLines(const platform::DebugCapture& debug, const std::string& needle) {
    int n = 0;
    for (const std::string& e : debug.entries()) {
        n += e.find(needle) != std::string::npos;
    }
    return n;
}

// Every test gets its own temporary folder as TMPDIR.
class BufferFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("TMPDIR");
        if (old != nullptr) oldTmp_ = old;
        hadTmp_ = old != nullptr;
        setenv("TMPDIR", tmp_.path().c_str(), 1);
    }
    void TearDown() override {
        if (hadTmp_) {
            setenv("TMPDIR", oldTmp_.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }
    static CBufferFile::Options Fast(int64_t limit = CBufferFile::kFileLimit) {
        CBufferFile::Options o;
        o.nFileLimit = limit;
        o.nShortPauseMs = 0;
        o.nLongPauseMs = 0;
        return o;
    }

    testsupport::TempDir tmp_{"bufferfile"};
    std::string oldTmp_;
    bool hadTmp_ = false;
};

TEST_F(BufferFileTest, FilesLiveInTheQlixFolderAndGoWithTheObject) {
    std::string name;
    {
        platform::DebugCapture debug;
        CBufferFile buffer;
        EXPECT_EQ(buffer.GetCurFileName(), "");
        ASSERT_TRUE(buffer.Init());
        name = buffer.GetCurFileName();
        const std::string folder = tmp_.path() + "/qlix/";
        EXPECT_EQ(name.rfind(folder + "qlix.t", 0), 0u) << name;
        EXPECT_EQ(name.substr(name.size() - 8), ".000.tmp") << name;
        EXPECT_TRUE(fs::exists(name));
        // Nobody but the user may look at the buffered video.
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_TRUE(debug.contains("Start create new buffer file index=0, name=" + name + "."));
        EXPECT_TRUE(debug.contains("Start read new buffer file index=0, name=" + name + "."));
        EXPECT_TRUE(buffer.Init());  // again: nothing changes
        EXPECT_EQ(buffer.GetCurFileName(), name);
        Frame f(1, 0, 4, 100);
        EXPECT_TRUE(buffer.PutFrame(&f.rec));
    }
    EXPECT_FALSE(fs::exists(name));
}

TEST_F(BufferFileTest, InitFailsWithoutAUsableFolder) {
    // TMPDIR names a file: no folder can be made under it.
    const std::string file = tmp_.write("plainfile", "x");
    setenv("TMPDIR", file.c_str(), 1);
    CBufferFile buffer(Fast());
    EXPECT_FALSE(buffer.Init());
    Frame f(1, 0, 4, 100);
    EXPECT_FALSE(buffer.PutFrame(&f.rec));
    MediaFrameRecord out{};
    EXPECT_FALSE(buffer.GetFrameInfo(&out));
}

TEST_F(BufferFileTest, FramesComeBackWholeAndInOrder) {
    CBufferFile buffer(Fast());
    ASSERT_TRUE(buffer.Init());
    MediaFrameRecord out{};
    EXPECT_FALSE(buffer.GetFrameInfo(&out));  // nothing yet
    std::vector<std::unique_ptr<Frame>> frames;
    // Key, other video, audio, control; headers of 0 to 255 bytes; payloads
    // from empty to well past the first read buffer (0x4000).
    const struct {
        uint8_t type, head;
        int32_t payload;
    } shapes[] = {{0, 36, 5000}, {1, 12, 1}, {3, 4, 320}, {2, 0, 70000}, {4, 255, 0}, {0, 36, 0x4000}, {1, 12, 9}};
    int n = 0;
    for (int round = 0; round < 3; ++round) {
        for (const auto& s : shapes) {
            frames.push_back(std::make_unique<Frame>(n++, s.type, s.head, s.payload));
            ASSERT_TRUE(buffer.PutFrame(&frames.back()->rec));
        }
    }
    EXPECT_EQ(buffer.GetFrameCount(), n);
    for (const auto& f : frames) {
        ASSERT_TRUE(buffer.GetFrameInfo(&out));
        ASSERT_EQ(Same(out, *f), "");
    }
    EXPECT_FALSE(buffer.GetFrameInfo(&out));
    EXPECT_EQ(buffer.GetFrameCount(), 0);
}

TEST_F(BufferFileTest, BadFramesAreRefused) {
    CBufferFile buffer(Fast());
    ASSERT_TRUE(buffer.Init());
    Frame ok(1, 0, 4, 10);
    uint8_t small[16] = {};
    struct Case {
        const char* what;
        MediaFrameRecord rec;
    };
    std::vector<Case> cases;
    const auto with = [&](const char* what, auto change) {
        Case c{what, ok.rec};
        change(c.rec);
        cases.push_back(c);
    };
    with("null data", [](MediaFrameRecord& r) { r.pData = nullptr; });
    with("negative payload", [](MediaFrameRecord& r) { r.nPayloadLen = -1; });
    with("no bytes at all", [](MediaFrameRecord& r) {
        r.nHeadLen = 0;
        r.nPayloadLen = 0;
    });
    // Would be read into one buffer of a 32-bit size: refused before a byte is
    // taken from the (small) data.
    with("larger than 2 GiB", [&](MediaFrameRecord& r) {
        r.pData = small;
        r.nHeadLen = 1;
        r.nPayloadLen = INT32_MAX;
    });
    for (const Case& c : cases) {
        EXPECT_FALSE(buffer.PutFrame(&c.rec)) << c.what;
    }
    EXPECT_FALSE(buffer.PutFrame(nullptr));
    EXPECT_EQ(buffer.GetFrameCount(), 0);
    EXPECT_EQ(fs::file_size(buffer.GetCurFileName()), 0u);
    EXPECT_TRUE(buffer.PutFrame(&ok.rec));
    MediaFrameRecord out{};
    ASSERT_TRUE(buffer.GetFrameInfo(&out));
    EXPECT_EQ(Same(out, ok), "");
}

// A frame that takes the file past the limit stays whole in it; the next one
// goes to file 001. The reader follows across the files.
TEST_F(BufferFileTest, RollsOverAfterTheLimit) {
    platform::DebugCapture debug;
    CBufferFile buffer(Fast(1000));
    ASSERT_TRUE(buffer.Init());
    const std::string first = buffer.GetCurFileName();
    std::vector<std::unique_ptr<Frame>> frames;
    // 4 frames of 250 bytes: exactly 1000 is not past the limit.
    for (int i = 0; i < 4; ++i) {
        frames.push_back(std::make_unique<Frame>(i, 1, 10, 240));
        ASSERT_TRUE(buffer.PutFrame(&frames.back()->rec));
    }
    EXPECT_EQ(buffer.GetCurFileName(), first);
    // The fifth passes it: it stays in file 000, whole.
    frames.push_back(std::make_unique<Frame>(4, 1, 10, 700));
    ASSERT_TRUE(buffer.PutFrame(&frames.back()->rec));
    const std::string second = buffer.GetCurFileName();
    EXPECT_EQ(second, first.substr(0, first.size() - 7) + "001.tmp");
    EXPECT_EQ(fs::file_size(first), 1710u);
    EXPECT_EQ(fs::file_size(second), 0u);
    EXPECT_TRUE(debug.contains("Start create new buffer file index=1, name=" + second + "."));
    frames.push_back(std::make_unique<Frame>(5, 0, 36, 3000));  // alone past the limit
    ASSERT_TRUE(buffer.PutFrame(&frames.back()->rec));
    frames.push_back(std::make_unique<Frame>(6, 3, 4, 100));
    ASSERT_TRUE(buffer.PutFrame(&frames.back()->rec));
    EXPECT_EQ(fs::file_size(second), 3036u);
    EXPECT_EQ(buffer.GetCurFileName(), first.substr(0, first.size() - 7) + "002.tmp");

    MediaFrameRecord out{};
    for (const auto& f : frames) {
        ASSERT_TRUE(buffer.GetFrameInfo(&out));
        ASSERT_EQ(Same(out, *f), "");
    }
    EXPECT_TRUE(debug.contains("Start read new buffer file index=2"));
}

// With the real limit of 0x8000000 bytes: 128 frames of 1 MiB fill file 000
// exactly and it stays current; the 129th passes the limit, stays in 000, and
// the 130th opens 001.
TEST_F(BufferFileTest, RealLimitOf128MiB) {
    EXPECT_EQ(CBufferFile::kFileLimit, 0x8000000);
    EXPECT_FALSE(CBufferFile::PastLimit(0x8000000, CBufferFile::kFileLimit));
    EXPECT_TRUE(CBufferFile::PastLimit(0x8000001, CBufferFile::kFileLimit));
    // Byte counts are 64-bit: a nearly full file plus a 2 GiB frame does not wrap.
    EXPECT_TRUE(CBufferFile::PastLimit(int64_t(0x8000000) + INT32_MAX, CBufferFile::kFileLimit));

    CBufferFile buffer(Fast());
    ASSERT_TRUE(buffer.Init());
    const std::string first = buffer.GetCurFileName();
    Frame mib(0, 1, 0, 0x100000);
    for (int i = 0; i < 128; ++i) {
        mib.rec.nFrameNo = i;
        ASSERT_TRUE(buffer.PutFrame(&mib.rec));
    }
    EXPECT_EQ(buffer.GetCurFileName(), first);
    EXPECT_EQ(fs::file_size(first), 0x8000000u);
    Frame small(128, 0, 36, 100);
    ASSERT_TRUE(buffer.PutFrame(&small.rec));
    EXPECT_EQ(fs::file_size(first), 0x8000000u + 136);
    const std::string second = buffer.GetCurFileName();
    EXPECT_NE(second, first);
    Frame last(129, 1, 0, 50);
    ASSERT_TRUE(buffer.PutFrame(&last.rec));
    EXPECT_EQ(fs::file_size(second), 50u);

    MediaFrameRecord out{};
    for (int i = 0; i < 128; ++i) {
        ASSERT_TRUE(buffer.GetFrameInfo(&out));
        mib.rec.nFrameNo = i;
        ASSERT_EQ(Same(out, mib), "");
    }
    ASSERT_TRUE(buffer.GetFrameInfo(&out));
    EXPECT_EQ(Same(out, small), "");
    ASSERT_TRUE(buffer.GetFrameInfo(&out));
    EXPECT_EQ(Same(out, last), "");
}

// The reader on its own thread catches up with the writer again and again,
// across many files; every frame arrives once, in order, whole.
TEST_F(BufferFileTest, ReaderCatchesUpWithoutLosingOrRepeating) {
    CBufferFile::Options o = Fast(64 * 1024);
    o.nShortPauseMs = 1;
    o.nLongPauseMs = 1;
    CBufferFile buffer(o);
    ASSERT_TRUE(buffer.Init());
    constexpr int kFrames = 3000;
    std::vector<std::unique_ptr<Frame>> frames;
    for (int i = 0; i < kFrames; ++i) {
        frames.push_back(std::make_unique<Frame>(i, uint8_t(i % 5 == 0 ? 0 : (i % 7 == 0 ? 3 : 1)),
                                                 uint8_t(i % 40), 1 + (i * 7919) % 6000));
    }
    std::atomic<int> put{0};
    std::atomic<int> got{0};
    std::thread writer([&] {
        for (int i = 0; i < kFrames; ++i) {
            if (!buffer.PutFrame(&frames[i]->rec)) break;
            put = i + 1;
            // Now and then the reader catches up completely.
            if (i % 500 == 499) testsupport::WaitUntil([&] { return got.load() == i + 1; });
        }
    });
    int emptyReads = 0;
    std::string error;
    const auto deadline = testsupport::Clock::now() + std::chrono::seconds(60);
    MediaFrameRecord out{};
    while (got < kFrames && error.empty() && testsupport::Clock::now() < deadline) {
        if (!buffer.GetFrameInfo(&out)) {
            ++emptyReads;
            std::this_thread::yield();
            continue;
        }
        error = Same(out, *frames[got.load()]);
        ++got;
    }
    writer.join();
    EXPECT_EQ(error, "");
    EXPECT_EQ(put.load(), kFrames);
    EXPECT_EQ(got.load(), kFrames);
    EXPECT_FALSE(buffer.GetFrameInfo(&out));
    EXPECT_GT(emptyReads, 0) << "the reader never had to wait for the writer";
}

// Bytes not (yet) in the file: the frame stays first, the read is retried,
// and it arrives once the bytes are there.
TEST_F(BufferFileTest, BytesNotYetInTheFile) {
    platform::DebugCapture debug;
    CBufferFile buffer(Fast());
    ASSERT_TRUE(buffer.Init());
    Frame f(7, 0, 20, 980);
    ASSERT_TRUE(buffer.PutFrame(&f.rec));
    const std::string name = buffer.GetCurFileName();
    const std::string content = testsupport::readFile(name);
    ASSERT_EQ(content.size(), 1000u);

    // Nothing there.
    fs::resize_file(name, 0);
    MediaFrameRecord out{};
    EXPECT_FALSE(buffer.GetFrameInfo(&out));
    EXPECT_EQ(buffer.GetFrameCount(), 1);
    EXPECT_TRUE(debug.contains("read file buffer returned 0, then goto start to read,this="));
    EXPECT_TRUE(debug.contains("now file pos=0, framecount=1."));

    // Half there: reported once, not again until another frame is put.
    fs::resize_file(name, 0);
    testsupport::writeFile(name, content.substr(0, 400));
    EXPECT_FALSE(buffer.GetFrameInfo(&out));
    EXPECT_FALSE(buffer.GetFrameInfo(&out));
    EXPECT_EQ(CountLines(debug, "read len=400, but the really len is 980, now file pos=0, framecount=1."), 1);

    // All there: the whole frame, read from its start.
    testsupport::writeFile(name, content);
    ASSERT_TRUE(buffer.GetFrameInfo(&out));
    EXPECT_EQ(Same(out, f), "");
    EXPECT_EQ(buffer.GetFrameCount(), 0);
}

// Failed reads are written out for the first 99 and then every 100th; the
// pause grows after 100 in a row; a successful read starts counting again.
TEST_F(BufferFileTest, FailedReadsAreThrottled) {
    platform::DebugCapture debug;
    CBufferFile::Options o = Fast();
    o.nLongPauseMs = 10;
    CBufferFile buffer(o);
    ASSERT_TRUE(buffer.Init());
    Frame f(1, 0, 0, 64);
    ASSERT_TRUE(buffer.PutFrame(&f.rec));
    const std::string name = buffer.GetCurFileName();
    const std::string content = testsupport::readFile(name);
    fs::resize_file(name, 0);
    MediaFrameRecord out{};
    for (int i = 0; i < 100; ++i) {
        ASSERT_FALSE(buffer.GetFrameInfo(&out));
    }
    EXPECT_EQ(CountLines(debug, "read file buffer returned 0"), 100);  // 1..99 and 100
    const auto start = testsupport::Clock::now();
    for (int i = 0; i < 5; ++i) {
        ASSERT_FALSE(buffer.GetFrameInfo(&out));  // 101..105: the long pause
    }
    EXPECT_GE(testsupport::MsSince(start), 5 * 10);
    for (int i = 0; i < 95; ++i) {
        ASSERT_FALSE(buffer.GetFrameInfo(&out));
    }
    EXPECT_EQ(CountLines(debug, "read file buffer returned 0"), 101);  // and 200
    testsupport::writeFile(name, content);
    ASSERT_TRUE(buffer.GetFrameInfo(&out));

    // Counting starts again.
    Frame g(2, 0, 0, 64);
    ASSERT_TRUE(buffer.PutFrame(&g.rec));
    fs::resize_file(name, 64);
    EXPECT_FALSE(buffer.GetFrameInfo(&out));
    EXPECT_EQ(CountLines(debug, "read file buffer returned 0"), 102);
}

// The earliest buffered second counts once a frame two seconds later is in.
TEST_F(BufferFileTest, CountHeadSecond) {
    struct Step {
        uint8_t type;       // of the frame put
        int64_t time;       // its frame time
        int32_t count;      // CountHeadSecond afterwards
        int64_t headTime;   // and the time it gives
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"three of second 100, then 101 and 102",
         {{0, 100, 0, 100}, {1, 100, 0, 100}, {1, 100, 0, 100}, {1, 101, 0, 100}, {0, 102, 3, 100}}},
        {"audio and control records are skipped",
         {{3, 0, 0, 0}, {0, 100, 0, 100}, {3, 0, 0, 100}, {1, 100, 0, 100}, {4, 0, 0, 100}, {1, 103, 2, 100}}},
        {"only audio", {{3, 50, 0, 0}, {3, 51, 0, 0}}},
        {"a video time of 0 counts nothing", {{0, 0, 0, 0}, {1, 5, 0, 0}}},
        {"time going backwards ends the second", {{0, 100, 0, 100}, {1, 100, 0, 100}, {1, 40, 2, 100}}},
    };
    for (const Case& c : cases) {
        CBufferFile buffer;
        ASSERT_TRUE(buffer.Init());
        int64_t t = -1;
        EXPECT_EQ(buffer.CountHeadSecond(&t), 0) << c.what;
        EXPECT_EQ(t, 0) << c.what;
        std::vector<std::unique_ptr<Frame>> keep;
        int n = 0;
        for (const Step& s : c.steps) {
            keep.push_back(std::make_unique<Frame>(n, s.type, 4, 10, s.time));
            ASSERT_TRUE(buffer.PutFrame(&keep.back()->rec));
            t = -1;
            EXPECT_EQ(buffer.CountHeadSecond(&t), s.count) << c.what << ", after frame " << n;
            EXPECT_EQ(t, s.headTime) << c.what << ", after frame " << n;
            ++n;
        }
    }
    // Reading takes frames off the head: the next second becomes the head.
    CBufferFile buffer;
    ASSERT_TRUE(buffer.Init());
    std::vector<std::unique_ptr<Frame>> keep;
    for (int64_t time : {100, 101, 101, 104}) {
        keep.push_back(std::make_unique<Frame>(int32_t(keep.size()), 1, 4, 10, time));
        ASSERT_TRUE(buffer.PutFrame(&keep.back()->rec));
    }
    int64_t t = 0;
    EXPECT_EQ(buffer.CountHeadSecond(&t), 1);
    EXPECT_EQ(t, 100);
    MediaFrameRecord out{};
    ASSERT_TRUE(buffer.GetFrameInfo(&out));
    EXPECT_EQ(buffer.CountHeadSecond(&t), 2);
    EXPECT_EQ(t, 101);
    // Once the stream has ended nothing more comes: the seconds still
    // growing are complete with what is buffered, the last one included.
    EXPECT_EQ(buffer.CountHeadSecond(&t, true), 2);
    ASSERT_TRUE(buffer.GetFrameInfo(&out));
    ASSERT_TRUE(buffer.GetFrameInfo(&out));
    EXPECT_EQ(buffer.CountHeadSecond(&t), 0) << "104 may still grow";
    EXPECT_EQ(buffer.CountHeadSecond(&t, true), 1);
    EXPECT_EQ(t, 104);
    ASSERT_TRUE(buffer.GetFrameInfo(&out));
    EXPECT_EQ(buffer.CountHeadSecond(&t, true), 0) << "nothing buffered";
}

}  // namespace
