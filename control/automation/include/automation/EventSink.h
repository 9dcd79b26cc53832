// What a host implements to receive the events of an object: the dispatch of
// the object's source interface.
#pragma once

#include <vector>

#include "automation/TypeInfo.h"
#include "automation/Variant.h"

namespace automation {

class IEventSink {
public:
    // One event: the DISPID of the source interface's member and its arguments,
    // typed as the description says, in parameter order. Called on the thread
    // that fires; an exception thrown here reaches the firing object.
    virtual HRESULT Invoke(DISPID dispid, const std::vector<CVariant>& args) = 0;

protected:
    virtual ~IEventSink() = default;
};

}  // namespace automation
