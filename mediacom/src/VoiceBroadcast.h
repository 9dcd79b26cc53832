// Voice broadcast: one microphone stream for every broadcast session of the
// process. The first session to join starts the encoder, the last to leave
// stops it; each encoded frame becomes one packet sent to every session.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class CFrameAnsy;
class CMediaClient;

class CVoiceBroadcast {
public:
    static CVoiceBroadcast& Instance();

    // Adds the session (CreateVobs); starts the encoder when it is the first.
    // 0, or 0x80F00053 when the encoder cannot capture (the session is then
    // not in the broadcast).
    uint32_t Join(CMediaClient* session);
    // Takes the session out (ClearVobs); with none left the encoder stops.
    // Nothing for a session that is not in.
    void Leave(CMediaClient* session);

    size_t SessionCount();
    bool EncoderOpen();

private:
    CVoiceBroadcast() = default;
    ~CVoiceBroadcast();
    static void Callback(void* user, unsigned char* frame, int length, uint64_t timestamp);
    void OnFrame(const uint8_t* frame, int length);
    // With no session and no encoder: frees the writer and the packet buffer.
    void ReleaseIfIdleLocked();

    std::mutex m_StartLock;  // joining and leaving, one at a time
    std::mutex m_Lock;       // the list, the writer and the buffer
    std::vector<CMediaClient*> m_Sessions;  // in the order they joined
    void* m_hEncoder = nullptr;
    std::unique_ptr<CFrameAnsy> m_pWriter;
    uint8_t* m_pPacket = nullptr;
    int32_t m_nTypeFor = 0;
    uint8_t m_nCodec = 0;
};
