// What a single-stream decoder calls on its group's manager to pass a stream
// notification on (decoder started, connection broken) towards the SDK core.
// The group managers implement it.
#pragma once

#include <cstdint>

class CDecoderNotifyTarget {
public:
    // Runs on the thread that called the decoder's Notify.
    virtual void OnDecoderNotify(int32_t index, int32_t message, void* pointer) = 0;

protected:
    ~CDecoderNotifyTarget() = default;
};
