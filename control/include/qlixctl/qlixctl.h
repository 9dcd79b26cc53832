// libqlixctl.so: the video control a host embeds. A host gets the class object
// with DllGetClassObject, creates instances through it, puts each into a window
// of its own (IInPlaceObject), calls the methods through IDispatch and receives
// IntDataNotify through a connection point.
#pragma once

#include <cstdint>

#include "automation/Dispatch.h"
#include "automation/Guid.h"
#include "automation/HResult.h"
#include "automation/TypeLib.h"
#include "qlixctl/SdkvTable.h"

#define QLIXCTL_API __attribute__((visibility("default")))

namespace qlixctl {

using automation::CGuid;
using automation::DISPID;

inline constexpr CGuid LIBID_qlixctlLib{0x5A1C0D10, 0x7C3E, 0x4B52, {0x9E, 0x61, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x50}};
inline constexpr CGuid DIID__Dqlixctl{0x5A1C0D11, 0x7C3E, 0x4B52, {0x9E, 0x61, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x50}};
inline constexpr CGuid DIID__DqlixctlEvents{0x5A1C0D12, 0x7C3E, 0x4B52,
                                            {0x9E, 0x61, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x50}};
inline constexpr CGuid CLSID_qlixctl{0x5A1C0D13, 0x7C3E, 0x4B52, {0x9E, 0x61, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x50}};
inline constexpr CGuid CLSID_qlixctlPropPage{0x5A1C0D14, 0x7C3E, 0x4B52,
                                             {0x9E, 0x61, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x50}};

inline constexpr char kProgIdControl[] = "QLIXCTL.qlixctlCtrl.1";
inline constexpr char kProgIdPropPage[] = "QLIXCTL.qlixctlPropPage.1";

// DISPIDs of _Dqlixctl.
enum : DISPID {
    DISPID_StartLiveTask = 1,
    DISPID_StartFilePlay = 2,
    DISPID_PlayControl = 4,
    DISPID_StopMediaTask = 5,
    DISPID_OpenSound = 6,
    DISPID_CloseSound = 7,
    DISPID_SetSoundVolume = 8,
    DISPID_CloseAllMedia = 9,
    DISPID_SearchCalendar = 10,
    DISPID_SearchTimeBar = 12,
    DISPID_WindowSet = 13,
    DISPID_ScreenControl = 14,
    DISPID_GetVideoWinLayoutList = 15,
    DISPID_DownloadFile = 16,
    DISPID_ocxInformation = 17,
};
// DISPID of _DqlixctlEvents.
inline constexpr DISPID DISPID_IntDataNotify = 1;

}  // namespace qlixctl

extern "C" {

// The class object of CLSID_qlixctl or CLSID_qlixctlPropPage.
QLIXCTL_API automation::HRESULT DllGetClassObject(const automation::CGuid* clsid, const automation::CGuid* iid,
                                                  void** out);
QLIXCTL_API automation::HRESULT DllCanUnloadNow(void);
// Into the class registry of automation/ClassRegistry.h: the type library
// (failure: SELFREG_E_TYPELIB), then both classes (failure: SELFREG_E_CLASS).
QLIXCTL_API automation::HRESULT DllRegisterServer(void);
QLIXCTL_API automation::HRESULT DllUnregisterServer(void);

// The type library qlixctlLib 1.0.
QLIXCTL_API const automation::CTypeLib* qlixctl_TypeLib(void);
// Puts another implementation of the SDK entry points in place of libqlix3's
// (null: back to libqlix3). Only while no object of the library is alive;
// false otherwise or for an incomplete table. The table is copied.
QLIXCTL_API bool qlixctl_SetSdkvTable(const CSdkvTable* table);
// Control instances with a window (what decides sdkv_Init and sdkv_UnInit).
QLIXCTL_API int32_t qlixctl_InstanceCount(void);
}
