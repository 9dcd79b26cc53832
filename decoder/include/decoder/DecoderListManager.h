// The decoder library's entry object: the SDK core sets up decoding for each
// of its user-interface groups and asks theDecoderListMgr for a decoder (a
// CMediaDataHandler) whenever it opens a media stream for its video windows.
// One group manager per group and kind: a CDecoderManager of single-stream
// decoders from CreateUiGroup on, and a CDecoderMgrMul of multi-channel
// decoders from the group's first OpenMulDecoder on. Single-stream and
// multi-channel decoders are never open at the same time in the process.
//
// All calls come from the SDK core's threads and return 0 or a code.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "common/MapRoot.h"
#include "platform/Types.h"
#include "sdkrecords.h"

class CDecoderMgrRoot;
class CMediaDataHandler;

class CDecoderListManager {
public:
    enum : int32_t { kModeNone = 0, kModeSingle = 1, kModeMulti = 2 };

    CDecoderListManager();
    // Empties the maps; managers of groups never deleted are left alone.
    virtual ~CDecoderListManager();
    CDecoderListManager(const CDecoderListManager&) = delete;
    CDecoderListManager& operator=(const CDecoderListManager&) = delete;

    // Once per process, before any group: starts the picture decoder, keeps a
    // copy of the base configuration (video count, display fields for the
    // renderers), sets the live delay from its preview delay (a value not
    // above 0 leaves the delay as it was), and empties the "qlix" temporary
    // folder of buffer files left by an earlier run. 0, RDER_Init's code, or
    // 0x80060000 for a null record.
    uint32_t Init(const OCX_BASECONFIG* config);
    // RDER_Uninit's result; groups are not touched.
    uint32_t UnInit();

    // The group's single-stream manager with video count + 1 decoders and the
    // group's audio decoder; *status (may be null): 0, or 0x80F00019 when no
    // audio decoder could be opened (the group works without sound).
    // 0x80F00014 for an id already registered, 0x80060000 for id -1.
    uint32_t CreateUiGroup(int32_t groupId, CCallbackInterface* callback, uint32_t* status);
    // Stops and deletes the group's managers; their decoders stop. The single
    // manager's result, or 0x80060000 when the group has no manager.
    uint32_t DeleteUiGroup(int32_t groupId);

    // A single-stream decoder drawing into window. kind: 0 live video, 1
    // audio only (talk or listen, no window needed), 2 remote playback.
    // 0x80F0001C while multi-channel decoders are open; 0x80050001 when all
    // of the group's decoders are in use; the decoder's start failures.
    uint32_t OpenDecoder(int32_t groupId, CMediaDataHandler** handler, platform::HWND window,
                         const videosdk_cmd_info* cmd, int32_t kind);
    // A multi-channel decoder: the command's "CHANNEL" mask chooses the
    // channels, shown in windows[0..count-1] in channel order. 0x80F0001C
    // while single-stream decoders are open.
    uint32_t OpenMulDecoder(int32_t groupId, CMediaDataHandler** handler, const platform::HWND* windows,
                            int32_t count, const videosdk_cmd_info* cmd, int32_t kind);
    // Stops the decoder and gives it back to its group (null: 0). Call it
    // only after the media library no longer feeds the handler.
    uint32_t CloseDecoder(int32_t groupId, CMediaDataHandler* handler);
    // Sound on or off for the group; keyWindow (null: keep the one stored)
    // names the window whose stream has the sound. 0x80F00019 without an
    // audio decoder.
    uint32_t EnableSound(int32_t groupId, bool on, platform::HWND keyWindow);
    // 0..100 (0 mutes); 0x80060000 above 100; 0x80F00019 without an audio decoder.
    uint32_t SetSoundVolume(int32_t groupId, int32_t volume);
    // One picture now or a series, as the command's JSON asks (SAVETO,
    // DISPLAY, CAPWAY, TIME); a series reports each file as a CAPTURESTATE
    // event. 0x80F0000E for multi-channel decoders, 0x80F00007 before the
    // first picture.
    uint32_t CapturePicture(int32_t groupId, CMediaDataHandler* handler, const videosdk_cmd_info* cmd);

    int32_t GetMode();
    // The status word and callback of the most recent group creation.
    uint32_t GetLastAudioStatus() const { return m_nLastAudioStatus.load(); }
    CCallbackInterface* GetLastCallback() const { return m_pLastCallback.load(); }
    OCX_BASECONFIG GetBaseConfig();
    // The group's manager (diagnostics and tests); null when there is none.
    // Valid until the group is deleted.
    CDecoderMgrRoot* GetGroupManager(int32_t groupId, bool multi);

private:
    // Counts a decoder about to open; false (nothing counted) while the other
    // kind is open.
    bool Reserve(int32_t mode);
    void Unreserve(int32_t mode);
    // Removes the group from the map once nobody uses the entry (waiting up
    // to 5 s) and returns its manager; null when the map had no such group
    // (*result untouched) or the entry stayed in use (*result 0x80F00016).
    CDecoderMgrRoot* Detach(CMapRoot& map, int32_t groupId, uint32_t* result);
    // Stops and deletes a detached manager; its decoders in use no longer count.
    uint32_t Retire(CDecoderMgrRoot* manager, int32_t mode);

    CMapRoot m_single;
    CMapRoot m_multi;
    std::mutex m_modeMutex;
    int32_t m_nSingleOpen = 0;
    int32_t m_nMultiOpen = 0;
    std::mutex m_groupMutex;  // adding managers to the maps and taking them out
    std::atomic<uint32_t> m_nLastAudioStatus{0};
    std::atomic<CCallbackInterface*> m_pLastCallback{nullptr};
    std::mutex m_configMutex;
    OCX_BASECONFIG m_config{};
};

extern CDecoderListManager theDecoderListMgr;
