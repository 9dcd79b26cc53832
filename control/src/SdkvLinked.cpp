// The exports of the linked libqlix3.so. Kept apart so that a test program can
// bind the control to a private copy of the library instead.
#include "SdkvAccess.h"

const CSdkvTable& LinkedSdkvTable() {
    static const CSdkvTable table{sdkv_Init,   sdkv_UnInit,     sdkv_CreateUi, sdkv_DeleteUi,
                                  sdkv_login,  sdkv_logout,     sdkv_netmsg,   sdkv_windowmsg,
                                  sdkv_GetInfos, sdkv_SetInfos, sdkv_RegistIntCallback, sdkv_RegistMessage};
    return table;
}
