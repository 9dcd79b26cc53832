/*
 * Multi-channel frame assembly: each stream number below kStreams is bound to a channel slot in
 * order of first appearance, up to kChannels slots, and each slot keeps its own partial frames.
 * The parse loops run a derived ParsePacks pass, hand out completed frames from every bound slot,
 * and when the held total still reaches the limit, force frames out of all slots, then parse on
 * from the consumed offset.
 */
#include "frameansy/FrameAnsyMF.h"

CFrameAnsyMF::CFrameAnsyMF(uint8_t datePtsByteOrder, int32_t codecByte) : CFrameAnsy(datePtsByteOrder, codecByte) {
    // Up to three partial frames per channel are normal here.
    m_nHeldLimit = 64;
    // -1 marks a stream with no slot yet; ChannelFor binds it on first use.
    for (int32_t& c : m_StreamToChannel) {
        c = -1;
    }
}

CFrameAnsyMF::~CFrameAnsyMF() {
    for (ChannelState& ch : m_Channels) {
        FreeChannel(ch);
    }
}

void CFrameAnsyMF::ResetData(int32_t dataType) {
    CFrameAnsy::ResetData(dataType);
    for (ChannelState& ch : m_Channels) {
        ResetChannel(ch);
        // nStream is cleared as well so that no slot keeps a binding from the previous stream.
        ch.nStream = 0;
    }
    // The assembler outlives a login: a new stream starts with all channels free.
    for (int32_t& c : m_StreamToChannel) {
        c = -1;
    }
    // Slots are handed out again from 0 in the new stream's order of appearance.
    m_nChannels = 0;
}

int32_t CFrameAnsyMF::GetChannelOf(int32_t stream) const {
    return stream >= 0 && stream < kStreams ? m_StreamToChannel[stream] : -1;
}

// Binding is first come: streams 5 then 2 get slots 0 and 1. Once m_nChannels reaches kChannels,
// any new stream gets null and its packets are skipped by the caller, while bound streams go on.
CFrameAnsy::ChannelState* CFrameAnsyMF::ChannelFor(int32_t stream) {
    if (stream < 0 || stream >= kStreams) {
        return nullptr;
    }
    int32_t c = m_StreamToChannel[stream];
    if (c < 0) {
        if (m_nChannels >= kChannels) {
            return nullptr;
        }
        c = m_nChannels++;
        m_StreamToChannel[stream] = c;
        m_Channels[c].nStream = stream;
    }
    return &m_Channels[c];
}

// Called by the parser after each added frame; only an av pass hands frames out at once, and an
// audio pass leaves them for the loop.
void CFrameAnsyMF::PutAFrame(ChannelState& ch) {
    if (m_bAvPass) {
        EmitFrames(ch, false);
    }
}

// Counts only the bound slots, the ones below m_nChannels.
int32_t CFrameAnsyMF::HeldFrames() const {
    size_t n = 0;
    for (int32_t i = 0; i < m_nChannels; ++i) {
        n += m_Channels[i].frames.size();
    }
    return static_cast<int32_t>(n);
}

// With m_bAvPass set, PutAFrame emits during the pass, so a pass that did not stop on the limit
// leaves nothing to hand out and the loop returns.
void CFrameAnsyMF::ParseData_av(const uint8_t* buf, int32_t& consumed, int32_t length) {
    m_bAvPass = true;
    for (;;) {
        if (!ParsePacks(buf, consumed, length) || !m_bHeldFull) {
            return;
        }
        for (int32_t i = 0; i < m_nChannels; ++i) {
            EmitFrames(m_Channels[i], false);
        }
        // If a normal emit left the total at the limit, the forced emit gives frames up so that
        // the next pass can add more.
        if (HeldFull(HeldFrames())) {
            for (int32_t i = 0; i < m_nChannels; ++i) {
                EmitFrames(m_Channels[i], true);
            }
        }
    }
}

// PutAFrame does nothing in this pass, so frames are handed out after every pass, including one
// that ran to the end.
void CFrameAnsyMF::ParseData_audio(const uint8_t* buf, int32_t& consumed, int32_t length) {
    m_bAvPass = false;
    for (;;) {
        if (!ParsePacks(buf, consumed, length)) {
            return;
        }
        for (int32_t i = 0; i < m_nChannels; ++i) {
            EmitAudioFrames(m_Channels[i], false);
        }
        if (!m_bHeldFull) {
            return;
        }
        if (HeldFull(HeldFrames())) {
            for (int32_t i = 0; i < m_nChannels; ++i) {
                EmitAudioFrames(m_Channels[i], true);
            }
        }
    }
}
