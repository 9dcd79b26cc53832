// Frame assembly of the standard single-channel format (typefor 1) from arbitrary bytes in arbitrary pieces.
#include "FrameAnsyFuzz.h"
#include "frameansy/FrameAnsyStdSc.h"

namespace {

std::unique_ptr<CFrameAnsy> Make(uint8_t order) { return std::make_unique<CFrameAnsyStdSc>(order); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return frameansyfuzz::Run(Make, data, size);
}
