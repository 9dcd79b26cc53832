/*
 * Forwards each decoder request of the SDK core to the decoder library's manager. On the way it
 * turns the int32 window-manager handles into platform window handles. Only OpenMulDecoder checks
 * its arguments, and only EnableSound maps a value specially.
 */
#include "DecoderListSide.h"

#include <cstdint>

#include "SdkCodes.h"
#include "decoder/DecoderListManager.h"

namespace {

// Window manager handles are the platform window ids.
platform::HWND ToWindow(int32_t window) {
    // The id is widened through uint32_t, so it is zero-extended and not sign-extended: -1 becomes
    // the handle 0xFFFFFFFF, not an all-ones pointer.
    return reinterpret_cast<platform::HWND>(static_cast<uintptr_t>(static_cast<uint32_t>(window)));
}

}  // namespace

uint32_t CDecoderListSide::Init(const OCX_BASECONFIG* config) { return theDecoderListMgr.Init(config); }

uint32_t CDecoderListSide::UnInit() { return theDecoderListMgr.UnInit(); }

uint32_t CDecoderListSide::CreateUiGroup(int32_t groupId, CCallbackInterface* group, uint32_t* soundState) {
    return theDecoderListMgr.CreateUiGroup(groupId, group, soundState);
}

uint32_t CDecoderListSide::DeleteUiGroup(int32_t groupId) { return theDecoderListMgr.DeleteUiGroup(groupId); }

uint32_t CDecoderListSide::OpenDecoder(int32_t groupId, CMediaDataHandler** handler, int32_t window,
                                       const videosdk_cmd_info* cmd, int32_t kind) {
    return theDecoderListMgr.OpenDecoder(groupId, handler, ToWindow(window), cmd, kind);
}

uint32_t CDecoderListSide::OpenMulDecoder(int32_t groupId, CMediaDataHandler** handler, const int32_t* windows,
                                          int32_t count, const videosdk_cmd_info* cmd, int32_t kind) {
    // A null list or a count outside 1..16 is refused before the library is called, which also
    // keeps the copy inside list.
    if (windows == nullptr || count < 1 || count > 16) {
        return sdkcode::kNoSuchObject;
    }
    // Null-terminated: the decoder library reads up to the first null window.
    platform::HWND list[17] = {};
    // With count 16 the windows fill list[0..15], and list[16] stays null as the terminator.
    for (int32_t i = 0; i < count; ++i) {
        list[i] = ToWindow(windows[i]);
    }
    return theDecoderListMgr.OpenMulDecoder(groupId, handler, list, count, cmd, kind);
}

uint32_t CDecoderListSide::CloseDecoder(int32_t groupId, CMediaDataHandler* handler) {
    return theDecoderListMgr.CloseDecoder(groupId, handler);
}

uint32_t CDecoderListSide::EnableSound(int32_t groupId, uint8_t soundOpen, int32_t window) {
    // Window 0 becomes a null handle, so the group's sound stays with the window it already has.
    return theDecoderListMgr.EnableSound(groupId, soundOpen != 0, window == 0 ? nullptr : ToWindow(window));
}

uint32_t CDecoderListSide::SetSoundVolume(int32_t groupId, int32_t volume) {
    return theDecoderListMgr.SetSoundVolume(groupId, volume);
}

uint32_t CDecoderListSide::CapturePicture(int32_t groupId, CMediaDataHandler* handler, const videosdk_cmd_info* cmd) {
    return theDecoderListMgr.CapturePicture(groupId, handler, cmd);
}
