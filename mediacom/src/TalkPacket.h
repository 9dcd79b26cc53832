// The packets that carry the PC's microphone to a device (talk and voice
// broadcast): a command head of type 0xF009 over the device's outgoing audio
// header and the encoded audio, not enciphered.
#pragma once

#include <cstdint>

#include "MediaDataHandler.h"
#include "mediacom/MediaCmdHead.h"

class CFrameAnsy;

class CTalkPacket {
public:
    // The longest frame the audio engine's talk encoder can hand over (its
    // output buffer), and the longest packet that carries one.
    static constexpr int kMaxEncoderFrame = 20480;
    static constexpr int kMaxHeader = 26;
    static constexpr int kMaxPacket = kMediaCmdHeadSize + kMaxHeader + kMaxEncoderFrame;

    // The codec byte of the packets for the configured talk codec type:
    // 1..28 as given, 326 gives 26, anything else 8.
    static uint8_t CodecOf(int32_t audioEncFormat);
    // Bytes in front of the payload in an encoder frame: its own 8-byte header,
    // and with typefor 1 also the 4-byte voice-engine header the devices of
    // that layout do without.
    static int EncoderHeadBytes(int32_t typeFor);

    // One packet into out (kMaxPacket bytes) from an encoder frame, with the
    // next counter of writer; its length, or 0 for a frame with no payload or
    // one longer than the encoder can make. *headLen: the device header's length.
    static int Build(CFrameAnsy& writer, int32_t typeFor, uint8_t codec, const uint8_t* frame, int length,
                     uint8_t* out, int32_t* headLen);

    // The packet's audio as a frame record for a WAV file: the device header
    // and payload of a packet Build made (data points into it).
    static MediaFrameRecord Record(uint8_t* packet, int packetLength, int32_t headLen, uint8_t codec,
                                   uint64_t timeStamp);
};
