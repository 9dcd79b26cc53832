// The type library of the control: qlixctlLib 1.0 with _Dqlixctl,
// _DqlixctlEvents and the classes qlixctl and its property page.
#pragma once

#include "automation/TypeInfo.h"
#include "automation/TypeLib.h"

class CqlixctlTypeLib {
public:
    static const automation::CTypeLib& Lib();
    static const automation::CTypeInfo& Dispatch();  // _Dqlixctl
    static const automation::CTypeInfo& Events();    // _DqlixctlEvents

    // OLEMISC_ACTIVATEWHENVISIBLE | SETCLIENTSITEFIRST | INSIDEOUT |
    // CANTLINKINSIDE | RECOMPOSEONRESIZE
    static constexpr uint32_t kMiscStatus = 0x20191;
    static constexpr uint32_t kLcid = 1033;
};
