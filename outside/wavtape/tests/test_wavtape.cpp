// The WAV recorder: files checked with soxi, a writer killed between frames,
// existing files left alone, refused records.
#include "wavtape.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "AudioTools.h"
#include "MediaDataHandler.h"
#include "pcmconvert.h"
#include "platform/DebugSink.h"
#include "platform/Drives.h"
#include "testsupport/TempDir.h"
#include "voiceengine.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kDeviceHeader = 22;  // the device audio header in front of the payload

// Device audio frames: a 22-byte device header, then an A-law voice-engine
// frame of 320 samples (40 ms).
std::vector<Bytes> DeviceFrames(int count) {
    // One continuous tone, cut into a 320-sample slice per frame.
    const std::vector<int16_t> tone = audiotools::Tone(count * 320);
    HI_VOICE_STATE state;
    // A single encoder state runs across all frames, so each frame continues the stream of the one
    // before.
    EXPECT_EQ(HI_VOICE_EncReset(&state, HI_VOICE_MODE_G711A), 0);
    std::vector<Bytes> frames;
    for (int i = 0; i < count; ++i) {
        // The 0xA5 filler stands in for the device header, which the recorder must skip by
        // nHeadLen.
        Bytes f(kDeviceHeader + HI_VOICE_MAX_FRAME_BYTES, 0xA5);
        EXPECT_EQ(HI_VOICE_EncodeFrame(&state, tone.data() + i * 320, f.data() + kDeviceHeader, 320), 0);
        // Trimmed to the encoded frame's real length, e.g. 22 + HI_VOICE_FrameBytes.
        f.resize(size_t(kDeviceHeader + HI_VOICE_FrameBytes(f.data() + kDeviceHeader)));
        frames.push_back(f);
    }
    return frames;
}

// Type 3 is the only frame type Input accepts. Tests pass type 0 for video and codec 99 for an
// unknown codec.
MediaFrameRecord Record(Bytes& frame, uint8_t type = 3, uint8_t codec = 6) {
    MediaFrameRecord r{};
    r.nFrameType = type;
    r.nCodec = codec;
    r.nHeadLen = kDeviceHeader;
    r.nPayloadLen = int32_t(frame.size()) - kDeviceHeader;
    r.pData = frame.data();
    return r;
}

std::string Soxi(const std::string& option, const std::string& path) {
    return audiotools::Output("soxi " + option + " " + path);
}

// The duration is printed with six decimals, e.g. 8000 samples gives "1.000000".
void ExpectWav(const std::string& path, int samples) {
    EXPECT_EQ(Soxi("-r", path), "8000");
    EXPECT_EQ(Soxi("-c", path), "1");
    EXPECT_EQ(Soxi("-b", path), "16");
    EXPECT_EQ(Soxi("-s", path), std::to_string(samples));
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.6f", samples / 8000.0);
    EXPECT_EQ(Soxi("-D", path), duration);
    // The header's sizes describe the file exactly.
    const std::string bytes = audiotools::ReadBytes(path);
    ASSERT_GE(bytes.size(), 44u);
    uint32_t riff = 0, data = 0;
    std::memcpy(&riff, bytes.data() + 4, 4);
    std::memcpy(&data, bytes.data() + 40, 4);
    // For 25 frames: 16000 data bytes, a 16044-byte file, RIFF 16036 and data 16000.
    EXPECT_EQ(riff, bytes.size() - 8);
    EXPECT_EQ(data, bytes.size() - 44);
}

class WavTape : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test initialises the converter again with a zeroed configuration.
        ASSERT_TRUE(audiotools::HaveTool("soxi")) << "sox is installed by scripts/setup";
        OCX_BASECONFIG config{};
        ASSERT_EQ(pcmr_Init(&config), 0);
    }
    testsupport::TempDir dir_{"wavtape"};
};

TEST_F(WavTape, FileOfConvertedAudioFramesPassesSoxi) {
    const std::string path = dir_.file("talk.wav");
    void* tape = pcmr_Create(path.c_str());
    ASSERT_NE(tape, nullptr);
    // The bare header is already a valid file: 44 bytes, RIFF 36, data 0.
    ExpectWav(path, 0);  // valid from the start

    std::vector<Bytes> frames = DeviceFrames(25);
    std::vector<int16_t> expected;
    HI_VOICE_STATE state;
    // A separate decoder decodes the same frames to build the PCM the file must hold.
    ASSERT_EQ(HI_VOICE_DecReset(&state, HI_VOICE_MODE_G711A), 0);
    for (Bytes& f : frames) {
        MediaFrameRecord r = Record(f);
        ASSERT_EQ(pcmr_InputStream(tape, &r), 0);
        std::vector<int16_t> pcm(HI_VOICE_MAX_FRAME_SAMPLES);
        short count = 0;
        ASSERT_EQ(HI_VOICE_DecodeFrame(&state, f.data() + kDeviceHeader, pcm.data(), &count), 0);
        expected.insert(expected.end(), pcm.begin(), pcm.begin() + count);
    }
    // Video and control records, and audio that cannot be converted, add nothing.
    MediaFrameRecord video = Record(frames[0], 0, 0);
    EXPECT_EQ(uint32_t(pcmr_InputStream(tape, &video)), PCMR_E_NOT_AUDIO);
    // Two bytes short of a whole frame, so the converter yields nothing.
    Bytes truncated(frames[1].begin(), frames[1].end() - 2);
    MediaFrameRecord shortAudio = Record(truncated);
    EXPECT_EQ(uint32_t(pcmr_InputStream(tape, &shortAudio)), PCMR_E_CONVERT);
    MediaFrameRecord unknownCodec = Record(frames[2], 3, 99);
    EXPECT_EQ(uint32_t(pcmr_InputStream(tape, &unknownCodec)), PCMR_E_CONVERT);
    EXPECT_EQ(pcmr_End(tape), 0);

    // Only the 25 good frames count: 8000 samples, one second.
    ExpectWav(path, 25 * 320);
    const std::string data = audiotools::WavData(audiotools::ReadBytes(path));
    ASSERT_EQ(data.size(), expected.size() * 2);
    EXPECT_EQ(std::memcmp(data.data(), expected.data(), data.size()), 0);
    // sox itself reads every sample back.
    const std::string rawPath = dir_.file("back.s16");
    // sox reads the file through its own parser and writes raw 16-bit samples back.
    ASSERT_TRUE(audiotools::Run("sox " + path + " -t raw " + rawPath, dir_.file("sox.log")));
    EXPECT_EQ(audiotools::ReadS16(rawPath), expected);
}

// The writer is killed (SIGKILL, no chance to finish) after its 7th frame: the
// file it leaves is a valid WAV file with those 7 frames.
TEST_F(WavTape, FileOfAWriterKilledBetweenFramesIsValid) {
    const std::string path = dir_.file("killed.wav");
    // The child reports through this pipe once its frames are written.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        // The child never calls pcmr_End, so only the header rewritten after each frame can make
        // the file valid.
        void* tape = pcmr_Create(path.c_str());
        std::vector<Bytes> frames = DeviceFrames(7);
        bool ok = tape != nullptr;
        for (Bytes& f : frames) {
            MediaFrameRecord r = Record(f);
            ok = ok && pcmr_InputStream(tape, &r) == 0;
        }
        // 'k' only when the file was created and all seven inputs returned 0.
        const char report = ok ? 'k' : 'e';
        if (write(ready[1], &report, 1) != 1) {
            _exit(2);
        }
        // Exits 3 only if no kill arrives within 60 s.
        for (int i = 0; i < 600; ++i) {  // wait to be killed, at most 60 s
            usleep(100000);
        }
        _exit(3);
    }
    close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    char report = 0;
    // Waits at most 30 s for the report.
    const bool got = poll(&p, 1, 30000) == 1 && read(ready[0], &report, 1) == 1;
    // The kill comes after the report, so it lands after the 7th frame's header was rewritten.
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(ready[0]);
    ASSERT_TRUE(got) << "the writer did not report";
    ASSERT_EQ(report, 'k');
    // Confirms the child died by the signal, not by _exit.
    ASSERT_TRUE(WIFSIGNALED(status));
    // 7 × 320 = 2240 samples, 4480 data bytes.
    ExpectWav(path, 7 * 320);
}

TEST_F(WavTape, ExistingFileIsNeverOverwritten) {
    const std::string path = dir_.write("taken.wav", "someone else's recording");
    // Collects the debug output so the refusal message can be checked.
    platform::DebugCapture debug;
    EXPECT_EQ(pcmr_Create(path.c_str()), nullptr);
    EXPECT_EQ(testsupport::readFile(path), "someone else's recording");
    EXPECT_TRUE(debug.contains("not overwritten")) << debug.text();

    // A handle's own file is not replaced by a second recorder either.
    const std::string mine = dir_.file("mine.wav");
    void* tape = pcmr_Create(mine.c_str());
    ASSERT_NE(tape, nullptr);
    std::vector<Bytes> frames = DeviceFrames(1);
    MediaFrameRecord r = Record(frames[0]);
    ASSERT_EQ(pcmr_InputStream(tape, &r), 0);
    // O_EXCL refuses the path although the file is still open; the first handle keeps working.
    EXPECT_EQ(pcmr_Create(mine.c_str()), nullptr);
    EXPECT_EQ(pcmr_End(tape), 0);
    ExpectWav(mine, 320);
}

TEST_F(WavTape, FoldersAndDriveLettersAreResolved) {
    // Maps drive Q to the temp folder; the lower-case "q:" in the path still resolves.
    platform::DriveMap::instance().set('Q', dir_.path());
    // The folders talk and 2024 do not exist yet and are created.
    void* tape = pcmr_Create("q:/talk/2024/ap.wav");
    ASSERT_NE(tape, nullptr);
    EXPECT_EQ(pcmr_End(tape), 0);
    // Unmaps Q again so later tests do not see it.
    platform::DriveMap::instance().set('Q', "");
    ExpectWav(dir_.file("talk/2024/ap.wav"), 0);
}

TEST_F(WavTape, NullHandleAndUncreatableFiles) {
    const std::string file = dir_.write("plain", "x");
    EXPECT_EQ(pcmr_Create(nullptr), nullptr);
    EXPECT_EQ(pcmr_Create(""), nullptr);
    // The parent "folder" is a regular file, so nothing can be created under it.
    EXPECT_EQ(pcmr_Create((file + "/under-a-file.wav").c_str()), nullptr);
    // A folder already exists at this path, so the exclusive open fails.
    EXPECT_EQ(pcmr_Create(dir_.path().c_str()), nullptr);  // a folder
    EXPECT_EQ(pcmr_Create("y:/unmapped/drive.wav"), nullptr);

    std::vector<Bytes> frames = DeviceFrames(1);
    MediaFrameRecord r = Record(frames[0]);
    // The null handle is refused although the record itself is valid.
    EXPECT_EQ(uint32_t(pcmr_InputStream(nullptr, &r)), PCMR_E_NO_OBJECT);
    EXPECT_EQ(uint32_t(pcmr_End(nullptr)), PCMR_E_NO_OBJECT);
    void* tape = pcmr_Create(dir_.file("n.wav").c_str());
    ASSERT_NE(tape, nullptr);
    EXPECT_EQ(uint32_t(pcmr_InputStream(tape, nullptr)), PCMR_E_NO_OBJECT);
    EXPECT_EQ(pcmr_End(tape), 0);
}

}  // namespace
