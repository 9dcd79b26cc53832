// Shared body of the frame assembler fuzz targets. The input is
//   byte 0: bits 0-1 the data type after the first reset (1, 2, -1, or no
//           reset: the live request type), bit 2 dateptsbyteorder;
//   then records: a control byte and the bytes it announces. 0xFF resets the
//   assembler; otherwise the next 1..128 (control 0..127) or 64 * (control -
//   127) bytes are one InputData call.
// Every frame handed out is read whole and checked; at the end no block of
// the assembler may be left in the pool.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "blockpool.h"
#include "frameansy/FrameAnsy.h"

namespace frameansyfuzz {

inline void Check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

inline void DrainFrames(CFrameAnsy& a) {
    MediaFrameRecord f{};
    while (a.GetFrame(f)) {
        Check(f.nPayloadLen >= 0 && f.nChannel >= 0 && f.nChannel < 32 && f.nReserved == 0);
        if (f.pData == nullptr) {
            Check(f.nPayloadLen == 0 && f.nHeadLen == 0 && f.nFrameType == 4 && f.nCodec == 0);
        } else {
            Check(f.nHeadLen >= 14 && f.nHeadLen <= 30);
            Check(static_cast<int64_t>(f.nHeadLen) + f.nPayloadLen <= kFrameAnsyMaxFrameBytes);
            // Every byte of the record is readable (the sanitizer checks).
            volatile uint8_t sum = 0;
            for (int32_t i = 0; i < f.nHeadLen + f.nPayloadLen; ++i) {
                sum = static_cast<uint8_t>(sum + f.pData[i]);
            }
            a.SetFrameCodec(f.pData, f.nHeadLen, 8);
        }
        a.FreeFrame(f);
    }
}

inline int Run(std::unique_ptr<CFrameAnsy> (*make)(uint8_t datePtsByteOrder), const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    static const int32_t kTypes[] = {1, 2, -1, 0xF002};
    const int32_t dataType = kTypes[data[0] & 3];
    {
        std::unique_ptr<CFrameAnsy> a = make(static_cast<uint8_t>((data[0] >> 2) & 1));
        if (dataType != 0xF002) {
            a->ResetData(dataType);
        }
        size_t pos = 1;
        while (pos < size) {
            const uint8_t ctl = data[pos++];
            if (ctl == 0xFF) {
                a->ResetData(dataType);
                Check(a->GetQueuedFrames() == 0 && a->GetBufferedBytes() == 0);
                continue;
            }
            size_t n = ctl < 128 ? ctl + 1u : 64u * (ctl - 127u);
            if (n > size - pos) {
                n = size - pos;
            }
            a->InputData(data + pos, static_cast<int32_t>(n));
            pos += n;
            Check(a->GetBufferedBytes() <= kFrameAnsyMaxRetained + 8192);
            Check(a->GetHeldBytes() >= 0 &&
                  a->GetHeldBytes() <= kFrameAnsyMaxHeldBytes + kFrameAnsyMaxFrameBytes + 2 * 8192);
            DrainFrames(*a);
        }
        uint8_t head[32];
        int32_t headLen = 0;
        if (a->WriteAudioHead(head, sizeof head, 5, 100, headLen)) {
            Check(headLen == 22 || headLen == 26);
        }
    }
    Check(BKP_OutstandingBlocksOf("FrameAnsy", nullptr) == 0);
    return 0;
}

}  // namespace frameansyfuzz
