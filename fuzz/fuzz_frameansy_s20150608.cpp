// Frame assembly of the dated single-channel format from arbitrary bytes in arbitrary pieces.
#include "FrameAnsyFuzz.h"
#include "frameansy/FrameAnsyS20150608.h"

namespace {

std::unique_ptr<CFrameAnsy> Make(uint8_t) { return std::make_unique<CFrameAnsyS20150608>(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return frameansyfuzz::Run(Make, data, size);
}
