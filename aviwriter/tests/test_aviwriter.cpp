// The AVI writer: files read back byte by byte with our own reader and checked
// with ffprobe and ffmpeg; H.264 made by the ffmpeg tool, audio made by the
// voice engine's G.711 encoder.
#include "aviwriter.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "AudioTools.h"
#include "AviReader.h"
#include "MediaDataHandler.h"
#include "blockpool.h"
#include "platform/DebugSink.h"
#include "platform/Drives.h"
#include "testsupport/H264Stream.h"
#include "testsupport/TempDir.h"
#include "voiceengine.h"

namespace {

using avitest::AviFile;
using avitest::ReadAvi;
using testsupport::readFile;

// Feed fills these bytes with 0xA5 and they never belong to the payload, so every payload
// comparison also shows that the writer skipped them.
constexpr uint8_t kVideoHead = 26;  // device header bytes in front of a video payload
// Audio records carry a shorter device header than video records.
constexpr uint8_t kAudioHead = 22;
// Passed as nCodec with every audio record made from MakeAudio's frames.
constexpr uint8_t kAlawCodec = 6;
// The writer's debug lines, compared character for character, so they must match the writer's text
// exactly.
constexpr const char* kNoFrameLine = "There is no frame in the avi file, so it's deleted.\n";
constexpr const char* kTakenLine =
    "the avi file name maybe exist already, so the new download cannot change the template file to a normal file.\n";

bool Exists(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

// 64-bit FNV-1a of a whole file, to show that a file stayed as it was.
uint64_t Checksum(const std::string& path) {
    uint64_t h = 1469598103934665603ull;
    for (const char c : readFile(path)) {
        h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
    }
    return h;
}

// A generated H.264 stream split into access units. When ffmpeg fails, units stays empty and the
// sizes stay 0, which SetUp reports.
struct Stream {
    int width = 0;
    int height = 0;
    std::vector<std::string> units;
};

// A unit counts as a key frame when any NAL unit in it has type 5 (an IDR slice). The three-byte
// start-code search also matches the tail of four-byte start codes.
bool IsIdr(const std::string& unit) {
    for (size_t i = 0; i + 3 < unit.size(); ++i) {
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && (unit[i + 3] & 0x1F) == 5) {
            return true;
        }
    }
    return false;
}

// Encodes the lavfi test pattern at 25 frames per second with libx264 and the given options,
// written as an Annex B stream. The command's success decides whether the Stream is filled.
Stream MakeStream(const testsupport::TempDir& dir, const std::string& name, int width, int height, int frames,
                  const std::string& x264Options) {
    const std::string h264 = dir.file(name + ".h264");
    const std::string command = std::string(QLIX_FFMPEG) + " -nostdin -v error -y -f lavfi -i testsrc2=size=" +
                                std::to_string(width) + "x" + std::to_string(height) + ":rate=25 -frames:v " +
                                std::to_string(frames) + " -pix_fmt yuv420p -c:v libx264 " + x264Options +
                                " -bsf:v h264_mp4toannexb -f h264 " + h264;
    Stream s;
    if (testsupport::RunCommand(command)) {
        s.width = width;
        s.height = height;
        s.units = testsupport::SplitAccessUnits(readFile(h264));
    }
    return s;
}

// Voice-engine G.711 A-law frames of 320 samples of a tone, and the PCM each
// decodes to.
struct Audio {
    std::vector<std::string> frames;
    std::vector<std::string> pcm;
};

// Encodes a tone 320 samples per frame and decodes each frame again with a separate decoder state.
// The decoded PCM is what the writer's converter should store in the 01wb chunks.
Audio MakeAudio(int count) {
    const std::vector<int16_t> tone = audiotools::Tone(count * 320);
    HI_VOICE_STATE enc;
    HI_VOICE_STATE dec;
    EXPECT_EQ(HI_VOICE_EncReset(&enc, HI_VOICE_MODE_G711A), 0);
    EXPECT_EQ(HI_VOICE_DecReset(&dec, HI_VOICE_MODE_G711A), 0);
    Audio a;
    for (int i = 0; i < count; ++i) {
        std::string f(HI_VOICE_MAX_FRAME_BYTES, '\0');
        EXPECT_EQ(HI_VOICE_EncodeFrame(&enc, tone.data() + i * 320, f.data(), 320), 0);
        // The encoded frame is cut to the size its own header gives.
        f.resize(size_t(HI_VOICE_FrameBytes(f.data())));
        std::vector<int16_t> samples(HI_VOICE_MAX_FRAME_SAMPLES);
        short n = 0;
        EXPECT_EQ(HI_VOICE_DecodeFrame(&dec, f.data(), samples.data(), &n), 0);
        // n samples of 2 bytes each.
        a.pcm.emplace_back(reinterpret_cast<const char*>(samples.data()), size_t(n) * 2);
        a.frames.push_back(std::move(f));
    }
    return a;
}

// Frame records as a device stream gives them: a device header in front of
// each payload. The records point into storage that does not move.
class Feed {
public:
    // Prepends the video or audio device header, chosen by type, and fills a record whose
    // nPayloadLen counts the payload only. Growing a deque at its end keeps references valid, so
    // the returned record and its pData stay usable while more records are added.
    MediaFrameRecord& Add(const std::string& payload, uint8_t type, uint64_t stamp, uint8_t codec = 0) {
        const uint8_t head = type == 3 ? kAudioHead : kVideoHead;
        std::string& bytes = store_.emplace_back(std::string(head, '\xA5') + payload);
        MediaFrameRecord r{};
        r.nTimeStamp = stamp;
        r.nFrameType = type;
        r.nCodec = codec;
        r.nHeadLen = head;
        r.nPayloadLen = int32_t(payload.size());
        r.pData = reinterpret_cast<uint8_t*>(bytes.data());
        return records_.emplace_back(r);
    }
    // The stream's units (type 0 for IDR units, else 1) at 40 ms steps from
    // `stamp`, each followed by an audio frame when audio is given.
    void AddStream(const Stream& s, size_t count, const Audio* audio = nullptr, uint64_t stamp = 1000) {
        for (size_t i = 0; i < count; ++i) {
            const std::string& unit = s.units[i % s.units.size()];
            // Units repeat from the start when count exceeds the stream, and each unit's type
            // follows its own NAL types.
            Add(unit, IsIdr(unit) ? 0 : 1, stamp + 40 * i);
            if (audio != nullptr) {
                // Audio takes its video frame's stamp + 1; only video stamps set the header's
                // scale.
                Add(audio->frames[i], 3, stamp + 40 * i + 1, kAlawCodec);
            }
        }
    }
    std::deque<MediaFrameRecord>& records() { return records_; }

private:
    std::deque<std::string> store_;
    std::deque<MediaFrameRecord> records_;
};

// Writes every record (each must be taken) and ends the file.
void WriteAll(const std::string& path, Feed& feed) {
    void* avi = avi_Create(path.c_str());
    // gtest's ASSERT macros return from this void function, so a refused record stops the writing
    // and the test fails at that record.
    ASSERT_NE(avi, nullptr) << path;
    for (const MediaFrameRecord& r : feed.records()) {
        ASSERT_EQ(uint32_t(avi_InputStream(avi, &r)), 0u) << "frame type " << int(r.nFrameType);
    }
    ASSERT_EQ(avi_End(avi), 0);
}

// Collects the command's standard output until end of file; the result is empty if the pipe cannot
// be opened.
std::string CommandOutput(const std::string& command) {
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            text.append(buffer, n);
        }
        pclose(pipe);
    }
    return text;
}

// With -count_frames ffprobe decodes every packet to fill nb_read_frames. The JSON's streams array
// comes back, one element per stream in file order, and a parse failure is reported.
Json::Value Probe(const std::string& path, const std::string& entries) {
    const std::string text = CommandOutput(std::string(QLIX_FFPROBE) + " -v error -count_frames -show_entries " +
                                           entries + " -of json '" + path + "' 2>/dev/null");
    Json::Value root;
    Json::Reader reader;
    EXPECT_TRUE(reader.parse(text, root)) << text;
    return root["streams"];
}

Json::Value ProbeStreams(const std::string& path) {
    return Probe(path, "stream=codec_type,codec_name,width,height,nb_read_frames,sample_rate,channels");
}

// What ffmpeg prints while decoding the whole file (nothing when it is sound).
std::string DecodeErrors(const std::string& path) {
    // Standard error goes into the pipe as well, because ffmpeg writes its errors there.
    return CommandOutput(std::string(QLIX_FFMPEG) + " -nostdin -v error -i '" + path + "' -f null - 2>&1");
}

// Only the audio stream, decoded to raw 16-bit little-endian samples on standard output.
std::string DecodedAudio(const std::string& path) {
    return CommandOutput(std::string(QLIX_FFMPEG) + " -nostdin -v error -i '" + path +
                         "' -map 0:a -f s16le - 2>/dev/null");
}

// The 326 header bytes as the file format lays them out, built field by field.
struct HeaderValues {
    // The defaults are the creation header: zero counts and sizes and a scale of 40 000.
    uint32_t riffSize = 0;
    uint32_t scale = 40000;
    uint32_t frames = 0;
    uint32_t largestVideo = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t largestAudio = 0;
    uint32_t moviSize = 0;
};

// Built by appending each field in order, so a field of the wrong width shifts everything after it
// and the callers' size check of 326 catches it. Unused fields are written as zeros.
std::string ExpectedHeader(const HeaderValues& v) {
    std::string h;
    auto id = [&](const char* s) { h.append(s, 4); };
    auto u32 = [&](uint32_t x) { audiotools::PutLe32(h, x); };
    auto u16 = [&](uint16_t x) { audiotools::PutLe16(h, x); };
    id("RIFF"), u32(v.riffSize), id("AVI "), id("LIST"), u32(294), id("hdrl");
    id("avih"), u32(56), u32(v.scale), u32(0), u32(0), u32(0x10), u32(v.frames), u32(0), u32(2);
    u32(v.largestVideo), u32(v.width), u32(v.height), u32(0), u32(0), u32(0), u32(0);
    id("LIST"), u32(116), id("strl"), id("strh"), u32(56), id("vids"), id("H264"), u32(0), u16(0), u16(0);
    u32(0), u32(v.scale), u32(1000000), u32(0), u32(v.frames), u32(v.largestVideo), u32(0xFFFFFFFF), u32(0);
    u16(0), u16(0), u16(uint16_t(v.width)), u16(uint16_t(v.height));
    id("strf"), u32(40), u32(40), u32(v.width), u32(v.height), u16(1), u16(24), id("H264"), u32(0), u32(0), u32(0);
    u32(0), u32(0);
    id("LIST"), u32(94), id("strl"), id("strh"), u32(56), id("auds"), u32(0), u32(0), u16(0), u16(0), u32(0);
    u32(125), u32(1000000), u32(0), u32(0), u32(v.largestAudio), u32(0xFFFFFFFF), u32(0), u32(0), u32(0);
    id("strf"), u32(18), u16(1), u16(1), u32(8000), u32(16000), u16(2), u16(16), u16(18);
    id("LIST"), u32(v.moviSize), id("movi");
    return h;
}

// Index entries must name every chunk in file order with its absolute offset.
void ExpectIndexMatchesChunks(const AviFile& f, const std::vector<bool>& keyVideo) {
    ASSERT_TRUE(f.hasIndex);
    ASSERT_EQ(f.index.size(), f.chunks.size());
    size_t video = 0;
    for (size_t i = 0; i < f.chunks.size(); ++i) {
        SCOPED_TRACE("index entry " + std::to_string(i));
        EXPECT_EQ(f.index[i].id, f.chunks[i].id);
        EXPECT_EQ(f.index[i].offset, f.chunks[i].offset);
        EXPECT_EQ(f.index[i].size, f.chunks[i].size);
        // keyVideo is counted by video chunk, not by chunk, because audio chunks sit between them;
        // only 00dc entries may carry the key flag.
        const bool key = f.chunks[i].id == "00dc" && video < keyVideo.size() && keyVideo[video];
        EXPECT_EQ(f.index[i].flags, key ? 0x10u : 0u);
        video += f.chunks[i].id == "00dc" ? 1 : 0;
    }
}

// The streams and the audio are made once for the suite and shared by all tests, and each test
// gets its own temporary folder in dir_.
class AviWriter : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        streams_ = new testsupport::TempDir("aviwriter-streams");
        // D1 baseline as the devices send it; a small stream of 250 frames; a
        // high-profile stream with B-frames (its first unit gives no picture
        // at once, so its size comes from the parameter set).
        d1_ = new Stream(MakeStream(*streams_, "d1", 704, 576, 30, "-profile:v baseline -g 25"));
        qcif_ = new Stream(MakeStream(*streams_, "qcif", 176, 144, 250, "-profile:v baseline -g 25"));
        bframes_ = new Stream(MakeStream(*streams_, "bf", 352, 288, 30, "-profile:v high -bf 2 -g 12"));
        audio_ = new Audio(MakeAudio(250));
    }
    static void TearDownTestSuite() {
        delete d1_;
        delete qcif_;
        delete bframes_;
        delete audio_;
        delete streams_;
    }
    // Fails every test with a hint when ffmpeg did not produce the expected unit counts, then
    // initialises the writer with a value-initialised config.
    void SetUp() override {
        ASSERT_EQ(d1_->units.size(), 30u) << "ffmpeg with libx264 is installed by scripts/setup";
        ASSERT_EQ(qcif_->units.size(), 250u);
        ASSERT_EQ(bframes_->units.size(), 30u);
        OCX_BASECONFIG config{};
        ASSERT_EQ(avi_Init(&config), 0);
    }
    // Every pool block tagged with the writer's origin, index blocks and picture buffers alike,
    // must be back in the pool by the end of each test.
    void TearDown() override { EXPECT_EQ(BKP_OutstandingBlocksOf("SmartAvi", nullptr), 0); }

    // The key-frame flags expected for the first count units, with the stream repeating as
    // AddStream repeats it.
    static std::vector<bool> Keys(const Stream& s, size_t count) {
        std::vector<bool> keys;
        for (size_t i = 0; i < count; ++i) {
            keys.push_back(IsIdr(s.units[i % s.units.size()]));
        }
        return keys;
    }

    static testsupport::TempDir* streams_;
    static Stream* d1_;
    static Stream* qcif_;
    static Stream* bframes_;
    static Audio* audio_;
    testsupport::TempDir dir_{"aviwriter"};
};

testsupport::TempDir* AviWriter::streams_ = nullptr;
Stream* AviWriter::d1_ = nullptr;
Stream* AviWriter::qcif_ = nullptr;
Stream* AviWriter::bframes_ = nullptr;
Audio* AviWriter::audio_ = nullptr;

// Each case writes a whole stream, reads it back with the strict reader, then checks ffprobe's
// counts and that ffmpeg decodes the file without a message.
TEST_F(AviWriter, FilesPassFfprobeAndDecodeWithoutErrors) {
    struct Case {
        const char* name;
        const Stream* stream;
        bool audio;
    };
    const Case cases[] = {
        {"d1_with_audio", d1_, true},
        {"bframes_with_audio", bframes_, true},
        {"qcif_video_only", qcif_, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t frames = c.stream->units.size();
        Feed feed;
        feed.AddStream(*c.stream, frames, c.audio ? audio_ : nullptr);
        const std::string path = dir_.file(c.name);
        WriteAll(path, feed);
        // The given names have no extension, so the writer adds ".avi", and the temporary file
        // must be gone after the rename.
        const std::string file = path + ".avi";
        ASSERT_TRUE(Exists(file));
        EXPECT_FALSE(Exists(file + ".tmp"));

        // Our reader: every payload stored as given, audio as its PCM.
        const AviFile f = ReadAvi(readFile(file));
        ASSERT_EQ(f.error, "");
        ASSERT_EQ(f.Count("00dc"), frames);
        ASSERT_EQ(f.Count("01wb"), c.audio ? frames : 0u);
        // Chunks are checked in file order against the units and the decoded PCM, so the writer
        // must store them in input order.
        size_t v = 0, a = 0;
        for (const avitest::Chunk& chunk : f.chunks) {
            if (chunk.id == "00dc") {
                EXPECT_EQ(chunk.data, c.stream->units[v++]) << "video " << v;
            } else {
                EXPECT_EQ(chunk.data, audio_->pcm[a++]) << "audio " << a;
            }
        }
        ExpectIndexMatchesChunks(f, Keys(*c.stream, frames));
        EXPECT_EQ(f.At32(64), uint32_t(c.stream->width));
        EXPECT_EQ(f.At32(68), uint32_t(c.stream->height));
        EXPECT_EQ(f.At32(48), frames);

        // ffprobe counts what it decodes.
        const Json::Value streams = ProbeStreams(file);
        // Two streams even without audio: the header always declares the audio stream, which then
        // has no frames.
        ASSERT_EQ(streams.size(), 2u);
        const Json::Value& video = streams[0];
        EXPECT_EQ(video["codec_type"].asString(), "video");
        EXPECT_EQ(video["codec_name"].asString(), "h264");
        EXPECT_EQ(video["width"].asInt(), c.stream->width);
        EXPECT_EQ(video["height"].asInt(), c.stream->height);
        EXPECT_EQ(video["nb_read_frames"].asString(), std::to_string(frames));
        const Json::Value& audio = streams[1];
        EXPECT_EQ(audio["codec_type"].asString(), "audio");
        EXPECT_EQ(audio["codec_name"].asString(), "pcm_s16le");
        EXPECT_EQ(audio["sample_rate"].asString(), "8000");
        EXPECT_EQ(audio["channels"].asInt(), 1);
        if (c.audio) {
            EXPECT_EQ(audio["nb_read_frames"].asString(), std::to_string(frames));
        } else {
            EXPECT_TRUE(audio["nb_read_frames"].isNull() || audio["nb_read_frames"].asString() == "0");
        }
        EXPECT_EQ(DecodeErrors(file), "");
        if (c.audio) {
            std::string pcm;
            for (const std::string& p : audio_->pcm) {
                pcm += p;
            }
            // Each 320-sample frame decodes to 640 bytes, so the first frames x 640 bytes of the
            // PCM must come out of the file.
            EXPECT_EQ(DecodedAudio(file), pcm.substr(0, frames * 640)) << "ffmpeg's PCM differs";
        }
    }
}

// For each stamp pattern, the header is compared with one built independently, both right after
// creation and after End.
TEST_F(AviWriter, HeaderFieldsAreExactAtCreationAndAtTheEnd) {
    struct Case {
        const char* name;
        size_t frames;
        uint64_t (*stamp)(size_t);
        uint32_t scale;
    };
    const Case cases[] = {
        // (10 960 - 1000) x 1000 / 250
        {"250 frames 1000..10960", 250, [](size_t i) { return uint64_t(1000 + 40 * i); }, 39840},
        // The first time stamp is the first that is not 0: (1160 - 40) x 1000 / 30.
        {"first stamp 0", 30, [](size_t i) { return uint64_t(40 * i); }, 37333},
        // No usable span keeps 25 frames per second rather than a scale of 0.
        {"one frame", 1, [](size_t) { return uint64_t(5000); }, 40000},
        {"stamps all 0", 30, [](size_t) { return uint64_t(0); }, 40000},
        {"stamps running backwards", 30, [](size_t i) { return uint64_t(90000 - 40 * i); }, 40000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same name serves every case; removing the finished file at the end lets the next
        // case's rename find the name free.
        const std::string path = dir_.file("header");
        void* avi = avi_Create(path.c_str());
        ASSERT_NE(avi, nullptr);
        // Until the end, the file holds the creation header: a crash leaves zero counts.
        EXPECT_EQ(readFile(path + ".avi.tmp"), ExpectedHeader({}));

        Feed feed;
        uint32_t largestVideo = 0, largestAudio = 0;
        for (size_t i = 0; i < c.frames; ++i) {
            const std::string& unit = qcif_->units[i];
            feed.Add(unit, IsIdr(unit) ? 0 : 1, c.stamp(i));
            // Audio shares the video stamps here and never changes the scale.
            feed.Add(audio_->frames[i], 3, c.stamp(i), kAlawCodec);
            // The expected largest sizes, + 1 as the header stores them.
            largestVideo = std::max(largestVideo, uint32_t(unit.size()) + 1);
            largestAudio = std::max(largestAudio, uint32_t(audio_->pcm[i].size()) + 1);
        }
        for (const MediaFrameRecord& r : feed.records()) {
            ASSERT_EQ(avi_InputStream(avi, &r), 0);
        }
        ASSERT_EQ(avi_End(avi), 0);

        const std::string file = path + ".avi";
        const AviFile f = ReadAvi(readFile(file));
        ASSERT_EQ(f.error, "");
        ASSERT_FALSE(f.chunks.empty());
        HeaderValues v;
        v.riffSize = uint32_t(f.bytes.size() - 8);
        v.scale = c.scale;
        v.frames = uint32_t(c.frames);
        v.largestVideo = largestVideo;
        v.width = 176;
        v.height = 144;
        v.largestAudio = largestAudio;
        const avitest::Chunk& last = f.chunks.back();
        // The movi size runs from the "movi" FOURCC at 322 to the end of the last padded chunk,
        // just before idx1.
        v.moviSize = last.offset + 8 + last.size + (last.size & 1) - 322;
        const std::string expected = ExpectedHeader(v);
        ASSERT_EQ(expected.size(), 326u);
        // Compared two bytes at a time so that a failure names the offset of the first field that
        // differs.
        for (size_t i = 0; i < 326; i += 2) {
            ASSERT_EQ(f.bytes.substr(i, 2), expected.substr(i, 2)) << "header bytes at offset " << i;
        }
        if (c.frames == 250) {
            // ffprobe reads the same from the header: count, size, tag, scale / rate.
            const Json::Value s = Probe(file, "stream=codec_tag_string,width,height,nb_frames,time_base,sample_rate,"
                                              "channels,bits_per_sample,codec_name");
            ASSERT_EQ(s.size(), 2u);
            EXPECT_EQ(s[0]["codec_tag_string"].asString(), "H264");
            EXPECT_EQ(s[0]["nb_frames"].asString(), "250");
            EXPECT_EQ(s[0]["width"].asInt(), 176);
            EXPECT_EQ(s[0]["height"].asInt(), 144);
            EXPECT_EQ(s[0]["time_base"].asString(), "249/6250");  // 39 840 / 1 000 000
            EXPECT_EQ(s[1]["codec_name"].asString(), "pcm_s16le");
            EXPECT_EQ(s[1]["time_base"].asString(), "1/8000");  // 125 / 1 000 000
            EXPECT_EQ(s[1]["bits_per_sample"].asInt(), 16);
        }
        std::filesystem::remove(file);
    }
}

TEST_F(AviWriter, IndexIsWholeAcrossBlocksOf32) {
    // 33 frames need a second block of entries; the others sit on either side
    // of a block boundary.
    for (const size_t frames : {size_t(1), size_t(31), size_t(32), size_t(33), size_t(64), size_t(65)}) {
        SCOPED_TRACE(std::to_string(frames) + " frames");
        Feed feed;
        feed.AddStream(*qcif_, frames);
        const std::string path = dir_.file("index" + std::to_string(frames));
        WriteAll(path, feed);
        const AviFile f = ReadAvi(readFile(path + ".avi"));
        ASSERT_EQ(f.error, "");
        ASSERT_EQ(f.index.size(), frames);
        ExpectIndexMatchesChunks(f, Keys(*qcif_, frames));
        EXPECT_EQ(ProbeStreams(path + ".avi")[0]["nb_read_frames"].asString(), std::to_string(frames));
    }
}

// Until the first video frame is written, audio and video frames of types 1 and 2 are refused, and
// a type 0 frame whose size cannot be found does not start the file either.
TEST_F(AviWriter, NothingIsWrittenBeforeTheFirstKeyFrame) {
    const std::string path = dir_.file("gate");
    void* avi = avi_Create(path.c_str());
    ASSERT_NE(avi, nullptr);
    Feed feed;
    const MediaFrameRecord audio = feed.Add(audio_->frames[0], 3, 1000, kAlawCodec);
    const MediaFrameRecord pframe = feed.Add(qcif_->units[1], 1, 1000);
    const MediaFrameRecord pframe2 = feed.Add(qcif_->units[1], 2, 1000);
    // A key frame without a picture size (no parameter set, nothing decodes) is dropped.
    const MediaFrameRecord noSize = feed.Add(std::string(700, '\x42'), 0, 1000);
    EXPECT_EQ(uint32_t(avi_InputStream(avi, &audio)), AVI_E_WAIT_KEY);
    EXPECT_EQ(uint32_t(avi_InputStream(avi, &pframe)), AVI_E_WAIT_KEY);
    EXPECT_EQ(uint32_t(avi_InputStream(avi, &pframe2)), AVI_E_WAIT_KEY);
    // The fake key frame has no zero bytes and so no start code; neither the decoder nor the
    // parameter-set reader finds a size in it.
    EXPECT_EQ(uint32_t(avi_InputStream(avi, &noSize)), AVI_E_PICTURE);
    // After the refused key frame the writer is still waiting.
    EXPECT_EQ(uint32_t(avi_InputStream(avi, &pframe)), AVI_E_WAIT_KEY);
    // 326 bytes is the creation header alone, so nothing was appended.
    EXPECT_EQ(std::filesystem::file_size(path + ".avi.tmp"), 326u);

    Feed stream;
    stream.AddStream(*qcif_, 3, audio_);
    for (const MediaFrameRecord& r : stream.records()) {
        ASSERT_EQ(avi_InputStream(avi, &r), 0);
    }
    ASSERT_EQ(avi_End(avi), 0);
    const AviFile f = ReadAvi(readFile(path + ".avi"));
    ASSERT_EQ(f.error, "");
    // Three video and three audio chunks, starting with the stream's first unit; none of the
    // refused records appears.
    ASSERT_EQ(f.chunks.size(), 6u);
    EXPECT_EQ(f.chunks[0].id, "00dc");
    EXPECT_EQ(f.chunks[0].data, qcif_->units[0]);
    EXPECT_EQ(f.At32(48), 3u);
}

// End with no video written must delete the temporary file, create no final file and log exactly
// two lines.
TEST_F(AviWriter, FileWithoutVideoIsDeleted) {
    struct Case {
        const char* name;
        bool audio;
    };
    for (const Case c : {Case{"audio only", true}, Case{"nothing at all", false}}) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_.file("novideo");
        void* avi = avi_Create(path.c_str());
        ASSERT_NE(avi, nullptr);
        ASSERT_TRUE(Exists(path + ".avi.tmp"));
        if (c.audio) {
            Feed feed;
            for (int i = 0; i < 10; ++i) {
                feed.Add(audio_->frames[size_t(i)], 3, 1000 + 40 * uint64_t(i), kAlawCodec);
            }
            for (const MediaFrameRecord& r : feed.records()) {
                EXPECT_EQ(uint32_t(avi_InputStream(avi, &r)), AVI_E_WAIT_KEY);
            }
        }
        // Captures only the debug lines written during End.
        platform::DebugCapture capture;
        EXPECT_EQ(uint32_t(avi_End(avi)), 0x80040002u);
        EXPECT_FALSE(Exists(path + ".avi.tmp"));
        EXPECT_FALSE(Exists(path + ".avi"));
        const std::vector<std::string> lines = capture.entries();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], kNoFrameLine);
        EXPECT_EQ(lines[1], path + ".avi.tmp\n");
    }
}

// D: is mapped to a folder, so drive paths with either slash and either letter case resolve into
// it.
TEST_F(AviWriter, FileNamesFoldersAndDrives) {
    platform::DriveMap::instance().set('D', dir_.file("drive-d"));
    struct Case {
        std::string given;
        std::string written;  // final name, resolved
    };
    // ".avi" is added unless the text from the first dot of the name is ".avi" in any letter case,
    // so "w.y.avi" gets a second one; missing folders are created.
    const Case cases[] = {
        {dir_.file("x"), dir_.file("x.avi")},
        {dir_.file("x.mp4"), dir_.file("x.mp4.avi")},
        {dir_.file("y.avi"), dir_.file("y.avi")},
        {dir_.file("z.AVI"), dir_.file("z.AVI")},
        {dir_.file("w.y.avi"), dir_.file("w.y.avi.avi")},
        {dir_.file("new/folders/x"), dir_.file("new/folders/x.avi")},
        {"d:/rec/x.mp4", dir_.file("drive-d/rec/x.mp4.avi")},
        {"D:\\rec2\\y", dir_.file("drive-d/rec2/y.avi")},
    };
    Feed feed;
    feed.AddStream(*qcif_, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        void* avi = avi_Create(c.given.c_str());
        ASSERT_NE(avi, nullptr);
        EXPECT_TRUE(Exists(c.written + ".tmp"));
        EXPECT_FALSE(Exists(c.written));
        for (const MediaFrameRecord& r : feed.records()) {
            ASSERT_EQ(avi_InputStream(avi, &r), 0);
        }
        ASSERT_EQ(avi_End(avi), 0);
        EXPECT_TRUE(Exists(c.written));
        EXPECT_FALSE(Exists(c.written + ".tmp"));
        EXPECT_EQ(ReadAvi(readFile(c.written)).error, "");
    }

    // A regular file where a folder should be.
    ASSERT_TRUE(testsupport::writeFile(dir_.file("plain"), "x"));
    // Refused: an empty path, names without a slash, an unmapped drive, and a folder path that
    // runs through a regular file.
    const std::string refused[] = {"", "x", "x.avi", "q:/rec/x", dir_.file("plain/x")};
    for (const std::string& p : refused) {
        SCOPED_TRACE("refused: " + p);
        EXPECT_EQ(avi_Create(p.c_str()), nullptr);
    }
    EXPECT_EQ(avi_Create(nullptr), nullptr);
    // The bare names created nothing in the working directory.
    EXPECT_FALSE(Exists("x.avi.tmp"));
    // The D: mapping is cleared so that later tests see no drive.
    platform::DriveMap::instance().set('D', "");
}

// Neither a final name nor a temporary name that belongs to an existing file is ever overwritten.
TEST_F(AviWriter, ExistingFilesAreNeverReplaced) {
    // The final name is taken: the recording stays under its temporary name.
    const std::string path = dir_.file("taken");
    ASSERT_TRUE(testsupport::writeFile(path + ".avi", "an earlier recording"));
    const uint64_t before = Checksum(path + ".avi");
    Feed feed;
    feed.AddStream(*qcif_, 30, audio_);
    {
        platform::DebugCapture capture;
        WriteAll(path, feed);
        EXPECT_TRUE(capture.contains(kTakenLine));
    }
    EXPECT_EQ(Checksum(path + ".avi"), before);
    EXPECT_EQ(readFile(path + ".avi"), "an earlier recording");
    const AviFile kept = ReadAvi(readFile(path + ".avi.tmp"));
    ASSERT_EQ(kept.error, "");
    EXPECT_EQ(kept.At32(48), 30u);  // finished, only not renamed
    EXPECT_EQ(ProbeStreams(path + ".avi.tmp")[0]["nb_read_frames"].asString(), "30");

    // The temporary name is taken (the file kept above, or one a crash left):
    // no writer, and the file stays as it is.
    const uint64_t keptSum = Checksum(path + ".avi.tmp");
    const std::string crashed = dir_.file("crashed");
    ASSERT_TRUE(testsupport::writeFile(crashed + ".avi.tmp", "half a recording"));
    // Both a temporary file kept because its final name was taken and one left by a crash stop
    // avi_Create.
    for (const std::string& p : {path, crashed}) {
        platform::DebugCapture capture;
        EXPECT_EQ(avi_Create(p.c_str()), nullptr);
        EXPECT_TRUE(capture.contains("the avi temporary file exists already and is not overwritten: " + p + ".avi.tmp"));
    }
    EXPECT_EQ(Checksum(path + ".avi.tmp"), keptSum);
    EXPECT_EQ(readFile(crashed + ".avi.tmp"), "half a recording");
    EXPECT_FALSE(Exists(crashed + ".avi"));
}

TEST_F(AviWriter, OddChunksArePaddedAndIndexedWithTheirSize) {
    // Trailing zero bytes after the last NAL unit are allowed, so real units
    // can be brought to the sizes wanted.
    std::vector<std::string> units(qcif_->units.begin(), qcif_->units.begin() + 6);
    // Sizes on both sides of even, and 1, which needs a single pad byte.
    const size_t sizes[] = {1001, 1000, 999, 1002, 1};
    Feed feed;
    feed.Add(units[0], 0, 1000);
    for (size_t i = 0; i < 4; ++i) {
        // Padding can only lengthen a unit, so each unit must start shorter than its target size.
        ASSERT_LT(units[i + 1].size(), sizes[i]);
        units[i + 1].resize(sizes[i], '\0');
        feed.Add(units[i + 1], 1, 1040 + 40 * i);
    }
    // Audio converts to an even size; a 1-byte video chunk checks the smallest pad.
    const std::string tiny(1, '\0');
    // Type 2 counts as video once the key frame is written, so this becomes a 1-byte 00dc chunk.
    feed.Add(tiny, 2, 1200);
    void* avi = avi_Create(dir_.file("odd").c_str());
    ASSERT_NE(avi, nullptr);
    for (const MediaFrameRecord& r : feed.records()) {
        ASSERT_EQ(avi_InputStream(avi, &r), 0);
    }
    ASSERT_EQ(avi_End(avi), 0);
    const std::string file = dir_.file("odd.avi");
    const AviFile f = ReadAvi(readFile(file));  // checks every pad byte is 0
    ASSERT_EQ(f.error, "");
    ASSERT_EQ(f.chunks.size(), 6u);
    for (size_t i = 1; i < 6; ++i) {
        SCOPED_TRACE("chunk " + std::to_string(i));
        EXPECT_EQ(f.chunks[i].size, sizes[i - 1]);
        EXPECT_EQ(f.index[i].size, sizes[i - 1]);
        // Each chunk starts 8 + the padded size after the previous one; e.g. 1001 bytes put the
        // next chunk 1010 bytes further on.
        const uint32_t padded = f.chunks[i - 1].size + (f.chunks[i - 1].size & 1);
        EXPECT_EQ(f.chunks[i].offset, f.chunks[i - 1].offset + 8 + padded);
    }
    EXPECT_EQ(f.At32(60), std::max<uint32_t>(uint32_t(units[0].size()), 1002) + 1);  // largest video frame + 1
    EXPECT_EQ(ProbeStreams(file)[0]["nb_read_frames"].asString(), "5");  // the 1-byte chunk holds no picture
}

// Every bad record must be refused with its own code and must leave the file at its size, whatever
// its length claims.
TEST_F(AviWriter, DamagedRecordsAreRefusedWithoutReading) {
    EXPECT_EQ(uint32_t(avi_Init(nullptr)), AVI_E_NO_OBJECT);
    const std::string path = dir_.file("damaged");
    void* avi = avi_Create(path.c_str());
    ASSERT_NE(avi, nullptr);
    Feed feed;
    feed.AddStream(*qcif_, 1);
    ASSERT_EQ(avi_InputStream(avi, &feed.records()[0]), 0);
    const auto size = [&] { return std::filesystem::file_size(path + ".avi.tmp"); };
    const uintmax_t written = size();

    // Small buffers: a writer that read what a bad length claims runs off
    // their end (and the sanitizers say so).
    std::vector<uint8_t> small(16, 0);
    // A voice frame two bytes shorter than its own header says, which the converter must refuse.
    const std::string truncatedVoice = audio_->frames[0].substr(0, audio_->frames[0].size() - 2);
    struct Case {
        const char* name;
        uint8_t type;
        uint8_t codec;
        int32_t length;
        bool nullData;
        uint32_t code;
    };
    // The type is checked before data and length, so types 4 and 200 get AVI_E_TYPE. Lengths,
    // INT32_MIN and INT32_MAX included, are checked before anything is read.
    const Case cases[] = {
        {"null data", 1, 0, 16, true, AVI_E_FRAME},
        {"negative length", 1, 0, -5, false, AVI_E_FRAME},
        {"most negative length", 3, kAlawCodec, INT32_MIN, false, AVI_E_FRAME},
        {"zero length", 1, 0, 0, false, AVI_E_FRAME},
        {"length above the limit", 1, 0, AVI_MAX_FRAME_BYTES + 1, false, AVI_E_FRAME},
        {"largest length", 2, 0, INT32_MAX, false, AVI_E_FRAME},
        {"control frame", 4, 0, 16, false, AVI_E_TYPE},
        {"unknown type", 200, 0, 16, false, AVI_E_TYPE},
        {"audio of an unknown codec", 3, 99, 16, false, AVI_E_CONVERT},
        {"audio that is not a voice frame", 3, kAlawCodec, 16, false, AVI_E_CONVERT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MediaFrameRecord r{};
        r.nFrameType = c.type;
        r.nCodec = c.codec;
        r.nPayloadLen = c.length;
        r.pData = c.nullData ? nullptr : small.data();
        EXPECT_EQ(uint32_t(avi_InputStream(avi, &r)), c.code);
        EXPECT_EQ(size(), written);
    }
    Feed voice;
    MediaFrameRecord& cut = voice.Add(truncatedVoice, 3, 2000, kAlawCodec);
    cut.nPayloadLen = int32_t(truncatedVoice.size());  // shorter than its header claims
    EXPECT_EQ(uint32_t(avi_InputStream(avi, &cut)), AVI_E_CONVERT);
    EXPECT_EQ(uint32_t(avi_InputStream(avi, nullptr)), AVI_E_NO_OBJECT);
    EXPECT_EQ(size(), written);

    // The writer goes on after them.
    Feed more;
    // A non-key frame is taken now, because the key frame before the bad records started the file.
    more.Add(qcif_->units[1], 1, 1040);
    more.Add(audio_->frames[1], 3, 1041, kAlawCodec);
    for (const MediaFrameRecord& r : more.records()) {
        ASSERT_EQ(avi_InputStream(avi, &r), 0);
    }
    ASSERT_EQ(avi_End(avi), 0);
    const AviFile f = ReadAvi(readFile(path + ".avi"));
    ASSERT_EQ(f.error, "");
    EXPECT_EQ(f.Count("00dc"), 2u);
    EXPECT_EQ(f.Count("01wb"), 1u);

    // A copy of a valid record, used to show that a null writer is refused before the record is
    // looked at.
    MediaFrameRecord any = feed.records()[0];
    EXPECT_EQ(uint32_t(avi_InputStream(nullptr, &any)), AVI_E_NO_OBJECT);
    EXPECT_EQ(uint32_t(avi_End(nullptr)), AVI_E_NO_OBJECT);
}

// Runs body in a child process whose file size limit makes writes fail; the
// child's exit status is the number of the first check that failed (0: none).
int InChild(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);  // writes past the limit fail with EFBIG instead
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal reports 100 + the signal number, so it cannot be taken for 0 or
    // for a check number.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// Lowers only the soft limit and keeps the hard one. The limit holds for the whole process, which
// is why the tests set it inside the child.
bool LimitFileSize(rlim_t bytes) {
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = bytes;
    return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

TEST_F(AviWriter, WriteErrorsDropFramesAndLeaveAConsistentFile) {
    // Audio frames hit the limit part-way (the first fits, the second is cut
    // short, the rest fail outright); after the limit is lifted writing goes on.
    const std::string path = dir_.file("limited");
    Feed head, blocked, tail;
    head.AddStream(*qcif_, 5, audio_);
    for (size_t i = 5; i < 10; ++i) {
        blocked.Add(audio_->frames[i], 3, 1000 + 40 * i, kAlawCodec);
    }
    for (size_t i = 10; i < 20; ++i) {
        tail.Add(qcif_->units[i - 5], 1, 1000 + 40 * i);
    }
    const int failed = InChild([&]() -> int {
        platform::DebugCapture capture;
        void* avi = avi_Create(path.c_str());
        if (avi == nullptr) return 1;
        for (const MediaFrameRecord& r : head.records()) {
            if (avi_InputStream(avi, &r) != 0) return 2;
        }
        rlimit original{};
        getrlimit(RLIMIT_FSIZE, &original);
        // The limit is measured from the file size after the head records, which is where the
        // writer's next chunk starts.
        if (!LimitFileSize(std::filesystem::file_size(path + ".avi.tmp") + 1000)) return 3;
        for (size_t i = 0; i < blocked.records().size(); ++i) {
            // Only the first blocked frame succeeds. A failed chunk leaves the position unchanged,
            // so whatever part of the second got through is overwritten by the tail.
            const uint32_t expected = i == 0 ? 0 : AVI_E_WRITE;
            if (uint32_t(avi_InputStream(avi, &blocked.records()[i])) != expected) return 10 + int(i);
        }
        if (setrlimit(RLIMIT_FSIZE, &original) != 0) return 4;
        for (const MediaFrameRecord& r : tail.records()) {
            if (avi_InputStream(avi, &r) != 0) return 5;
        }
        if (avi_End(avi) != 0) return 6;
        // The failure must have been logged.
        if (!capture.contains("avi file write failed")) return 7;
        return 0;
    });
    ASSERT_EQ(failed, 0);
    const AviFile f = ReadAvi(readFile(path + ".avi"));
    ASSERT_EQ(f.error, "");
    // 5 video chunks from the head and 10 from the tail; 5 audio chunks from the head and the one
    // blocked frame that fitted.
    EXPECT_EQ(f.Count("00dc"), 15u);
    EXPECT_EQ(f.Count("01wb"), 6u);
    EXPECT_EQ(f.At32(48), 15u);
    // The index still matches the chunks, so none of the dropped frames reached it.
    ExpectIndexMatchesChunks(f, Keys(*qcif_, 15));
    EXPECT_EQ(ProbeStreams(path + ".avi")[1]["nb_read_frames"].asString(), "6");
    EXPECT_EQ(DecodeErrors(path + ".avi"), "");

    // The index cannot be written: the file keeps its temporary name and its
    // creation header.
    const std::string unfinished = dir_.file("unfinished");
    const int endFailed = InChild([&]() -> int {
        void* avi = avi_Create(unfinished.c_str());
        if (avi == nullptr) return 1;
        for (const MediaFrameRecord& r : head.records()) {
            if (avi_InputStream(avi, &r) != 0) return 2;
        }
        // 20 bytes leave room for the 8-byte idx1 head but not for the 160 bytes of ten entries,
        // so End fails before it writes the header.
        if (!LimitFileSize(std::filesystem::file_size(unfinished + ".avi.tmp") + 20)) return 3;
        return uint32_t(avi_End(avi)) == AVI_E_WRITE ? 0 : 4;
    });
    ASSERT_EQ(endFailed, 0);
    EXPECT_FALSE(Exists(unfinished + ".avi"));
    // The creation header is still in place, since End writes the final header only after the
    // index.
    EXPECT_EQ(readFile(unfinished + ".avi.tmp").substr(0, 326), ExpectedHeader({}));
}

// Four writers run at once, each with its own object and file, with the D1 and B-frame streams
// alternating; avi_Init ran in SetUp before the threads start.
TEST_F(AviWriter, WritersOnSeveralThreadsAtOnce) {
    constexpr int kWriters = 4;
    std::vector<std::thread> threads;
    std::vector<int> results(kWriters, -1);
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            Feed feed;
            feed.AddStream(w % 2 == 0 ? *d1_ : *bframes_, 30, audio_);
            void* avi = avi_Create(dir_.file("thread" + std::to_string(w)).c_str());
            int failures = avi == nullptr ? 1 : 0;
            for (const MediaFrameRecord& r : feed.records()) {
                failures += avi_InputStream(avi, &r) != 0 ? 1 : 0;
            }
            // End's code is added to the count of refused records, and the sum is expected to be
            // 0.
            results[size_t(w)] = failures + avi_End(avi);
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (int w = 0; w < kWriters; ++w) {
        SCOPED_TRACE("writer " + std::to_string(w));
        EXPECT_EQ(results[size_t(w)], 0);
        const AviFile f = ReadAvi(readFile(dir_.file("thread" + std::to_string(w) + ".avi")));
        ASSERT_EQ(f.error, "");
        // Each file's width shows that it got the picture size of its own stream.
        EXPECT_EQ(f.At32(64), w % 2 == 0 ? 704u : 352u);
        EXPECT_EQ(f.Count("00dc"), 30u);
        EXPECT_EQ(f.Count("01wb"), 30u);
    }
}

}  // namespace
