/*
 * Turns the audio engine's talk encoder frames into packets for a device and describes their audio
 * for the WAV recorder. Build drops the encoder's own header bytes from the frame. It lets the
 * frame writer lay the device audio header just after the command head, copies the payload behind
 * that header, and then fills and packs the command head with the body's length and checksum.
 * Record points back into that same buffer, so its data is valid only until the next Build writes
 * there.
 */
#include "TalkPacket.h"

#include <cstring>

#include "frameansy/FrameAnsy.h"

namespace {

constexpr uint8_t kDefaultTalkCodec = 8;
constexpr int32_t kImaTalkFormat = 326;
constexpr uint8_t kImaCodec = 26;
constexpr int32_t kLastPlainCodec = 28;
constexpr int kEncoderHeader = 8;        // "03wb" and the payload length twice
constexpr int kVoiceEngineHeader = 4;    // 00 01, words, counter
constexpr uint8_t kAudioFrame = 3;

}  // namespace

// For example, 12 gives 12, 326 gives 26, and 0 or 29 gives 8.
uint8_t CTalkPacket::CodecOf(int32_t audioEncFormat) {
    if (audioEncFormat >= 1 && audioEncFormat <= kLastPlainCodec) {
        return static_cast<uint8_t>(audioEncFormat);
    }
    return audioEncFormat == kImaTalkFormat ? kImaCodec : kDefaultTalkCodec;
}

// Typefor 1 gives 8 + 4 = 12 bytes; any other typefor gives 8.
int CTalkPacket::EncoderHeadBytes(int32_t typeFor) {
    return typeFor == 1 ? kEncoderHeader + kVoiceEngineHeader : kEncoderHeader;
}

int CTalkPacket::Build(CFrameAnsy& writer, int32_t typeFor, uint8_t codec, const uint8_t* frame, int length,
                       uint8_t* out, int32_t* headLen) {
    const int skip = EncoderHeadBytes(typeFor);
    // A frame made only of header bytes is dropped. With typefor 1, a frame needs at least 13
    // bytes to carry any payload.
    if (frame == nullptr || length <= skip || length > kMaxEncoderFrame) {
        return 0;
    }
    const int32_t payload = length - skip;
    // The writer leaves the header's other bytes alone; the device reads them
    // as zero, not as what the buffer held from the last packet.
    std::memset(out + kMediaCmdHeadSize, 0, kMaxHeader);
    int32_t head = 0;
    // The writer gets the whole buffer after the command head as its room and reports the header
    // length it wrote in head.
    if (!writer.WriteAudioHead(out + kMediaCmdHeadSize, kMaxHeader + kMaxEncoderFrame, codec, payload, head)) {
        return 0;
    }
    uint8_t* body = out + kMediaCmdHeadSize;
    std::memcpy(body + head, frame + skip, static_cast<size_t>(payload));
    MediaCmdHead cmd{};
    std::memcpy(cmd.magic, kMediaMagic, sizeof cmd.magic);
    // The length and the checksum both cover the device header and payload, never the command head
    // itself.
    cmd.length = head + payload;
    cmd.type = kMediaMsgTalkAudio;
    cmd.checksum = MediaChecksum(body, cmd.length);
    MediaPackHead(cmd, out);
    *headLen = head;
    // For example, with typefor 0 a 108-byte frame carries a 100-byte payload, and the result is
    // kMediaCmdHeadSize + head + 100.
    return kMediaCmdHeadSize + cmd.length;
}

MediaFrameRecord CTalkPacket::Record(uint8_t* packet, int packetLength, int32_t headLen, uint8_t codec,
                                     uint64_t timeStamp) {
    MediaFrameRecord r{};
    r.nTimeStamp = timeStamp;
    r.nFrameType = kAudioFrame;
    r.nCodec = codec;
    r.nHeadLen = static_cast<uint8_t>(headLen);
    // The payload length is found by taking the command head and the device header off the packet
    // length; nHeadLen keeps only one byte of headLen.
    r.nPayloadLen = packetLength - kMediaCmdHeadSize - headLen;
    r.nFrameTime = 0;
    r.pData = packet + kMediaCmdHeadSize;
    return r;
}
