#include "MediaTalk.h"

#include "AudioFileRecorder.h"
#include "TalkPacket.h"
#include "audioengine.h"
#include "blockpool.h"
#include "debugscreen.h"
#include "frameansy/AudioPrefix.h"
#include "frameansy/FrameAnsy.h"
#include "frameansy/FrameAnsyFactory.h"
#include "mediacom/MediaClient.h"

namespace {

constexpr const char* kOrigin = "QlixClient.talk";
constexpr uint32_t kNoEncoder = 0x80F00053u;

}  // namespace

// The six values the talk encoder is opened with (talk and broadcast); the
// audio engine reads none of them.
extern const int32_t kTalkEncoderParameters[6];
const int32_t kTalkEncoderParameters[6] = {0, 1, 21, 8000, 1, 0};

CMediaTalk::CMediaTalk(CMediaClient* session, AudioFileRecorder* recorder)
    : m_pSession(session), m_pRecorder(recorder) {}

CMediaTalk::~CMediaTalk() {
    Stop();
    if (m_pPacket != nullptr) {
        BKP_DeleteMem(m_pPacket, kOrigin, "CMediaTalk::~CMediaTalk", __LINE__);
    }
}

uint32_t CMediaTalk::Start() {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_hEncoder != nullptr) {
        return 0;
    }
    if (m_pPacket == nullptr) {
        m_pPacket = static_cast<uint8_t*>(
            BKP_CreateMem(CTalkPacket::kMaxPacket, kOrigin, "CMediaTalk::Start", __LINE__, 0));
        if (m_pPacket == nullptr) {
            return kMediaErrNoMemory;
        }
    }
    m_nTypeFor = MediaBaseConfig().nTypeFor;
    m_nCodec = CTalkPacket::CodecOf(MediaBaseConfig().nAudioEncFormat);
    m_pWriter.reset(CreateTalkFrameAnsy(m_nTypeFor));
    if (!m_pWriter) {
        return kMediaErrNoMemory;
    }
    void* encoder = RM_OpenTalkEncode(kTalkEncoderParameters, &CMediaTalk::GotAudioData, this);
    if (encoder != nullptr && RM_TalkEncodeRunning(encoder) == 0) {
        // Capture could not start: an encoder that never calls back is no talk.
        RM_CloseTalkEncode(encoder);
        encoder = nullptr;
    }
    if (encoder == nullptr) {
        dbgsm_outmsgA("start talk sound engine failed, no microphone.\n");
        m_pWriter.reset();
        return kNoEncoder;
    }
    m_hEncoder = encoder;
    dbgsm_outmsgA("start talk sound engine ok.\n");
    return 0;
}

void CMediaTalk::Stop() {
    void* encoder = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        encoder = m_hEncoder;
        m_hEncoder = nullptr;
    }
    // Outside the lock: closing waits for a callback that may be running.
    if (encoder != nullptr) {
        RM_CloseTalkEncode(encoder);
    }
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_hEncoder == nullptr) {
        m_pWriter.reset();
    }
}

bool CMediaTalk::IsRunning() {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_hEncoder != nullptr;
}

void CMediaTalk::GotAudioData(void* user, unsigned char* frame, int length, uint64_t timestamp) {
    if (user != nullptr) {
        static_cast<CMediaTalk*>(user)->OnFrame(frame, length, timestamp);
    }
}

void CMediaTalk::OnFrame(const uint8_t* frame, int length, uint64_t timestamp) {
    // The writer and the buffer stay while the encoder runs: Stop resets the
    // writer only after the close, and no callback runs after that.
    int32_t headLen = 0;
    const int packet = CTalkPacket::Build(*m_pWriter, m_nTypeFor, m_nCodec, frame, length, m_pPacket, &headLen);
    if (packet == 0) {
        return;
    }
    CMediaClient::SendPacket(m_pSession, m_pPacket, packet);
    MediaFrameRecord record = CTalkPacket::Record(m_pPacket, packet, headLen, m_nCodec, timestamp);
    uint8_t* prefixed = nullptr;
    if (m_nTypeFor == 1) {
        int32_t payload = 0;
        prefixed = CreatePrefixedAudio(record, NextAudioPrefixCounter(), payload);
        if (prefixed == nullptr) {
            return;
        }
        record.pData = prefixed;
        record.nPayloadLen = payload;
    }
    m_pRecorder->InputLocal(record);
    FreePrefixedAudio(prefixed);
}
