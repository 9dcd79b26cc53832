// Frame assembly of the StdSc format behind four bytes from arbitrary bytes in arbitrary pieces.
#include "FrameAnsyFuzz.h"
#include "frameansy/FrameAnsyStdSp.h"

namespace {

std::unique_ptr<CFrameAnsy> Make(uint8_t order) { return std::make_unique<CFrameAnsyStdSp>(order); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return frameansyfuzz::Run(Make, data, size);
}
