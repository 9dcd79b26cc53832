/*
 * Forwards clear and input calls to the shared audio decoder behind the manager's handle. It holds
 * the manager's lock around each read of that handle, so the decoder cannot be closed mid-call. A
 * null handle pointer or lock is skipped.
 */
#include "GroupAudio.h"

#include "audioengine.h"
#include "networklib/MyMutex.h"

void CGroupAudio::Clear() {
    if (m_ppAudio == nullptr) {
        return;
    }
    if (m_pLock != nullptr) {
        m_pLock->Lock();
    }
    if (*m_ppAudio != nullptr) {
        RM_AudioDecClear(*m_ppAudio);
    }
    if (m_pLock != nullptr) {
        m_pLock->Unlock();
    }
}

void CGroupAudio::Input(const MediaFrameRecord& frame, uint64_t stamp) {
    if (m_ppAudio == nullptr) {
        return;
    }
    if (m_pLock != nullptr) {
        m_pLock->Lock();
    }
    // Only the payload after the header goes to the audio decoder, with the codec and the stamp of
    // the video shown now.
    if (void* audio = *m_ppAudio) {
        RM_InputAudioBuffer(audio, frame.pData + frame.nHeadLen, frame.nPayloadLen, frame.nCodec, stamp);
    }
    if (m_pLock != nullptr) {
        m_pLock->Unlock();
    }
}
