// The 4 bytes that streams of typefor 1 carry in front of each audio payload
// on their way to the receivers (decoder, recorders): 0x00, 0x01, half the
// payload length (low 8 bits) and a running counter.
#pragma once

#include <cstdint>

#include "MediaDataHandler.h"

// A pool block with the frame's header, the prefix and the payload; the new
// payload length (old + 4) in payloadLen. Null when the frame has no data,
// the length does not fit, or memory is short.
uint8_t* CreatePrefixedAudio(const MediaFrameRecord& frame, uint8_t counter, int32_t& payloadLen);
void FreePrefixedAudio(uint8_t* block);

// The running counter of the prefixes, one for the process: the received audio
// and the talk audio going into a WAV file share it.
uint8_t NextAudioPrefixCounter();
