/*
 * Keeps one talk encoder shared by every media session that joins the broadcast, and sends each
 * encoded frame to all of them. Join adds a session; if no encoder is open, it prepares the packet
 * buffer, codec settings and frame writer, then opens the encoder outside the broadcast lock. A
 * failed open takes the session out again. The encoder delivers frames through Callback to
 * OnFrame, which builds one packet in the shared buffer and sends it to each listed session. Leave
 * removes a session, and the last one out closes the encoder and then frees the writer and buffer.
 */
#include "VoiceBroadcast.h"

#include <algorithm>
#include <cstdio>

#include "TalkPacket.h"
#include "audioengine.h"
#include "blockpool.h"
#include "debugscreen.h"
#include "frameansy/FrameAnsy.h"
#include "frameansy/FrameAnsyFactory.h"
#include "mediacom/MediaClient.h"

extern const int32_t kTalkEncoderParameters[6];

namespace {

constexpr const char* kOrigin = "QlixClient.vob";
constexpr uint32_t kNoEncoder = 0x80F00053u;

// Formats one pointer and one count into a 128-byte line, and snprintf truncates anything longer.
// When the format has only the %p conversion, as in the "start create soundin" line, the count
// argument is ignored.
void DebugLine(const char* format, const void* session, size_t count) {
    char line[128];
    std::snprintf(line, sizeof line, format, session, static_cast<int>(count));
    dbgsm_outmsgA(line);
}

}  // namespace

// A function-local static is built on the first call and destroyed at process exit. The
// constructor is private, so this is the only instance.
CVoiceBroadcast& CVoiceBroadcast::Instance() {
    static CVoiceBroadcast broadcast;
    return broadcast;
}

CVoiceBroadcast::~CVoiceBroadcast() {
    // Only the packet buffer needs freeing by hand here, because the writer is owned by its
    // unique_ptr.
    if (m_pPacket != nullptr) {
        BKP_DeleteMem(m_pPacket, kOrigin, "CVoiceBroadcast::~CVoiceBroadcast", __LINE__);
    }
}

uint32_t CVoiceBroadcast::Join(CMediaClient* session) {
    // The encoder opens and closes under the start lock only: its callback
    // takes the broadcast lock while the audio device holds its own.
    std::lock_guard<std::mutex> start(m_StartLock);
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        // A session that joins twice is listed once.
        if (std::find(m_Sessions.begin(), m_Sessions.end(), session) == m_Sessions.end()) {
            m_Sessions.push_back(session);
        }
        DebugLine("add to vob vector 0x%p, now count=%d.\n", session, m_Sessions.size());
        // With an encoder already running, a new session just receives the next frames, and the
        // buffer, codec and writer stay as they are.
        if (m_hEncoder != nullptr) {
            return 0;
        }
        DebugLine("start create soundin 0x%p.\n", session, 0);
        // The buffer is kept if it is still allocated; ReleaseIfIdleLocked clears the pointer
        // whenever it frees the buffer.
        if (m_pPacket == nullptr) {
            m_pPacket = static_cast<uint8_t*>(
                BKP_CreateMem(CTalkPacket::kMaxPacket, kOrigin, "CreateVobs", __LINE__, 0));
        }
        // Type and codec are read from the configuration only when an encoder starts, so a change
        // takes effect at the next start.
        m_nTypeFor = MediaBaseConfig().nTypeFor;
        m_nCodec = CTalkPacket::CodecOf(MediaBaseConfig().nAudioEncFormat);
        m_pWriter.reset(CreateTalkFrameAnsy(m_nTypeFor));
    }
    // The encoder calls back only with a user value: the broadcast itself.
    void* encoder = m_pPacket != nullptr && m_pWriter
                        ? RM_OpenTalkEncode(kTalkEncoderParameters, &CVoiceBroadcast::Callback, this)
                        : nullptr;
    // An encoder that opened but does not report running counts as a failure, just like a failed
    // open.
    if (encoder != nullptr && RM_TalkEncodeRunning(encoder) != 0) {
        std::lock_guard<std::mutex> lock(m_Lock);
        // The handle is published under m_Lock so that EncoderOpen and Leave see it.
        m_hEncoder = encoder;
        return 0;
    }
    if (encoder != nullptr) {
        RM_CloseTalkEncode(encoder);  // it never called back: nothing to wait for
    }
    std::lock_guard<std::mutex> lock(m_Lock);
    // m_StartLock has been held since the push above, so no Leave could have removed the session,
    // and find locates it.
    m_Sessions.erase(std::find(m_Sessions.begin(), m_Sessions.end(), session));
    DebugLine("stop vob vector 0x%p, now count=%d.\n", session, m_Sessions.size());
    // Frees the writer and buffer when no session is left.
    ReleaseIfIdleLocked();
    return kNoEncoder;
}

void CVoiceBroadcast::Leave(CMediaClient* session) {
    std::lock_guard<std::mutex> start(m_StartLock);
    void* encoder = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        auto it = std::find(m_Sessions.begin(), m_Sessions.end(), session);
        // A session that is not listed is a no-op.
        if (it == m_Sessions.end()) {
            return;
        }
        m_Sessions.erase(it);
        DebugLine("stop vob vector 0x%p, now count=%d.\n", session, m_Sessions.size());
        // Other sessions remain, so the encoder keeps running for them.
        if (!m_Sessions.empty()) {
            return;
        }
        DebugLine("clear vobs in 0x%p.\n", session, 0);
        // The handle is cleared under the lock, so EncoderOpen reports false from here on, while a
        // second Join waits on m_StartLock.
        encoder = m_hEncoder;
        m_hEncoder = nullptr;
    }
    // Outside the broadcast lock: the close waits for a callback, which takes it.
    if (encoder != nullptr) {
        RM_CloseTalkEncode(encoder);
    }
    // The writer and buffer are freed only after the close has returned, so a frame delivered
    // during the close still finds them.
    std::lock_guard<std::mutex> lock(m_Lock);
    ReleaseIfIdleLocked();
}

// The caller must hold m_Lock.
void CVoiceBroadcast::ReleaseIfIdleLocked() {
    if (m_hEncoder == nullptr && m_Sessions.empty()) {
        // The broadcast leaves nothing behind.
        m_pWriter.reset();
        if (m_pPacket != nullptr) {
            BKP_DeleteMem(m_pPacket, kOrigin, "ClearVobs", __LINE__);
            m_pPacket = nullptr;
        }
    }
}

size_t CVoiceBroadcast::SessionCount() {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Sessions.size();
}

bool CVoiceBroadcast::EncoderOpen() {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_hEncoder != nullptr;
}

// The static trampoline turns the user value passed to RM_OpenTalkEncode back into the broadcast.
// The timestamp is not used.
void CVoiceBroadcast::Callback(void* user, unsigned char* frame, int length, uint64_t) {
    static_cast<CVoiceBroadcast*>(user)->OnFrame(frame, length);
}

void CVoiceBroadcast::OnFrame(const uint8_t* frame, int length) {
    std::lock_guard<std::mutex> lock(m_Lock);
    // A frame arriving after the release is dropped.
    if (m_pWriter == nullptr || m_pPacket == nullptr) {
        return;
    }
    int32_t headLen = 0;
    // Builds header and frame into the shared buffer and returns the packet length, where 0 means
    // no packet. All sends happen under m_Lock, so the next frame cannot overwrite the buffer
    // mid-fan-out, and Join and Leave wait for it.
    const int packet = CTalkPacket::Build(*m_pWriter, m_nTypeFor, m_nCodec, frame, length, m_pPacket, &headLen);
    if (packet == 0) {
        return;
    }
    // Every session receives the same bytes, in the order the sessions joined.
    for (CMediaClient* session : m_Sessions) {
        CMediaClient::SendPacket(session, m_pPacket, packet);
    }
}
