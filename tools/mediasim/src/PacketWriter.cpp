/*
 * Cuts one device frame into packets of at most maxPayload bytes, each a header followed by its
 * slice of the payload, and lays out that header for the chosen format. Cut sizes each packet with
 * HeaderLength and has WriteHeader fill it. The sequence counter nextSeq_ moves on once per
 * packet, so the packets of one stream must all come from one writer, cut in order. The file also
 * maps the four format names to and from the enum, and writes the six-byte BCD local dates the
 * dated formats carry.
 */
#include "PacketWriter.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace mediasim {

namespace {

// Big-endian low 16 bits of v; higher bits are dropped, e.g. 0x1234 gives 12 34.
void Put16(uint8_t* p, size_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// Big-endian puts the high byte first, so v = 1 gives 00 .. 00 01; otherwise the low byte comes
// first.
void Put64(uint8_t* p, uint64_t v, bool bigEndian) {
    for (int i = 0; i < 8; ++i) {
        const int shift = bigEndian ? 56 - 8 * i : 8 * i;
        p[i] = uint8_t(v >> shift);
    }
}

// One decimal digit per nibble, e.g. 47 gives 0x47; only the last two digits are kept, so 123
// gives 0x23.
uint8_t Bcd(int v) { return uint8_t(((v / 10) % 10) << 4 | (v % 10)); }

// Position of a packet in its frame, in the low four bits of the type byte:
// only 0 and 1 start a frame.
uint8_t Position(size_t index, size_t count) {
    if (count == 1) {
        return 0;  // the whole frame
    }
    if (index == 0) {
        return 1;  // first
    }
    // For count 3: index 0 gives 1, index 1 gives 3, index 2 gives 2.
    return index + 1 == count ? 2 : 3;  // last, middle
}

}  // namespace

// Matching is exact and case-sensitive; on failure format is left as it was.
bool ParseStreamFormat(const std::string& text, StreamFormat& format) {
    if (text == "stdsc") {
        format = StreamFormat::kStdSc;
    } else if (text == "stdsp") {
        format = StreamFormat::kStdSp;
    } else if (text == "s20150608") {
        format = StreamFormat::kS20150608;
    } else if (text == "smf20150608") {
        format = StreamFormat::kSmf20150608;
    } else {
        return false;
    }
    return true;
}

const char* StreamFormatName(StreamFormat format) {
    switch (format) {
        case StreamFormat::kStdSc:
            return "stdsc";
        case StreamFormat::kStdSp:
            return "stdsp";
        case StreamFormat::kS20150608:
            return "s20150608";
        case StreamFormat::kSmf20150608:
            return "smf20150608";
    }
    // Reached only for a value outside the four enumerators.
    return "?";
}

void WriteBcdDate(int64_t t, uint8_t* out) {
    const time_t tt = time_t(t);
    tm local{};
    // If the time cannot be converted, the date is six zero bytes.
    if (localtime_r(&tt, &local) == nullptr) {
        std::memset(out, 0, 6);
        return;
    }
    // tm_year counts from 1900 and tm_mon from 0, so tm_year 124 is written as 0x24 and months
    // need the +1.
    out[0] = Bcd(local.tm_year % 100);
    out[1] = Bcd(local.tm_mon + 1);
    out[2] = Bcd(local.tm_mday);
    out[3] = Bcd(local.tm_hour);
    out[4] = Bcd(local.tm_min);
    out[5] = Bcd(local.tm_sec);
}

// Clamping keeps Cut from dividing by zero and keeps each payload length within Put16's 16 bits.
PacketWriter::PacketWriter(StreamFormat format, int stream, size_t maxPayload, bool bigEndianPts, uint16_t firstSeq)
    : format_(format),
      stream_(stream),
      maxPayload_(std::clamp<size_t>(maxPayload, 1, 65535)),
      bigEndianPts_(bigEndianPts),
      nextSeq_(firstSeq) {}

// Dated formats always use 26 bytes. Standard formats use 26 for types up to 2, 22 for audio and
// 14 for the rest, plus 4 in stdsp for its "01cd" tag.
int PacketWriter::HeaderLength(StreamFormat format, uint8_t type) {
    if (format == StreamFormat::kS20150608 || format == StreamFormat::kSmf20150608) {
        return 26;
    }
    const int shift = format == StreamFormat::kStdSp ? 4 : 0;
    if (type <= 2) {
        return 26 + shift;
    }
    return (type == kFrameAudio ? 22 : 14) + shift;
}

std::vector<Bytes> PacketWriter::Cut(const DeviceFrame& frame) {
    // Ceiling of size over maxPayload, at least one: 2500 bytes at 1000 gives packets of 1000,
    // 1000 and 500, and 0 bytes gives one empty packet.
    const size_t count = std::max<size_t>(1, (frame.size + maxPayload_ - 1) / maxPayload_);
    const size_t header = size_t(HeaderLength(format_, frame.type));
    std::vector<Bytes> packets;
    packets.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const size_t offset = i * maxPayload_;
        // The inner min matters only for an empty frame, where offset 0 equals size.
        const size_t length = std::min(maxPayload_, frame.size - std::min(frame.size, offset));
        Bytes p(header + length, 0);
        WriteHeader(frame, i, count, length, p.data());
        if (length > 0) {
            std::memcpy(p.data() + header, frame.data + offset, length);
        }
        packets.push_back(std::move(p));
        ++nextSeq_;  // wraps at 65536
    }
    return packets;
}

// Every header byte not written here stays 0.
void PacketWriter::WriteHeader(const DeviceFrame& frame, size_t index, size_t count, size_t length, uint8_t* out) {
    // Only the last packet carries the 0x80 end mark; the codec keeps its low 7 bits.
    const bool end = index + 1 == count;
    const uint8_t markAndCodec = uint8_t((end ? 0x80 : 0) | (frame.codec & 0x7F));
    // Dated layout: tag 0..3, sequence 4, frame number 6, type 8, mark and codec 9, big-endian pts
    // 10..17 for video only, BCD date 18..23 for all but control, payload length 24.
    if (format_ == StreamFormat::kS20150608 || format_ == StreamFormat::kSmf20150608) {
        if (format_ == StreamFormat::kS20150608) {
            std::memcpy(out, "01cd", 4);
        } else {
            out[0] = uint8_t('0' + stream_);
            std::memcpy(out + 1, "0cd", 3);
        }
        Put16(out + 4, nextSeq_);
        Put16(out + 6, frame.number);
        out[8] = frame.type;
        out[9] = markAndCodec;
        if (frame.type <= 2) {
            Put64(out + 10, frame.pts, true);
        }
        if (frame.type != kFrameControl) {
            WriteBcdDate(frame.time, out + 18);
        }
        Put16(out + 24, length);
        return;
    }
    // Standard layout starts after stdsp's 4-byte tag; bytes 4..10 of it stay zero.
    uint8_t* h = out;
    if (format_ == StreamFormat::kStdSp) {
        std::memcpy(out, "01cd", 4);
        h = out + 4;
    }
    h[0] = 0x81;
    h[1] = markAndCodec;
    Put16(h + 2, nextSeq_);
    // Type in the high nibble, position in the low, e.g. a middle packet of type 1 gives 0x13.
    h[11] = uint8_t(frame.type << 4 | Position(index, count));
    if (frame.type <= 2) {
        // Unlike the dated formats, pts byte order here follows bigEndianPts_.
        Put64(h + 12, frame.pts, bigEndianPts_);
        Put16(h + 24, length);
    } else if (frame.type == kFrameAudio) {
        Put64(h + 12, frame.pts, bigEndianPts_);
        Put16(h + 20, length);
    } else {
        Put16(h + 12, length);
    }
}

}  // namespace mediasim
