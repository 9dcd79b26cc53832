// Base of the multi-channel stream format: up to 16 channels, each with its
// own partial frames, assigned to stream numbers 0..31 in order of appearance.
#pragma once

#include "frameansy/FrameAnsy.h"

class CFrameAnsyMF : public CFrameAnsy {
public:
    static constexpr int32_t kChannels = 16;
    static constexpr int32_t kStreams = 32;

    ~CFrameAnsyMF() override;

    // Also forgets which stream number has which channel.
    void ResetData(int32_t dataType) override;
    void ParseData_av(const uint8_t* buf, int32_t& consumed, int32_t length) override;
    void ParseData_audio(const uint8_t* buf, int32_t& consumed, int32_t length) override;

    // Channel of a stream number, -1 while it has none; channels in use (tests).
    int32_t GetChannelOf(int32_t stream) const;
    int32_t GetChannelCount() const { return m_nChannels; }

protected:
    CFrameAnsyMF(uint8_t datePtsByteOrder, int32_t codecByte);

    // The channel state of a stream number, assigning the next free channel on
    // its first packet; null once all channels are taken by other streams.
    ChannelState* ChannelFor(int32_t stream);
    // Called after every packet for its channel: hands out what is ready on an
    // audio/video pass.
    void PutAFrame(ChannelState& ch);
    int32_t HeldFrames() const;

    ChannelState m_Channels[kChannels];
    int32_t m_StreamToChannel[kStreams];
    int32_t m_nChannels = 0;
    bool m_bAvPass = true;
};
