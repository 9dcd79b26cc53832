// The group's audio decoder as one of its decoders reaches it: through the
// manager's handle, which the manager closes and clears under its lock while
// the decoders run (either pointer may be null: no audio for this decoder).
#pragma once

#include <cstdint>

#include "MediaDataHandler.h"

class CMyMutex;

class CGroupAudio {
public:
    CGroupAudio(void** ppAudio, CMyMutex* lock) : m_ppAudio(ppAudio), m_pLock(lock) {}

    // Drops what the audio decoder holds (after a jump in the stream).
    void Clear();
    // An audio frame to play; stamp: the time stamp of the video shown now.
    void Input(const MediaFrameRecord& frame, uint64_t stamp);

private:
    void** m_ppAudio;
    CMyMutex* m_pLock;
};
