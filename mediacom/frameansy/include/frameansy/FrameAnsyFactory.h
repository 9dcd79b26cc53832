// Which frame assembler a stream gets.
#pragma once

#include <cstdint>

class CFrameAnsy;

// Receive assembler for the base configuration's typefor, the login's
// multi-play flag ("MULPLAY" 1) and dateptsbyteorder: typefor 1 gives StdSc
// (also with multi-play, a combination the stream formats leave undefined),
// otherwise multi-play gives SMF20150608 and single play S20150608. The caller
// deletes it; null only when memory is short.
CFrameAnsy* CreateFrameAnsy(int32_t typeFor, bool multiPlay, uint8_t datePtsByteOrder);

// Writer of outgoing talk and broadcast audio headers: StdSc for typefor 1,
// StdSp otherwise.
CFrameAnsy* CreateTalkFrameAnsy(int32_t typeFor);
