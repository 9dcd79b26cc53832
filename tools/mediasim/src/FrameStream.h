// What a media session sends after its register answer: device frames of one
// or more streams, produced as they fall due.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace mediasim {

class FrameStream {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~FrameStream() = default;

    // The stream's clock starts now.
    virtual void Start(Clock::time_point now) = 0;
    // When the next frame is due; time_point::max() while nothing is to be sent.
    virtual Clock::time_point NextDue() const = 0;
    // Everything is out, the end packets too.
    virtual bool Finished() const = 0;
    // Appends the packets of the frames due by now, at least one frame and
    // then while out has grown by less than budget bytes. out[i] has the
    // absolute stream position outBase + i; where a write must end (split
    // fault) that position is appended to cuts.
    virtual void Produce(Clock::time_point now, size_t budget, std::vector<uint8_t>& out, int64_t outBase,
                         std::deque<int64_t>& cuts) = 0;
    virtual std::string Describe() const = 0;
    // Why the stream stopped before its end (its content could not be made);
    // empty while it goes on.
    virtual std::string failure() const { return std::string(); }
    virtual int64_t frames() const = 0;
    virtual int64_t packets() const = 0;
};

}  // namespace mediasim
