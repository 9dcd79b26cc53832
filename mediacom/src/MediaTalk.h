// Talk of one session: the PC's microphone, encoded by the audio engine, sent
// to the device packet by packet, and written to the session's "p.wav" when it
// records.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

class CFrameAnsy;
class CMediaClient;
class AudioFileRecorder;

class CMediaTalk {
public:
    CMediaTalk(CMediaClient* session, AudioFileRecorder* recorder);
    ~CMediaTalk();
    CMediaTalk(const CMediaTalk&) = delete;
    CMediaTalk& operator=(const CMediaTalk&) = delete;

    // Opens the talk encoder (nothing when it is open). 0, or 0x80F00053 when
    // it cannot capture (no microphone).
    uint32_t Start();
    // Closes the encoder: no packet is sent once it returns.
    void Stop();
    bool IsRunning();

    // The encoder's callback, on the audio engine's capture thread.
    static void GotAudioData(void* user, unsigned char* frame, int length, uint64_t timestamp);

private:
    void OnFrame(const uint8_t* frame, int length, uint64_t timestamp);

    CMediaClient* m_pSession;
    AudioFileRecorder* m_pRecorder;
    std::mutex m_Lock;  // start and stop
    void* m_hEncoder = nullptr;
    std::unique_ptr<CFrameAnsy> m_pWriter;
    uint8_t* m_pPacket = nullptr;  // one packet at a time: the capture thread is the only writer
    int32_t m_nTypeFor = 0;
    uint8_t m_nCodec = 0;
};
