/*
 * Picks the frame assembler for a stream: typeFor 1 gives the CFrameAnsyStdSc format, otherwise
 * the multi-play flag picks the multi-channel or single-channel dated format; nothrow new yields
 * null on allocation failure.
 */
#include "frameansy/FrameAnsyFactory.h"

#include <new>

#include "frameansy/FrameAnsyS20150608.h"
#include "frameansy/FrameAnsySMF20150608.h"
#include "frameansy/FrameAnsyStdSc.h"
#include "frameansy/FrameAnsyStdSp.h"

CFrameAnsy* CreateFrameAnsy(int32_t typeFor, bool multiPlay, uint8_t datePtsByteOrder) {
    if (typeFor == 1) {
        return new (std::nothrow) CFrameAnsyStdSc(datePtsByteOrder);
    }
    // The dated formats take no byte order; their constructors fix it.
    if (multiPlay) {
        return new (std::nothrow) CFrameAnsySMF20150608();
    }
    return new (std::nothrow) CFrameAnsyS20150608();
}

// Talk streams choose only between the two RTP-like formats.
CFrameAnsy* CreateTalkFrameAnsy(int32_t typeFor) {
    if (typeFor == 1) {
        return new (std::nothrow) CFrameAnsyStdSc();
    }
    return new (std::nothrow) CFrameAnsyStdSp();
}
