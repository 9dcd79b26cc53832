/*
 * Checks and decodes talk packets one at a time. Take counts each packet, Read validates the stdsc
 * or stdsp header and locates the codes, Sequence tracks the 16-bit sequence numbers, and Hear
 * decodes the codes and appends the samples to a per-session WAV file. The decoder and the WAV
 * file are opened only when the first good packet needs them, and a failure to open either is
 * remembered so it is warned about once. Every counter feeds AddStats, and all warnings pass
 * through Warn, which caps how many lines one session can add.
 */
#include "TalkReceiver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "VoiceFrame.h"

namespace mediasim {

namespace {

// The talk header of stdsc; stdsp puts "01cd" in front of it.
constexpr size_t kStdScHeader = 22;
constexpr size_t kStdSpMark = 4;
constexpr uint8_t kHeaderStart = 0x81;
constexpr uint8_t kEndMark = 0x80;
constexpr size_t kSeqAt = 2;
constexpr size_t kChannelMarkAt = 10;
constexpr uint8_t kChannelMark = 0x01;
constexpr size_t kTypeAt = 11;
constexpr uint8_t kAudioType = 0x30;  // type 3, the whole frame in one packet
constexpr size_t kLengthAt = 20;
// A client that sends nothing but bad packets would fill the log; past this
// many lines they are only counted.
constexpr int64_t kMaxWarnings = 100;

std::string Hex(const uint8_t* p, size_t n) {
    std::string text;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        // A 4-byte buffer fits a space, two hex digits and the terminator.
        std::snprintf(b, sizeof b, i == 0 ? "%02X" : " %02X", p[i]);
        text += b;
    }
    return text;
}

// Reads a big-endian 16-bit value.
uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

}  // namespace

TalkReceiver::TalkReceiver(const TalkIn& in, const std::string& dir, int64_t session, const TalkCodec& expected)
    : in_(in), dir_(dir), session_(session), expected_(&expected) {}

void TalkReceiver::Warn(const std::string& text, std::vector<std::string>& warnings) {
    ++warned_;
    // The first 99 warnings are reported as they are and the 100th carries a note; after that only
    // warned_ grows.
    if (warned_ < kMaxWarnings) {
        warnings.push_back("talk " + text);
    } else if (warned_ == kMaxWarnings) {
        warnings.push_back("talk " + text + " (further talk warnings are only counted)");
    }
}

std::string TalkReceiver::Take(const uint8_t* payload, size_t size, const std::string& headProblem,
                               std::vector<std::string>& warnings) {
    ++packets_;
    bytes_ += int64_t(size);
    uint8_t codec = 0;
    size_t codesAt = 0;
    size_t codesSize = 0;
    // A head problem skips Read entirely, so the packet is counted as bad without its header being
    // parsed.
    std::string problem = headProblem;
    if (problem.empty() && Read(payload, size, codec, codesAt, codesSize, warnings, problem)) {
        const int64_t before = samples_;
        Hear(payload + codesAt, codesSize, warnings);
        // Read has already accepted one of the two forms, so a first byte other than 0x81 here
        // means the four-byte stdsp mark comes before the header.
        const uint8_t* h = payload[0] == kHeaderStart ? payload : payload + kStdSpMark;
        return "seq=" + std::to_string(Be16(h + kSeqAt)) + " codec=" + std::to_string(codec) +
               " samples=" + std::to_string(samples_ - before);
    }
    ++bad_;
    Warn("packet " + std::to_string(packets_) + " is bad: " + problem, warnings);
    return "bad";
}

bool TalkReceiver::Read(const uint8_t* p, size_t size, uint8_t& codec, size_t& codesAt, size_t& codesSize,
                        std::vector<std::string>& warnings, std::string& problem) {
    size_t header = kStdScHeader;
    const uint8_t* h = p;
    // The "01cd" mark is tested first, and a packet in neither form is rejected before any length
    // check.
    const bool stdsp = size >= kStdSpMark && std::memcmp(p, "01cd", kStdSpMark) == 0;
    if (stdsp) {
        header += kStdSpMark;
        h += kStdSpMark;
    } else if (size == 0 || p[0] != kHeaderStart) {
        problem = "starts [" + Hex(p, std::min<size_t>(size, 4)) +
                  "], neither a stdsc (81) nor a stdsp (\"01cd\") talk header";
        return false;
    }
    if (size < header) {
        problem = std::to_string(size) + " bytes, shorter than the " + std::to_string(header) + "-byte header";
        return false;
    }
    // Every byte of the header but the marks, the sequence number and the length is 0.
    for (size_t i = 0; i < kStdScHeader; ++i) {
        uint8_t want = 0;
        if (i == 0) {
            want = kHeaderStart;
        } else if (i == 1) {
            // Byte 1 must have its top bit set; its low seven bits are the codec byte, which is
            // checked further down rather than here.
            want = uint8_t(kEndMark | (h[1] & 0x7F));
        } else if (i == kSeqAt || i == kSeqAt + 1 || i == kLengthAt || i == kLengthAt + 1) {
            continue;
        } else if (i == kChannelMarkAt) {
            want = kChannelMark;
        } else if (i == kTypeAt) {
            want = kAudioType;
        }
        if (h[i] != want) {
            char text[96];
            // The reported index counts from the start of the packet, so in a stdsp packet it is
            // offset by the four-byte mark.
            std::snprintf(text, sizeof text, "header byte %zu is %02X, expected %02X", i + (stdsp ? kStdSpMark : 0),
                          h[i], want);
            problem = text;
            return false;
        }
    }
    // Sequence runs before the length and codec checks, so a packet rejected afterwards still
    // advances or flags the sequence.
    Sequence(Be16(h + kSeqAt), warnings);
    const size_t length = Be16(h + kLengthAt);
    // size is at least header (checked above), so this subtraction cannot wrap.
    if (length != size - header) {
        problem = "its header's payload length is " + std::to_string(length) + ", the packet holds " +
                  std::to_string(size - header);
        return false;
    }
    codec = h[1] & 0x7F;
    const TalkCodec* named = TalkCodecForWire(codec, in_.g726Lsb, in_.imaDvi);
    if (named == nullptr) {
        problem = "codec " + std::to_string(codec) + " is none of 6, 7, 8, 26; nothing decoded";
        return false;
    }
    // Only the codec byte is compared, so the flags choose which variant of 8 or 26 is decoded but
    // can never cause a mismatch.
    if (named->wire != expected_->wire) {
        problem = "codec " + std::to_string(codec) + ", expected " + std::to_string(expected_->wire) + " (" +
                  expected_->name + "); nothing decoded";
        return false;
    }
    const uint8_t* audio = p + header;
    const size_t audioSize = size - header;
    uint8_t counter = 0;
    if (stdsp) {
        if (!VoiceFrame::Unwrap(audio, audioSize, codesAt, codesSize, counter, problem)) {
            return false;
        }
        // Unwrap gives the offset within the audio; adding the header makes the offset relative to
        // the payload, as Take expects.
        codesAt += header;
        return true;
    }
    // stdsc: the codes alone, perhaps padded with zero bytes beyond a whole
    // number of 40 ms frames.
    codesAt = header;
    codesSize = audioSize;
    // Example with G.711 (320-byte frames) and 650 bytes of audio: rest is 10, and if those 10
    // trailing bytes are all zero and within kMaxPadding, codesSize becomes 640. When audioSize is
    // less than one frame, rest equals audioSize and nothing is trimmed.
    const size_t rest = audioSize % expected_->frameBytes;
    if (rest > 0 && rest < audioSize && rest <= VoiceFrame::kMaxPadding &&
        std::all_of(audio + audioSize - rest, audio + audioSize, [](uint8_t b) { return b == 0; })) {
        codesSize -= rest;
    }
    if (codesSize == 0) {
        problem = "no audio after the header";
        return false;
    }
    return true;
}

void TalkReceiver::Sequence(uint16_t seq, std::vector<std::string>& warnings) {
    // The first number seen only sets which number is due next.
    if (!seqStarted_) {
        seqStarted_ = true;
        nextSeq_ = uint16_t(seq + 1);
        return;
    }
    // ahead is the distance modulo 65536, and anything below 0x8000 counts as forward. Example:
    // with 10 due, seq 13 gives ahead 3 (three missing) and makes 14 due; seq 8 gives 65534, a
    // repeat, and 10 stays due.
    const uint16_t ahead = uint16_t(seq - nextSeq_);
    if (ahead == 0) {
        nextSeq_ = uint16_t(seq + 1);
    } else if (ahead < 0x8000) {
        ++gaps_;
        Warn("sequence " + std::to_string(seq) + " where " + std::to_string(nextSeq_) + " was due: " +
                 std::to_string(ahead) + " missing",
             warnings);
        nextSeq_ = uint16_t(seq + 1);
    } else {
        ++repeats_;
        Warn("sequence " + std::to_string(seq) + " again or late, " + std::to_string(nextSeq_) + " was due",
             warnings);
    }
}

void TalkReceiver::Hear(const uint8_t* codes, size_t size, std::vector<std::string>& warnings) {
    // The codec is looked up by the expected byte with the same flags Read used, so the decoder
    // matches the variant Read accepted.
    const TalkCodec* codec = TalkCodecForWire(expected_->wire, in_.g726Lsb, in_.imaDvi);
    if (!decoder_ && !decoderFailed_) {
        std::string error;
        decoder_ = AudioDecoder::Open(*codec, error);
        if (!decoder_) {
            decoderFailed_ = true;
            Warn("cannot decode: " + error, warnings);
        }
    }
    if (!decoder_) {
        ++decodeErrors_;
        return;
    }
    // pcm_ is a buffer reused across packets and is emptied before each decode.
    pcm_.clear();
    std::string error;
    if (!decoder_->Decode(codes, size, pcm_, error)) {
        ++decodeErrors_;
        Warn("packet " + std::to_string(packets_) + " does not decode: " + error, warnings);
        return;
    }
    // Samples are counted even when no WAV file is written.
    samples_ += int64_t(pcm_.size());
    if (dir_.empty() || wavFailed_ || pcm_.empty()) {
        return;
    }
    // The file is named after the session index and opened on the first packet that yields
    // samples; once opening or appending fails, later packets skip the file.
    if (!wav_.open() && !wav_.Open(dir_ + "/talk-session-" + std::to_string(session_) + ".wav", error)) {
        wavFailed_ = true;
        Warn("no WAV file: " + error, warnings);
        return;
    }
    if (!wav_.Append(pcm_.data(), pcm_.size(), error)) {
        wavFailed_ = true;
        Warn("WAV file: " + error, warnings);
    }
}

void TalkReceiver::AddStats(Json::Value& stats) const {
    stats["talk_packets"] = Json::Int64(packets_);
    stats["talk_bytes"] = Json::Int64(bytes_);
    stats["talk_bad"] = Json::Int64(bad_);
    stats["talk_gaps"] = Json::Int64(gaps_);
    stats["talk_repeats"] = Json::Int64(repeats_);
    stats["talk_decode_errors"] = Json::Int64(decodeErrors_);
    stats["talk_samples"] = Json::Int64(samples_);
    const TalkCodec* codec = TalkCodecForWire(expected_->wire, in_.g726Lsb, in_.imaDvi);
    // talk_codec stays empty unless a decoder was opened, which happens only after some packet has
    // passed Read.
    stats["talk_codec"] = decoder_ ? codec->name : "";
    stats["talk_wav"] = wav_.open() ? wav_.path() : "";
}

}  // namespace mediasim
