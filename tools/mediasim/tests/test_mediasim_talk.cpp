// Audio sessions against the simulator: the device's audio that listen,
// talk and broadcast registers get, decoded by the ffmpeg tool, and talk
// packets built here from a tone the ffmpeg tool encoded, whose sound the
// simulator writes to WAV files that sox reads back.
#include <gtest/gtest.h>
#include <json/json.h>
#include <mediacom/MediaCmdHead.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "testsupport/DevicePackets.h"
#include "testsupport/MediaSim.h"
#include "testsupport/MediaSimClient.h"
#include "testsupport/TempDir.h"
#include "testsupport/ToneMeter.h"
#include "testsupport/Wait.h"

namespace {

using mediasimtest::Client;
using mediasimtest::Dated;
using mediasimtest::Fmt;
using mediasimtest::GroupFrames;
using mediasimtest::Pkt;
using mediasimtest::ReadJsonFile;
using mediasimtest::ReadStream;
using mediasimtest::RunCommand;
using mediasimtest::ScanPackets;
using mediasimtest::Sim;
using testsupport::Clock;
using testsupport::MsSince;
using Bytes = std::vector<uint8_t>;
using Pcm = std::vector<int16_t>;
using std::chrono::milliseconds;

constexpr int kRate = 8000;
constexpr int kFrameSamples = 320;     // 40 ms
constexpr double kToneHz = 1000;
constexpr double kPeak = 8000;         // the simulator's default level, and the talk tone's here
constexpr int kFrames = 50;            // two seconds
// ADPCM coders adapt their step first: the measure starts after 100 ms.
constexpr size_t kSettle = 800;
constexpr uint64_t kStart = 1717200000;

std::string RegisterParam(int dataType, int channel = 1) {
    return R"({"CHANNEL":)" + std::to_string(channel) + R"(,"DATATYPE":)" + std::to_string(dataType) +
           R"(,"REGKEY":"~korbelin~","VEHICLEID":"V1"})";
}

int16_t ToneAt(int64_t i) {
    return int16_t(std::lround(kPeak * std::sin(2.0 * M_PI * kToneHz * double(i) / kRate)));
}

Pcm ReadPcm(const std::string& path) {
    const std::string raw = testsupport::readFile(path);
    Pcm pcm(raw.size() / 2);
    for (size_t i = 0; i < pcm.size(); ++i) {
        pcm[i] = int16_t(uint8_t(raw[2 * i]) | uint8_t(raw[2 * i + 1]) << 8);
    }
    return pcm;
}

std::string PcmBytes(const Pcm& pcm) {
    std::string raw(pcm.size() * 2, '\0');
    for (size_t i = 0; i < pcm.size(); ++i) {
        raw[2 * i] = char(pcm[i] & 0xFF);
        raw[2 * i + 1] = char((pcm[i] >> 8) & 0xFF);
    }
    return raw;
}

Pcm After(const Pcm& pcm, size_t skip) {
    return Pcm(pcm.begin() + std::ptrdiff_t(std::min(skip, pcm.size())), pcm.end());
}

// DVI4 <-> WAV block layout: the predictor's bytes and each byte's nibbles swapped.
Bytes SwapIma(Bytes block) {
    std::swap(block[0], block[1]);
    for (size_t i = 4; i < block.size(); ++i) {
        block[i] = uint8_t(block[i] << 4 | block[i] >> 4);
    }
    return block;
}

void Put16Le(std::string& s, uint32_t v) {
    s += char(v & 0xFF);
    s += char((v >> 8) & 0xFF);
}
void Put32Le(std::string& s, uint32_t v) {
    Put16Le(s, v & 0xFFFF);
    Put16Le(s, v >> 16);
}

// An IMA ADPCM WAV file (format 0x11) of mono blocks of one size, for ffmpeg to read.
std::string ImaWav(const std::vector<Bytes>& blocks) {
    const uint32_t align = uint32_t(blocks.front().size());
    std::string data;
    for (const Bytes& b : blocks) {
        data.append(b.begin(), b.end());
    }
    std::string w = "RIFF";
    Put32Le(w, uint32_t(4 + 8 + 20 + 8 + data.size()));
    w += "WAVEfmt ";
    Put32Le(w, 20);
    Put16Le(w, 0x11);
    Put16Le(w, 1);
    Put32Le(w, kRate);
    Put32Le(w, kRate * align / ((align - 4) * 2 + 1));
    Put16Le(w, align);
    Put16Le(w, 4);
    Put16Le(w, 2);
    Put16Le(w, (align - 4) * 2 + 1);
    w += "data";
    Put32Le(w, uint32_t(data.size()));
    return w + data;
}

// The data chunk of a WAV file.
Bytes WavData(const std::string& wav) {
    for (size_t at = 12; at + 8 <= wav.size();) {
        const uint32_t size = uint8_t(wav[at + 4]) | uint8_t(wav[at + 5]) << 8 | uint8_t(wav[at + 6]) << 16 |
                              uint32_t(uint8_t(wav[at + 7])) << 24;
        if (wav.compare(at, 4, "data") == 0) {
            return Bytes(wav.begin() + std::ptrdiff_t(at + 8),
                         wav.begin() + std::ptrdiff_t(std::min<size_t>(at + 8 + size, wav.size())));
        }
        at += 8 + size + (size & 1);
    }
    return {};
}

// How the ffmpeg tool reads and writes the codes of each codec.
struct Codec {
    const char* name;
    uint8_t wire;
    size_t frameBytes;                 // codes of 40 ms
    const char* raw;                   // ffmpeg's raw format; null: IMA blocks in a WAV file
    const char* encoder;
    bool dvi;
    std::vector<std::string> talkIn;   // the simulator's switches to read talk in this variant
    double minSnr;                     // what the codec keeps of a 1 kHz tone at -12 dB
};

const Codec kCodecs[] = {
    {"alaw", 6, 320, "alaw", "pcm_alaw", false, {}, 30},
    {"mulaw", 7, 320, "mulaw", "pcm_mulaw", false, {}, 30},
    {"g726", 8, 80, "g726", "g726", false, {}, 18},
    {"g726le", 8, 80, "g726le", "g726le", false, {"--talk-g726", "lsb"}, 18},
    {"ima", 26, 164, nullptr, "adpcm_ima_wav", false, {}, 18},
    {"imadvi", 26, 164, nullptr, "adpcm_ima_wav", true, {"--talk-ima", "dvi"}, 18},
};

// The codes of 40 ms frames decoded by the ffmpeg tool. IMA blocks: the
// header is the decoder's state before the block; its sample is dropped.
Pcm DecodeWithFfmpeg(const Codec& c, const std::vector<Bytes>& frames, const testsupport::TempDir& dir) {
    const std::string in = dir.file(std::string(c.name) + ".in");
    const std::string out = dir.file(std::string(c.name) + ".s16");
    std::string input;
    std::string format;
    if (c.raw == nullptr) {
        std::vector<Bytes> blocks;
        for (const Bytes& f : frames) {
            blocks.push_back(c.dvi ? SwapIma(f) : f);
        }
        input = ImaWav(blocks);
        format = "-f wav";
    } else {
        for (const Bytes& f : frames) {
            input.append(f.begin(), f.end());
        }
        format = std::string("-f ") + c.raw + (c.wire == 8 ? " -code_size 2 -sample_rate 8000" : " -ar 8000 -ac 1");
    }
    testsupport::writeFile(in, input);
    std::string log;
    EXPECT_EQ(RunCommand("ffmpeg -nostdin -v error -y " + format + " -i " + in + " -f s16le -ac 1 " + out, log), 0)
        << log;
    Pcm pcm = ReadPcm(out);
    if (c.raw != nullptr) {
        return pcm;
    }
    const size_t perBlock = (frames.front().size() - 4) * 2 + 1;
    Pcm kept;
    for (size_t i = 0; i < pcm.size(); ++i) {
        if (i % perBlock != 0) {
            kept.push_back(pcm[i]);
        }
    }
    return kept;
}

// The test tone encoded by the ffmpeg tool, cut into the codes of 40 ms
// frames. IMA: ffmpeg's blocks are powers of two; each one is coded from the
// sample before its 40 ms (its header, the state a decoder has then) and cut
// after the 320 codes of the 40 ms.
std::vector<Bytes> EncodeWithFfmpeg(const Codec& c, int frames, const testsupport::TempDir& dir) {
    const std::string in = dir.file(std::string(c.name) + "-tone.s16");
    const std::string out = dir.file(std::string(c.name) + "-tone.out");
    constexpr int kImaBlock = 256;
    constexpr int kImaBlockSamples = (kImaBlock - 4) * 2 + 1;
    Pcm tone;
    for (int k = 0; k < frames; ++k) {
        if (c.raw == nullptr) {
            for (int i = 0; i < kImaBlockSamples; ++i) {
                tone.push_back(ToneAt(int64_t(k) * kFrameSamples - 1 + i));
            }
        } else {
            for (int i = 0; i < kFrameSamples; ++i) {
                tone.push_back(ToneAt(int64_t(k) * kFrameSamples + i));
            }
        }
    }
    testsupport::writeFile(in, PcmBytes(tone));
    const std::string to = c.raw == nullptr ? "-c:a adpcm_ima_wav -block_size 256 -f wav"
                           : c.wire == 8   ? std::string("-c:a ") + c.encoder + " -b:a 16000 -f " + c.raw
                                           : std::string("-f ") + c.raw;
    std::string log;
    EXPECT_EQ(RunCommand("ffmpeg -nostdin -v error -y -f s16le -ar 8000 -ac 1 -i " + in + " " + to + " " + out, log), 0)
        << log;
    const std::string coded = testsupport::readFile(out);
    const Bytes all = c.raw == nullptr ? WavData(coded) : Bytes(coded.begin(), coded.end());
    const size_t step = c.raw == nullptr ? kImaBlock : c.frameBytes;
    std::vector<Bytes> codes;
    for (size_t at = 0; at + step <= all.size() && codes.size() < size_t(frames); at += step) {
        Bytes f(all.begin() + std::ptrdiff_t(at), all.begin() + std::ptrdiff_t(at + c.frameBytes));
        codes.push_back(c.dvi ? SwapIma(f) : f);
    }
    EXPECT_EQ(codes.size(), size_t(frames)) << c.name;
    return codes;
}

// One field of a sound file as soxi reads it, without the line feed.
std::string Soxi(const std::string& flag, const std::string& file) {
    std::string out;
    EXPECT_EQ(RunCommand("soxi " + flag + " " + file, out), 0) << out;
    if (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

// A talk packet as a client sends it: the head (not enciphered), the talk
// header of stdsc (22 bytes) or stdsp ("01cd" and the same), the audio.
struct Talk {
    bool stdsp = true;
    uint8_t codec = 6;
    uint16_t seq = 0;
    int lengthOff = 0;       // added to the header's payload length (a lie)
    bool badChecksum = false;
    uint8_t typeByte = 0x30;
};

Bytes TalkPacket(const Talk& t, const Bytes& audio) {
    Bytes h(22, 0);
    h[0] = 0x81;
    h[1] = uint8_t(0x80 | t.codec);
    h[2] = uint8_t(t.seq >> 8);
    h[3] = uint8_t(t.seq);
    h[10] = 0x01;
    h[11] = t.typeByte;
    const size_t length = size_t(int(audio.size()) + t.lengthOff);
    h[20] = uint8_t(length >> 8);
    h[21] = uint8_t(length);
    Bytes body;
    if (t.stdsp) {
        body = {'0', '1', 'c', 'd'};
    }
    body.insert(body.end(), h.begin(), h.end());
    body.insert(body.end(), audio.begin(), audio.end());
    const uint32_t sum = MediaChecksum(body.data(), int(body.size())) ^ (t.badChecksum ? 0x5A : 0);
    const MediaCmdHead head{{'Q', 'L', 'I', 'X'}, int32_t(body.size()), kMediaMsgTalkAudio, sum};
    Bytes packet(16);
    MediaPackHead(head, packet.data());
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

// The audio of a packet: stdsp a voice-engine frame {00 01 n counter} and
// the codes, stdsc the codes alone; padded with zero bytes to a multiple of 8.
Bytes TalkAudio(bool stdsp, const Bytes& codes, uint8_t counter, bool pad) {
    Bytes a;
    if (stdsp) {
        a = {0x00, 0x01, uint8_t(codes.size() / 2), counter};
    }
    a.insert(a.end(), codes.begin(), codes.end());
    if (pad) {
        a.resize((a.size() + 7) / 8 * 8, 0);
    }
    return a;
}

class MediaSimTalk : public ::testing::Test {
protected:
    testsupport::TempDir dir_{"mediasim-talk"};
};

// Each codec in a format: a listen register gets audio frames only, 25 a
// second, framed as its format wants, that decode to the configured tone.
TEST_F(MediaSimTalk, ListenSessionsGetTheToneInEachCodec) {
    struct Case {
        const Codec& codec;
        const char* format;
        Fmt fmt;
    };
    const Case cases[] = {{kCodecs[0], "s20150608", Fmt::kS2015}, {kCodecs[1], "stdsc", Fmt::kStdSc},
                          {kCodecs[2], "stdsp", Fmt::kStdSp},     {kCodecs[3], "smf20150608", Fmt::kSmf},
                          {kCodecs[4], "stdsc", Fmt::kStdSc},     {kCodecs[5], "s20150608", Fmt::kS2015}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.codec.name) + " in " + k.format);
        const std::string log = dir_.file(std::string("frames-") + k.codec.name + ".log");
        Sim sim({"-v", "--stream-format", k.format, "--talk-codec", k.codec.name, "--frame-log", log});
        const int port = sim.Port();
        ASSERT_GT(port, 0);
        auto frameCount = [&](const Bytes& b) { return GroupFrames(k.fmt, ScanPackets(k.fmt, b, false)).size(); };
        const auto start = Clock::now();
        const Bytes bytes = ReadStream(
            port, kMediaMsgRealTime, [&](const Bytes& b) { return frameCount(b) > size_t(kFrames); },
            milliseconds(20000), RegisterParam(3));
        const int64_t ms = MsSince(start);
        const auto scan = ScanPackets(k.fmt, bytes, false);
        const auto frames = GroupFrames(k.fmt, scan);
        ASSERT_GT(frames.size(), size_t(kFrames));
        // Frame 50 is due two seconds after frame 0.
        EXPECT_GE(ms, 1900);
        EXPECT_LT(ms, 6000);
        EXPECT_TRUE(scan.skipped.empty());
        EXPECT_TRUE(sim.WaitLine({"session 1 stream start format=" + std::string(k.format) +
                                  " kind=audio datatype=3 codec=" + k.codec.name}));

        const std::vector<Json::Value> lines = mediasimtest::ReadFrameLog(log);
        ASSERT_GE(lines.size(), size_t(kFrames));
        std::vector<Bytes> codes;
        for (size_t j = 0; j < size_t(kFrames); ++j) {
            SCOPED_TRACE("frame " + std::to_string(j));
            ASSERT_EQ(frames[j].size(), 1u);  // 40 ms fit in one packet
            const Pkt& p = *frames[j].front();
            const Json::Value& line = lines[j];
            EXPECT_EQ(line["type"].asInt(), 3);
            EXPECT_EQ(line["codec"].asInt(), k.codec.wire);
            EXPECT_EQ(line["time"].asUInt64(), kStart + 40 * j / 1000);
            EXPECT_EQ(line["pts"].asUInt64(), Dated(k.fmt) ? 0 : kStart * 1000 + 40 * j);
            EXPECT_EQ(line["fnv1a"].asString(), mediasimtest::Hex16(mediasimtest::Fnv1a(p.payload)));
            EXPECT_EQ(p.type, 3);
            EXPECT_EQ(p.codec, k.codec.wire);
            EXPECT_TRUE(p.end);
            EXPECT_EQ(p.stream, 0);
            if (Dated(k.fmt)) {
                EXPECT_EQ(p.frame, j);
                EXPECT_EQ(p.pts, 0u);
            } else {
                EXPECT_EQ(p.pts, kStart * 1000 + 40 * j);
            }
            if (k.fmt == Fmt::kStdSc) {
                ASSERT_EQ(p.payload.size(), k.codec.frameBytes);
                codes.push_back(p.payload);
            } else {
                // A voice-engine frame: 00 01, n words, the counter from 0.
                ASSERT_EQ(p.payload.size(), 4 + k.codec.frameBytes);
                EXPECT_EQ(p.payload[0], 0x00);
                EXPECT_EQ(p.payload[1], 0x01);
                EXPECT_EQ(p.payload[2], k.codec.frameBytes / 2);
                EXPECT_EQ(p.payload[3], uint8_t(j));
                codes.emplace_back(p.payload.begin() + 4, p.payload.end());
            }
        }
        const Pcm pcm = DecodeWithFfmpeg(k.codec, codes, dir_);
        ASSERT_EQ(pcm.size(), size_t(kFrames * kFrameSamples));
        const testsupport::ToneMeasure m = testsupport::MeasureTone(After(pcm, kSettle), kRate, 900, 1100);
        std::printf("[ measure  ] sent %s: %s\n", k.codec.name, testsupport::Describe(m).c_str());
        EXPECT_NEAR(m.hz, kToneHz, 1.0);
        EXPECT_NEAR(20 * std::log10(m.peak / kPeak), 0.0, 1.5);
        EXPECT_GE(m.snrDb, k.codec.minSnr);
    }
}

// The sound can be another tone, another level or a WAV file, looped; the
// config file's members work as the switches do.
TEST_F(MediaSimTalk, TheSoundIsAToneOrAWavFileFromTheConfig) {
    const std::string wav = dir_.file("voice.wav");
    std::string log;
    ASSERT_EQ(RunCommand("sox -n -r 8000 -c 1 -b 16 -e signed-integer " + wav + " synth 0.3 sine 600 vol 0.5", log),
              0)
        << log;
    struct Case {
        const char* what;
        const Codec& codec;
        std::string talkAudio;
        double hz;
        double peak;
    };
    const Case cases[] = {
        {"tone", kCodecs[1], R"({"codec": "mulaw", "tone_hz": 440, "peak": 16000})", 440, 16000},
        // 0.3 s of file (180 periods), so the two seconds read loop it about seven times.
        {"file", kCodecs[0], R"({"codec": "alaw", "file": ")" + wav + R"("})", 600, 16384},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string config =
            dir_.write("sim.json", R"({"stream": {"format": "stdsc", "talk_audio": )" + k.talkAudio + "}}");
        Sim sim({"--config", config});
        const int port = sim.Port();
        ASSERT_GT(port, 0);
        const Bytes bytes = ReadStream(
            port, kMediaMsgRealTime,
            [](const Bytes& b) { return ScanPackets(Fmt::kStdSc, b, false).packets.size() >= size_t(kFrames); },
            milliseconds(20000), RegisterParam(2));
        const auto packets = ScanPackets(Fmt::kStdSc, bytes, false).packets;
        ASSERT_GE(packets.size(), size_t(kFrames));
        std::vector<Bytes> codes;
        for (size_t j = 0; j < size_t(kFrames); ++j) {
            codes.push_back(packets[j].payload);
        }
        EXPECT_EQ(packets[0].codec, k.codec.wire);
        const Pcm pcm = DecodeWithFfmpeg(k.codec, codes, dir_);
        ASSERT_EQ(pcm.size(), size_t(kFrames * kFrameSamples));
        const testsupport::ToneMeasure m = testsupport::MeasureTone(pcm, kRate, k.hz - 50, k.hz + 50);
        EXPECT_NEAR(m.hz, k.hz, 1.0) << testsupport::Describe(m);
        EXPECT_NEAR(20 * std::log10(m.peak / k.peak), 0.0, 1.0) << testsupport::Describe(m);
        EXPECT_GE(m.snrDb, 30) << testsupport::Describe(m);
    }
}

// Talk packets of each codec in both layouts are taken, decoded and written
// to the session's WAV file, which sox reads back as the tone sent.
TEST_F(MediaSimTalk, TalkPacketsAreDecodedIntoTheSessionsWavFile) {
    struct Case {
        const Codec& codec;
        bool stdsp;
        bool pad;
        int dataType;
    };
    const Case cases[] = {{kCodecs[0], true, true, 2},   {kCodecs[1], false, false, 4}, {kCodecs[2], false, true, 2},
                          {kCodecs[3], true, true, 4},   {kCodecs[4], false, true, 2},  {kCodecs[5], true, false, 2}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.codec.name) + (k.stdsp ? " stdsp" : " stdsc") + (k.pad ? " padded" : ""));
        const std::vector<Bytes> codes = EncodeWithFfmpeg(k.codec, kFrames, dir_);
        ASSERT_EQ(codes.size(), size_t(kFrames));
        const testsupport::TempDir talkDir("mediasim-talk-wav");
        const std::string stats = dir_.file(std::string(k.codec.name) + "-stats.json");
        std::vector<std::string> args{"-v",          "--talk-codec", k.codec.name, "--talk-dir",
                                      talkDir.path(), "--stats",      stats};
        args.insert(args.end(), k.codec.talkIn.begin(), k.codec.talkIn.end());
        Sim sim(args);
        const int port = sim.Port();
        ASSERT_GT(port, 0);
        Client c(port);
        ASSERT_TRUE(c.Send(mediasimtest::RegisterPacket(kMediaMsgRealTime, RegisterParam(k.dataType))));
        MediaCmdHead head{};
        Json::Value answer;
        ASSERT_TRUE(c.RecvMessage(head, answer));
        // The session has the device's audio too.
        const Bytes first = c.Recv(26);
        ASSERT_EQ(first.size(), 26u);
        EXPECT_EQ(first[8], 3);
        EXPECT_EQ(first[9] & 0x7F, k.codec.wire);

        // The sequence starts anywhere and wraps.
        const uint16_t seq0 = 65530;
        for (int j = 0; j < kFrames; ++j) {
            Talk t;
            t.stdsp = k.stdsp;
            t.codec = k.codec.wire;
            t.seq = uint16_t(seq0 + j);
            ASSERT_TRUE(c.Send(TalkPacket(t, TalkAudio(k.stdsp, codes[size_t(j)], uint8_t(200 + j), k.pad))));
        }
        ASSERT_TRUE(sim.WaitLine({"session 1 talk bytes=", "count=" + std::to_string(kFrames) + " seq=" +
                                                               std::to_string(uint16_t(seq0 + kFrames - 1))}));
        const std::string wav = talkDir.file("talk-session-1.wav");
        // The header is whole while the session goes on.
        EXPECT_EQ(Soxi("-r", wav), "8000");
        EXPECT_EQ(Soxi("-c", wav), "1");
        EXPECT_EQ(Soxi("-b", wav), "16");
        EXPECT_EQ(Soxi("-e", wav), "Signed Integer PCM");
        EXPECT_EQ(Soxi("-s", wav), std::to_string(kFrames * kFrameSamples));
        const std::string raw = dir_.file(std::string(k.codec.name) + "-heard.s16");
        std::string log;
        ASSERT_EQ(RunCommand("sox " + wav + " -t raw -e signed-integer -b 16 -L " + raw, log), 0) << log;
        const Pcm heard = ReadPcm(raw);
        ASSERT_EQ(heard.size(), size_t(kFrames * kFrameSamples));
        // Sample for sample what the ffmpeg tool makes of the codes sent.
        EXPECT_TRUE(heard == DecodeWithFfmpeg(k.codec, codes, dir_));
        const testsupport::ToneMeasure m = testsupport::MeasureTone(After(heard, kSettle), kRate, 900, 1100);
        std::printf("[ measure  ] heard %s: %s\n", k.codec.name, testsupport::Describe(m).c_str());
        EXPECT_NEAR(m.hz, kToneHz, 1.0);
        EXPECT_NEAR(20 * std::log10(m.peak / kPeak), 0.0, 1.5);
        EXPECT_GE(m.snrDb, k.codec.minSnr);

        EXPECT_EQ(sim.Stop(), 0);
        const Json::Value s = ReadJsonFile(stats)["sessions"][0];
        EXPECT_EQ(s["talk_packets"].asInt(), kFrames);
        EXPECT_EQ(s["talk_bad"].asInt(), 0);
        EXPECT_EQ(s["talk_gaps"].asInt(), 0);
        EXPECT_EQ(s["talk_repeats"].asInt(), 0);
        EXPECT_EQ(s["talk_decode_errors"].asInt(), 0);
        EXPECT_EQ(s["talk_samples"].asInt(), kFrames * kFrameSamples);
        EXPECT_EQ(s["talk_codec"].asString(), k.codec.name);
        EXPECT_EQ(s["talk_wav"].asString(), wav);
        EXPECT_EQ(s["warnings"].size(), 0u) << s["warnings"];
    }
}

// Packets that break a rule are counted and reported, and the session goes
// on: a gap, a repeat, a wrong checksum, a wrong and an unknown codec, a
// length that lies, a wrong mark; a block the decoder cannot take.
TEST_F(MediaSimTalk, BadTalkPacketsAreCountedAndTheSessionStaysOpen) {
    const std::vector<Bytes> alaw = EncodeWithFfmpeg(kCodecs[0], 30, dir_);
    const std::vector<Bytes> ima = EncodeWithFfmpeg(kCodecs[4], 2, dir_);
    ASSERT_EQ(alaw.size(), 30u);
    ASSERT_EQ(ima.size(), 2u);
    const std::string stats = dir_.file("stats.json");
    const std::string config = dir_.write("sim.json", R"({
        "talk_dir": ")" + dir_.path() + R"(",
        "talk_in": {"g726": "msb", "ima": "wav"},
        "rules": [{"match": {"kind": "media", "param": {"CHANNEL": 2}}, "stream": {"talk_audio": {"codec": "ima"}}}]
    })");
    Sim sim({"-v", "--config", config, "--stats", stats});
    const int port = sim.Port();
    ASSERT_GT(port, 0);
    Client c(port);
    ASSERT_TRUE(c.Send(mediasimtest::RegisterPacket(kMediaMsgRealTime, RegisterParam(4))));
    MediaCmdHead head{};
    Json::Value answer;
    ASSERT_TRUE(c.RecvMessage(head, answer));

    size_t next = 0;
    int good = 0;
    auto send = [&](Talk t) {
        const Bytes& codes = alaw[next++ % alaw.size()];
        return c.Send(TalkPacket(t, TalkAudio(true, codes, uint8_t(next), true)));
    };
    auto ok = [&](uint16_t seq) {
        ++good;
        Talk t;
        t.seq = seq;
        return send(t);
    };
    for (uint16_t s = 0; s < 10; ++s) {
        ASSERT_TRUE(ok(s));
    }
    ASSERT_TRUE(ok(13));  // 10, 11, 12 missing: one gap
    Talk bad;
    bad.seq = 14;
    bad.badChecksum = true;  // its header is not read: 14 is still due
    ASSERT_TRUE(send(bad));
    ASSERT_TRUE(ok(14));
    bad = Talk();
    bad.seq = 15;
    bad.codec = 7;  // the session takes A-law
    ASSERT_TRUE(send(bad));
    bad.seq = 16;
    bad.codec = 99;
    ASSERT_TRUE(send(bad));
    bad = Talk();
    bad.seq = 17;
    bad.lengthOff = 2;
    ASSERT_TRUE(send(bad));
    bad = Talk();
    bad.seq = 18;
    bad.typeByte = 0x31;  // no talk header: not read either
    ASSERT_TRUE(send(bad));
    ASSERT_TRUE(ok(18));
    ASSERT_TRUE(ok(5));  // a repeat, or a late one
    for (uint16_t s = 19; s < 24; ++s) {
        ASSERT_TRUE(ok(s));
    }
    ASSERT_TRUE(sim.WaitLine({"session 1 talk bytes=", "count=24 seq=23 codec=6 samples=320"}));
    for (const char* w : {"talk sequence 13 where 10 was due: 3 missing", "talk packet 12 is bad: checksum",
                          "talk packet 14 is bad: codec 7, expected 6 (alaw)",
                          "talk packet 15 is bad: codec 99 is none of 6, 7, 8, 26",
                          "talk packet 16 is bad: its header's payload length is 330, the packet holds 328",
                          "talk packet 17 is bad: header byte 15 is 31, expected 30",
                          "talk sequence 5 again or late, 19 was due"}) {
        EXPECT_TRUE(sim.WaitLine({"session 1 warning " + std::string(w)})) << w;
    }
    // The session still streams its audio.
    EXPECT_GT(c.Recv(2000, milliseconds(2000)).size(), 1000u);
    EXPECT_FALSE(c.closed());

    // An IMA session: a block with no codes does not decode; the next does.
    Client d(port);
    ASSERT_TRUE(d.Send(mediasimtest::RegisterPacket(kMediaMsgRealTime, RegisterParam(2, 2))));
    ASSERT_TRUE(d.RecvMessage(head, answer));
    Talk t;
    t.codec = 26;
    ASSERT_TRUE(d.Send(TalkPacket(t, TalkAudio(true, Bytes(ima[0].begin(), ima[0].begin() + 4), 0, false))));
    t.seq = 1;
    ASSERT_TRUE(d.Send(TalkPacket(t, TalkAudio(true, ima[1], 1, false))));
    ASSERT_TRUE(sim.WaitLine({"session 2 talk bytes=", "count=2 seq=1 codec=26 samples=320"}));
    EXPECT_TRUE(sim.WaitLine({"session 2 warning talk packet 1 does not decode"}));

    EXPECT_EQ(sim.Stop(), 0);
    const Json::Value all = ReadJsonFile(stats)["sessions"];
    ASSERT_EQ(all.size(), 2u);
    for (const Json::Value& s : all) {
        if (s["index"].asInt() == 1) {
            EXPECT_EQ(s["close_reason"].asString(), "server stopping");
            EXPECT_EQ(s["errors"].size(), 0u);
            EXPECT_EQ(s["talk_packets"].asInt(), 24);
            EXPECT_EQ(s["talk_bad"].asInt(), 5);
            EXPECT_EQ(s["talk_gaps"].asInt(), 1);
            EXPECT_EQ(s["talk_repeats"].asInt(), 1);
            EXPECT_EQ(s["talk_decode_errors"].asInt(), 0);
            EXPECT_EQ(s["talk_samples"].asInt(), good * kFrameSamples);
            EXPECT_EQ(s["talk_codec"].asString(), "alaw");
            EXPECT_EQ(s["talk_wav"].asString(), dir_.file("talk-session-1.wav"));
        } else {
            EXPECT_EQ(s["talk_packets"].asInt(), 2);
            EXPECT_EQ(s["talk_bad"].asInt(), 0);
            EXPECT_EQ(s["talk_decode_errors"].asInt(), 1);
            EXPECT_EQ(s["talk_samples"].asInt(), kFrameSamples);
            EXPECT_EQ(s["talk_codec"].asString(), "ima");
        }
    }
    EXPECT_EQ(Soxi("-s", dir_.file("talk-session-1.wav")), std::to_string(good * kFrameSamples));
}

// No talk folder: nothing is written, and the stats say so.
TEST_F(MediaSimTalk, WithoutATalkFolderNothingIsWritten) {
    const std::vector<Bytes> codes = EncodeWithFfmpeg(kCodecs[1], 3, dir_);
    ASSERT_EQ(codes.size(), 3u);
    const std::string stats = dir_.file("stats.json");
    Sim sim({"-v", "--talk-codec", "mulaw", "--stream-format", "none", "--stats", stats});
    const int port = sim.Port();
    ASSERT_GT(port, 0);
    Client c(port);
    ASSERT_TRUE(c.Send(mediasimtest::RegisterPacket(kMediaMsgRealTime, RegisterParam(2))));
    MediaCmdHead head{};
    Json::Value answer;
    ASSERT_TRUE(c.RecvMessage(head, answer));
    for (uint16_t j = 0; j < 3; ++j) {
        Talk t;
        t.stdsp = false;
        t.codec = 7;
        t.seq = j;
        ASSERT_TRUE(c.Send(TalkPacket(t, TalkAudio(false, codes[j], 0, false))));
    }
    ASSERT_TRUE(sim.WaitLine({"session 1 talk bytes=", "count=3 seq=2 codec=7 samples=320"}));
    EXPECT_EQ(sim.Stop(), 0);
    const Json::Value s = ReadJsonFile(stats)["sessions"][0];
    EXPECT_EQ(s["talk_samples"].asInt(), 3 * kFrameSamples);
    EXPECT_EQ(s["talk_wav"].asString(), "");
    EXPECT_EQ(s["stream_frames"].asInt(), 0);  // format none: no audio either
}

TEST(MediaSimTalkCommandLine, HelpNamesTheTalkSwitchesAndBadValuesFail) {
    std::string help;
    EXPECT_EQ(RunCommand(std::string(MEDIASIM_PATH) + " --help", help), 0);
    for (const char* s : {"--talk-codec", "--talk-tone", "--talk-peak", "--talk-file", "--talk-dir", "--talk-g726",
                          "--talk-ima"}) {
        EXPECT_NE(help.find(s), std::string::npos) << s;
    }
    testsupport::TempDir dir("mediasim-talk");
    const std::string notWav = dir.write("not.wav", std::string(100, 'x'));
    const std::string stereo = dir.file("stereo.wav");
    std::string log;
    ASSERT_EQ(RunCommand("sox -n -r 8000 -c 2 -b 16 " + stereo + " synth 0.1 sine 500", log), 0) << log;
    const std::string base = " --listen 127.0.0.1:0 ";
    const std::vector<std::string> bads = {
        base + "--talk-codec g729",
        base + "--talk-tone 0",
        base + "--talk-tone 4000",
        base + "--talk-peak 0",
        base + "--talk-peak 32768",
        base + "--talk-file /nonexistent.wav",
        base + "--talk-file " + notWav,
        base + "--talk-file " + stereo,
        base + "--talk-dir /nonexistent/talk",
        base + "--talk-g726 middle",
        base + "--talk-ima adpcm",
        base + "--config " + dir.write("codec.json", R"({"stream": {"talk_audio": {"codec": "opus"}}})"),
        base + "--config " + dir.write("member.json", R"({"stream": {"talk_audio": {"hz": 1000}}})"),
        base + "--config " + dir.write("in.json", R"({"talk_in": {"g726": "big"}})"),
        base + "--config " + dir.write("rule.json",
                                       R"({"rules": [{"stream": {"talk_audio": {"tone_hz": 9000}}}]})"),
    };
    for (const std::string& bad : bads) {
        std::string out;
        EXPECT_EQ(RunCommand(std::string(MEDIASIM_PATH) + bad, out), 2) << bad;
        EXPECT_NE(out.find("mediasim: "), std::string::npos) << bad;
        EXPECT_EQ(out.find("listening"), std::string::npos) << bad;
    }
}

}  // namespace
