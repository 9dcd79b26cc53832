/*
 * Builds the control's type descriptions once each, as function-local statics. There is the
 * dispatch interface with its methods and the indexed ocxInformation property, the event interface
 * with its single notification, and the library that ties both interfaces to two classes. Lib()
 * calls Dispatch() and Events() and keeps their addresses, which stay valid because those static
 * objects live for the whole program. The first call to each function builds its object, and later
 * calls return the same one.
 */
#include "qlixctlTypeLib.h"

#include "qlixctl/qlixctl.h"

using namespace automation;
using namespace qlixctl;

namespace {

// Parameter list shared by StartLiveTask, StartFilePlay, SearchCalendar, SearchTimeBar and
// DownloadFile; changing it changes all five signatures at once.
std::vector<CParamDesc> ServerCallParams() {
    return {{"trans_no", VT_I4}, {"server_ip", VT_BSTR}, {"server_port", VT_UI2}, {"parEx", VT_BSTR}};
}

// Shorthand for a MemberKind::Method entry; the params vector is moved into the description.
CMemberDesc Method(DISPID id, const char* name, VarType result, std::vector<CParamDesc> params) {
    return CMemberDesc{id, name, MemberKind::Method, result, std::move(params)};
}

}  // namespace

const CTypeInfo& CqlixctlTypeLib::Dispatch() {
    // ocxInformation is listed twice under one DISPID, once as PropertyGet and once as
    // PropertyPut. The put takes the infoType index first and the new value last, and returns
    // VT_VOID.
    static const CTypeInfo info(
        "_Dqlixctl", DIID__Dqlixctl,
        {
            Method(DISPID_StartLiveTask, "StartLiveTask", VT_UI4, ServerCallParams()),
            Method(DISPID_StartFilePlay, "StartFilePlay", VT_UI4, ServerCallParams()),
            Method(DISPID_PlayControl, "PlayControl", VT_UI4, {{"trans_no", VT_I4}, {"parEx", VT_BSTR}}),
            Method(DISPID_StopMediaTask, "StopMediaTask", VT_UI4, {{"trans_no", VT_I4}}),
            Method(DISPID_OpenSound, "OpenSound", VT_UI4, {}),
            Method(DISPID_CloseSound, "CloseSound", VT_UI4, {}),
            Method(DISPID_SetSoundVolume, "SetSoundVolume", VT_UI4, {{"volume", VT_I4}}),
            Method(DISPID_CloseAllMedia, "CloseAllMedia", VT_UI4, {{"opeDirect", VT_I4}}),
            Method(DISPID_SearchCalendar, "SearchCalendar", VT_UI4, ServerCallParams()),
            Method(DISPID_SearchTimeBar, "SearchTimeBar", VT_UI4, ServerCallParams()),
            Method(DISPID_WindowSet, "WindowSet", VT_UI4, {{"cmdStr", VT_BSTR}}),
            Method(DISPID_ScreenControl, "ScreenControl", VT_UI4,
                   {{"trans_no", VT_I4}, {"msg_type", VT_I4}, {"parEx", VT_BSTR}}),
            Method(DISPID_GetVideoWinLayoutList, "GetVideoWinLayoutList", VT_BSTR, {}),
            Method(DISPID_DownloadFile, "DownloadFile", VT_UI4, ServerCallParams()),
            CMemberDesc{DISPID_ocxInformation, "ocxInformation", MemberKind::PropertyGet, VT_BSTR,
                        {{"infoType", VT_I4}}},
            CMemberDesc{DISPID_ocxInformation, "ocxInformation", MemberKind::PropertyPut, VT_VOID,
                        {{"infoType", VT_I4}, {"newValue", VT_BSTR}}},
        });
    return info;
}

const CTypeInfo& CqlixctlTypeLib::Events() {
    static const CTypeInfo info("_DqlixctlEvents", DIID__DqlixctlEvents,
                                {Method(DISPID_IntDataNotify, "IntDataNotify", VT_VOID,
                                        {{"msg_type", VT_I4},
                                         {"trans_no", VT_I4},
                                         {"data_type", VT_I4},
                                         {"server_ip", VT_BSTR},
                                         {"server_port", VT_UI2},
                                         {"cmd_str", VT_BSTR},
                                         {"cmd_len", VT_I4}})});
    return info;
}

const CTypeLib& CqlixctlTypeLib::Lib() {
    // An immediately invoked lambda fills in the whole library, its interfaces and both classes,
    // before any caller can see it.
    static const CTypeLib lib = [] {
        CTypeLib l("qlixctlLib", LIBID_qlixctlLib, 1, 0, kLcid);
        l.AddInterface(&Dispatch());
        l.AddInterface(&Events());
        CCoClassDesc control;
        control.name = "qlixctl";
        control.clsid = CLSID_qlixctl;
        control.progId = kProgIdControl;
        control.registryName = "qlixctl Control";
        control.defaultInterface = &Dispatch();
        control.sourceInterface = &Events();
        control.miscStatus = kMiscStatus;
        // Only the control class is marked as a control and given default and source interfaces
        // and misc status; the property page entry below sets just its name, identifiers and
        // registry name.
        control.control = true;
        l.AddCoClass(control);
        CCoClassDesc page;
        page.name = "qlixctlPropPage";
        page.clsid = CLSID_qlixctlPropPage;
        page.progId = kProgIdPropPage;
        page.registryName = "qlixctl Property Page";
        l.AddCoClass(page);
        return l;
    }();
    return lib;
}
