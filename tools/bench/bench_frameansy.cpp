// Frame assembly throughput per device packet format on a stream shaped like
// 704 x 576 H.264 at 25 frames per second (a 40 KB key frame every 25 frames,
// P frames of 4 to 8 KB, an 80-byte audio frame after each video frame),
// payloads cut into packets of at most 950 bytes, fed in 128 KiB pieces as a
// session's reads would. The assemblers never look into the payload, so its
// bytes are random. BM_Memcpy copies the same bytes in the same pieces.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "frameansy/FrameAnsyS20150608.h"
#include "frameansy/FrameAnsySMF20150608.h"
#include "frameansy/FrameAnsyStdSc.h"
#include "frameansy/FrameAnsyStdSp.h"

namespace {

// Each InputData call gets at most this many bytes, so a frame whose packets straddle a piece
// boundary is completed only by the next call; the last piece of the stream is shorter.
constexpr size_t kPiece = 128 * 1024;
// A payload is cut at this size, so a 40960-byte key frame becomes 44 packets: 43 of 950 bytes
// (40850) and one of 110.
constexpr size_t kMaxPayload = 950;
// 20 s at 25 frames per second gives 500 video frames; each is followed by an audio frame, so a
// stream holds 1000 frames.
constexpr int kSeconds = 20;
constexpr int kFps = 25;

// The value is the benchmark argument and is cast back from state.range(0), so the order must
// match the Arg lists below.
enum Format { kStdSc, kStdSp, kS2015, kSmf };

// Only the low 16 bits are written, high byte first; for example 0x1234 becomes 12 34.
void PutBE16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Most significant byte first, so the first byte holds bits 56 to 63.
void PutBE64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
    }
}

// Packs the two decimal digits into nibbles, for example 59 becomes 0x59; it is meant for values 0
// to 99.
uint8_t Bcd(int v) { return static_cast<uint8_t>(((v / 10) << 4) | (v % 10)); }

// bytes is the packets of every frame back to back; frames counts AddFrame calls and is what
// BM_Assemble expects the assembler to return.
struct Stream {
    std::string bytes;
    size_t frames = 0;
};

// One frame's packets in the format's header layout.
void AddFrame(Stream& s, Format f, uint8_t type, uint16_t frameNo, uint16_t& seq, uint64_t ms, const uint8_t* payload,
              size_t size) {
    // Whole seconds of ms, from which the dated header's hour, minute and second are taken as the
    // time of day.
    const int second = static_cast<int>(ms / 1000);
    // A zero size writes no packet yet still counts a frame; MakeStream never passes zero.
    for (size_t off = 0; off < size; off += kMaxPayload) {
        const size_t len = std::min(kMaxPayload, size - off);
        const bool first = off == 0;
        // A payload that fits in one packet has both first and end set; for example an 80-byte
        // audio frame.
        const bool end = off + len >= size;
        // 30 bytes covers the largest header: 26 plus the 4-byte prefix of the StdSp layout.
        uint8_t h[30] = {};
        size_t head;
        // Dated layouts have a fixed 26-byte header with the payload length in its last two bytes.
        if (f == kS2015 || f == kSmf) {
            head = 26;
            std::memcpy(h, f == kSmf ? "10cd" : "01cd", 4);
            PutBE16(h + 4, seq);
            PutBE16(h + 6, frameNo);
            h[8] = type;
            // 0x80 marks the last packet of a frame, 4 marks audio (type 3).
            h[9] = static_cast<uint8_t>((end ? 0x80 : 0) | (type == 3 ? 4 : 0));
            PutBE64(h + 10, ms);
            // The first three bytes are fixed; the last three are hour, minute and second in BCD.
            const uint8_t date[6] = {0x26, 0x03, 0x15, Bcd(second / 3600 % 24), Bcd(second / 60 % 60), Bcd(second % 60)};
            std::memcpy(h + 18, date, 6);
            PutBE16(h + 24, static_cast<uint32_t>(len));
        } else {
            // StdSp puts a 4-byte tag before the same header that StdSc uses.
            const size_t shift = f == kStdSp ? 4 : 0;
            // Audio headers are 22 bytes and video 26, plus 4 for StdSp; the length always sits in
            // the last two bytes, for example at offsets 28 and 29 for a StdSp video packet.
            head = (type == 3 ? 22 : 26) + shift;
            if (shift != 0) {
                std::memcpy(h, "01cd", 4);
            }
            uint8_t* p = h + shift;
            p[0] = 0x81;
            p[1] = static_cast<uint8_t>((end ? 0x80 : 0) | (type == 3 ? 4 : 0x60));
            PutBE16(p + 2, seq);
            // Type in the high nibble; continuation packets set 2 in the low nibble, the first
            // packet leaves it 0.
            p[11] = static_cast<uint8_t>((type << 4) | (first ? 0 : 2));
            // Here the time stamp is little-endian, unlike the big-endian one in the dated layout.
            for (int i = 0; i < 8; ++i) {
                p[12 + i] = static_cast<uint8_t>(ms >> (8 * i));
            }
            PutBE16(h + head - 2, static_cast<uint32_t>(len));
        }
        s.bytes.append(reinterpret_cast<const char*>(h), head);
        s.bytes.append(reinterpret_cast<const char*>(payload + off), len);
        // The sequence number runs across frames and wraps at 65536 as a uint16_t.
        ++seq;
    }
    ++s.frames;
}

Stream MakeStream(Format f) {
    // Fixed seed, and the draws do not depend on the format, so every format gets the same frame
    // sizes and payload slices.
    std::mt19937 rng(42);
    // Slices start below offset 1024 and are at most 45055 bytes, so they stay inside this 64 KiB
    // pool.
    std::vector<uint8_t> payload(64 * 1024);
    for (auto& b : payload) {
        b = static_cast<uint8_t>(rng());
    }
    Stream s;
    uint16_t seq = 0;
    uint16_t frameNo = 0;
    // Video frames advance by 40 ms; each audio frame is stamped 1 ms after its video frame.
    uint64_t ms = 1773578096000ull;
    for (int i = 0; i < kSeconds * kFps; ++i) {
        const bool key = i % kFps == 0;
        // Key frames are 40960 to 45055 bytes, P frames 4096 to 8191.
        const size_t size = key ? 40 * 1024 + rng() % 4096 : 4096 + rng() % 4096;
        AddFrame(s, f, key ? 0 : 1, frameNo++, seq, ms, payload.data() + rng() % 1024, size);
        AddFrame(s, f, 3, frameNo++, seq, ms + 1, payload.data() + rng() % 1024, 80);
        ms += 40;
    }
    return s;
}

// kSmf and any value outside the enum get the SMF assembler.
std::unique_ptr<CFrameAnsy> MakeAssembler(Format f) {
    switch (f) {
        case kStdSc:
            return std::make_unique<CFrameAnsyStdSc>();
        case kStdSp:
            return std::make_unique<CFrameAnsyStdSp>();
        case kS2015:
            return std::make_unique<CFrameAnsyS20150608>();
        default:
            return std::make_unique<CFrameAnsySMF20150608>();
    }
}

void BM_Assemble(benchmark::State& state) {
    const auto f = static_cast<Format>(state.range(0));
    // The stream is built once, outside the timed loop.
    const Stream s = MakeStream(f);
    auto a = MakeAssembler(f);
    const auto* data = reinterpret_cast<const uint8_t*>(s.bytes.data());
    size_t frames = 0;
    for (auto _ : state) {
        // Each pass starts from a cleared assembler so frames counts one pass of the stream.
        a->ResetData(1);
        frames = 0;
        for (size_t off = 0; off < s.bytes.size(); off += kPiece) {
            a->InputData(data + off, static_cast<int32_t>(std::min(kPiece, s.bytes.size() - off)));
            MediaFrameRecord r{};
            // Drains every frame completed by this piece before the next piece is fed.
            while (a->GetFrame(r)) {
                benchmark::DoNotOptimize(r.pData);
                a->FreeFrame(r);
                ++frames;
            }
        }
    }
    // Only the last pass's count is checked against the stream's frame count.
    if (frames != s.frames) {
        state.SkipWithError("frames lost");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes.size()));
    // Stream size in decimal megabytes, shown beside the throughput.
    state.counters["stream_MB"] = static_cast<double>(s.bytes.size()) / 1e6;
}

// Resynchronisation: random bytes, in which headers of the RTP-like formats
// turn up by chance (about one position in 400) and dated ones hardly ever.
void BM_Garbage(benchmark::State& state) {
    const auto f = static_cast<Format>(state.range(0));
    std::mt19937 rng(7);
    // 4 MiB of random bytes, fed as 32 pieces; frames found by chance are freed and not counted.
    std::string junk(4 << 20, '\0');
    for (auto& c : junk) {
        c = static_cast<char>(rng());
    }
    auto a = MakeAssembler(f);
    const auto* data = reinterpret_cast<const uint8_t*>(junk.data());
    for (auto _ : state) {
        a->ResetData(1);
        for (size_t off = 0; off < junk.size(); off += kPiece) {
            a->InputData(data + off, static_cast<int32_t>(std::min(kPiece, junk.size() - off)));
            MediaFrameRecord r{};
            while (a->GetFrame(r)) {
                a->FreeFrame(r);
            }
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * junk.size()));
}

void BM_Memcpy(benchmark::State& state) {
    // The dated-format stream serves as the baseline; out has the same size so each piece lands at
    // the same offset.
    const Stream s = MakeStream(kS2015);
    std::vector<uint8_t> out(s.bytes.size());
    for (auto _ : state) {
        for (size_t off = 0; off < s.bytes.size(); off += kPiece) {
            std::memcpy(out.data() + off, s.bytes.data() + off, std::min(kPiece, s.bytes.size() - off));
        }
        // Keeps the copies from being dropped as unused stores.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes.size()));
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Assemble)->ArgName("format")->Arg(kStdSc)->Arg(kStdSp)->Arg(kS2015)->Arg(kSmf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Garbage)->ArgName("format")->Arg(kStdSc)->Arg(kStdSp)->Arg(kS2015)->Arg(kSmf)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
