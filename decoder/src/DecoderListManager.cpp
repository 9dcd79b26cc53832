/*
 * Keeps the program-wide set of decoder groups. Each group id maps to a single-channel manager in
 * m_single and, once multi-channel decoding is asked for, to a multi-channel manager in m_multi.
 * Each manager is found through its CMapRoot map and held by a Lookup for the length of one call.
 * CreateUiGroup sizes each manager from the configuration that Init stores, which is 16 video
 * decoders until Init runs. Decoders of the two kinds never run at once: per-mode open counts
 * under m_modeMutex are raised before every open and lowered when an open fails, a decoder closes
 * or a group is retired. Groups enter and leave the maps under m_groupMutex, and removed managers
 * are stopped outside it.
 */
#include "decoder/DecoderListManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <new>
#include <string>
#include <thread>

#include "MediaDataHandler.h"
#include "decoder/DecoderManager.h"
#include "decoder/DecoderMgrMul.h"
#include "decoder/MediaPacing.h"
#include "decoder/RenderRoot.h"
#include "framedecoder.h"
#include "networklib/QlixUtil.h"
#include "platform/DebugSink.h"
#include "platform/Drives.h"

// The one instance that every caller of the decoder list goes through.
CDecoderListManager theDecoderListMgr;

namespace {

// Result codes handed back to callers; the same codes are defined again in the manager files.
constexpr uint32_t kNoMemory = 0x80050001u;
constexpr uint32_t kBadParameter = 0x80060000u;
constexpr uint32_t kOtherModeOpen = 0x80F0001Cu;
constexpr uint32_t kAlreadyPresent = 0x80F00014u;
constexpr uint32_t kInUse = 0x80F00016u;
// Number of 1 ms retries Detach makes while a group is still in use, so it waits about five
// seconds at most.
constexpr int kRemoveWaitMs = 5000;

// UTF-8 to wide text (UTF-32 on Linux); false for an invalid sequence.
bool Widen(const std::string& in, std::wstring& out) {
    out.clear();
    for (size_t i = 0; i < in.size();) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        int extra = 0;
        uint32_t code = 0;
        if (c < 0x80) {
            code = c;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, code = c & 0x07;
        } else {
            return false;
        }
        // A lead byte whose continuation bytes would run past the end is refused. For example, a
        // lone 0xC3 at the end returns false.
        if (i + size_t(extra) >= in.size() && extra > 0) {
            return false;
        }
        for (int k = 1; k <= extra; ++k) {
            const unsigned char n = static_cast<unsigned char>(in[i + size_t(k)]);
            if ((n & 0xC0) != 0x80) {
                return false;
            }
            // Each continuation byte adds six bits. For example, C3 A9 gives (0x03 << 6) | 0x29 =
            // 0xE9.
            code = (code << 6) | (n & 0x3F);
        }
        out.push_back(wchar_t(code));
        i += size_t(extra) + 1;
    }
    return true;
}

// Buffer files left by an earlier run. Only a real folder of ours is
// emptied: a "qlix" that is a link, or another user's folder, is left alone,
// so that nothing outside it is ever deleted through it.
void ClearTempFolder() {
    const std::string folder = platform::GetTempPath() + "qlix";
    struct stat st {};
    // lstat rather than stat, so a symbolic link is seen as a link and not as the folder it points
    // to. A missing folder means there is nothing to clear.
    if (::lstat(folder.c_str(), &st) != 0) {
        return;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        platform::DebugPrintfA("the temporary folder %s is not a folder of this user, not emptied.\n",
                               folder.c_str());
        return;
    }
    std::wstring wide;
    // DeleteTempDirectory takes wide text, so a path that is not valid UTF-8 is left undeleted.
    if (!Widen(folder, wide)) {
        return;
    }
    QLIX_UTIL::DeleteTempDirectory(wide.c_str(), 0);
}

// One lookup of a map, released when it goes.
class Lookup {
public:
    // GetItem holds the entry until ReleaseItem. A failed lookup leaves m_pManager null and keeps
    // the map's result code for the caller, so the destructor releases only what was actually
    // taken.
    Lookup(CMapRoot& map, int32_t id) : m_map(map), m_id(id) {
        void* object = nullptr;
        m_result = map.GetItem(id, &object);
        m_pManager = m_result == 0 ? static_cast<CDecoderMgrRoot*>(object) : nullptr;
    }
    ~Lookup() {
        if (m_pManager != nullptr) {
            m_map.ReleaseItem(m_id);
        }
    }
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;

    uint32_t result() const { return m_result; }
    CDecoderMgrRoot* operator->() const { return m_pManager; }
    CDecoderMgrRoot* get() const { return m_pManager; }

private:
    CMapRoot& m_map;
    int32_t m_id;
    uint32_t m_result;
    CDecoderMgrRoot* m_pManager;
};

}  // namespace

CDecoderListManager::CDecoderListManager() {
    // Defaults that GetBaseConfig returns until Init replaces them.
    m_config.nVideoMax = 16;
    m_config.nVideoDrawFormat = 1;
}

CDecoderListManager::~CDecoderListManager() = default;

uint32_t CDecoderListManager::Init(const OCX_BASECONFIG* config) {
    if (config == nullptr) {
        return kBadParameter;
    }
    // The render library is set up first, so a failure there leaves the stored configuration and
    // pacing untouched.
    if (const int32_t r = RDER_Init(); r != RDER_OK) {
        return uint32_t(r);
    }
    {
        std::lock_guard<std::mutex> lock(m_configMutex);
        m_config = *config;
    }
    CMediaPacing::SetLiveDelay(config->nPreviewDelay);  // a refused value keeps the delay
    CRenderRoot::SetBaseConfig(*config);
    // Runs on every successful Init, after the configuration is stored.
    ClearTempFolder();
    return 0;
}

uint32_t CDecoderListManager::UnInit() { return uint32_t(RDER_Uninit()); }

OCX_BASECONFIG CDecoderListManager::GetBaseConfig() {
    std::lock_guard<std::mutex> lock(m_configMutex);
    return m_config;
}

// ---------------------------------------------------------------- groups

uint32_t CDecoderListManager::CreateUiGroup(int32_t groupId, CCallbackInterface* callback, uint32_t* status) {
    // Fails with kAlreadyPresent for an existing id, and returns Create's result when setting up
    // fails. A missing audio decoder does not fail creation: Create writes it to status instead.
    if (groupId == -1) {
        return kBadParameter;  // the map never finds -1
    }
    // Checked and added under one lock: adding to the map replaces an entry,
    // and a replaced manager would run on, out of reach.
    std::lock_guard<std::mutex> lock(m_groupMutex);
    {
        // The Lookup is scoped so that its hold on an existing entry is released before the map is
        // changed.
        Lookup existing(m_single, groupId);
        if (existing.get() != nullptr) {
            return kAlreadyPresent;  // replacing it would leave its threads running
        }
    }
    auto* manager = new (std::nothrow) CDecoderManager;
    if (manager == nullptr) {
        return kNoMemory;
    }
    // Must come before Create, because Create builds the decoder array and SetVideoCount ignores
    // counts once decoders exist.
    manager->SetVideoCount(GetBaseConfig().nVideoMax);
    uint32_t audio = 0;
    if (const uint32_t r = manager->Create(callback, groupId, &audio); r != 0) {
        delete manager;
        return r;
    }
    if (status != nullptr) {
        *status = audio;
    }
    // The last group's audio status and callback are kept on the list manager as well as returned.
    m_nLastAudioStatus.store(audio);
    m_pLastCallback.store(callback);
    m_single.AddItem(static_cast<CDecoderMgrRoot*>(manager), &groupId);
    return 0;
}

CDecoderMgrRoot* CDecoderListManager::Detach(CMapRoot& map, int32_t groupId, uint32_t* result) {
    void* object = nullptr;
    // Returns null with result untouched when the group is absent, so DeleteUiGroup still sees
    // kNoSuchItem for that map.
    if (map.GetItem(groupId, &object) != 0) {
        return nullptr;
    }
    // This call's own hold is dropped at once; otherwise RemoveItem would always see the entry as
    // in use.
    map.ReleaseItem(groupId);
    // Removed first, so that nobody finds it any more; a call still inside it
    // holds the entry until it returns.
    uint32_t removed = map.RemoveItem(groupId);
    for (int i = 0; removed == CMapRoot::kItemInUse && i < kRemoveWaitMs; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        removed = map.RemoveItem(groupId);
    }
    if (removed != 0) {
        *result = removed == CMapRoot::kItemInUse ? kInUse : removed;
        return nullptr;
    }
    return static_cast<CDecoderMgrRoot*>(object);
}

uint32_t CDecoderListManager::Retire(CDecoderMgrRoot* manager, int32_t mode) {
    // Read before Stop, which empties the used list. The mode count drops by the decoders this
    // group still had open, clamped at zero. For example, m_nSingleOpen 3 with 2 open gives 1, and
    // 3 with 5 open gives 0.
    const int32_t open = manager->GetUsedCount();
    const uint32_t result = manager->Stop();
    delete manager;
    std::lock_guard<std::mutex> lock(m_modeMutex);
    int32_t& count = mode == kModeSingle ? m_nSingleOpen : m_nMultiOpen;
    count = count > open ? count - open : 0;
    return result;
}

uint32_t CDecoderListManager::DeleteUiGroup(int32_t groupId) {
    // kNoSuchItem stays for a map that had no entry for the group.
    uint32_t multiResult = CMapRoot::kNoSuchItem;
    uint32_t singleResult = CMapRoot::kNoSuchItem;
    CDecoderMgrRoot* multi = nullptr;
    CDecoderMgrRoot* single = nullptr;
    {
        // Both leave the maps together: a multi-channel manager being made
        // for the group either is in the map now or finds the group gone.
        std::lock_guard<std::mutex> lock(m_groupMutex);
        multi = Detach(m_multi, groupId, &multiResult);
        single = Detach(m_single, groupId, &singleResult);
    }
    // Stopped outside the lock: stopping tells the windows, whose thread may
    // be waiting to make another group.
    if (multi != nullptr) {
        multiResult = Retire(multi, kModeMulti);
    }
    if (single != nullptr) {
        singleResult = Retire(single, kModeSingle);
    }
    // The single-channel result wins whenever that manager existed. kNoSuchItem comes back only
    // when neither map had the group.
    return singleResult != CMapRoot::kNoSuchItem ? singleResult : multiResult;
}

CDecoderMgrRoot* CDecoderListManager::GetGroupManager(int32_t groupId, bool multi) {
    // The hold ends when found goes out of scope, so the returned pointer is not held. The callers
    // here only compare it with null.
    Lookup found(multi ? m_multi : m_single, groupId);
    return found.get();
}

// ---------------------------------------------------------------- mode

bool CDecoderListManager::Reserve(int32_t mode) {
    // Counts open decoders per mode. A mode can be reserved only while the other mode has none
    // open, so a second single-channel open adds to m_nSingleOpen while any multi-channel open is
    // refused.
    std::lock_guard<std::mutex> lock(m_modeMutex);
    if ((mode == kModeSingle ? m_nMultiOpen : m_nSingleOpen) > 0) {
        return false;
    }
    ++(mode == kModeSingle ? m_nSingleOpen : m_nMultiOpen);
    return true;
}

void CDecoderListManager::Unreserve(int32_t mode) {
    std::lock_guard<std::mutex> lock(m_modeMutex);
    int32_t& count = mode == kModeSingle ? m_nSingleOpen : m_nMultiOpen;
    // Clamped so that an extra close can never drive the count below zero.
    if (count > 0) {
        --count;
    }
}

int32_t CDecoderListManager::GetMode() {
    std::lock_guard<std::mutex> lock(m_modeMutex);
    // Single is checked first; Reserve keeps both counts from being positive together.
    if (m_nSingleOpen > 0) {
        return kModeSingle;
    }
    return m_nMultiOpen > 0 ? kModeMulti : kModeNone;
}

// ---------------------------------------------------------------- decoders

uint32_t CDecoderListManager::OpenDecoder(int32_t groupId, CMediaDataHandler** handler, platform::HWND window,
                                          const videosdk_cmd_info* cmd, int32_t kind) {
    // On every failure *handler stays null. The mode slot is reserved before the group is looked
    // up, so a rival mode cannot slip in between check and open.
    if (handler == nullptr) {
        return kBadParameter;
    }
    *handler = nullptr;
    if (!Reserve(kModeSingle)) {
        return kOtherModeOpen;
    }
    uint32_t r;
    {
        Lookup manager(m_single, groupId);
        r = manager.result();
        if (r == 0) {
            // The single window is passed as an array of one.
            r = manager->OpenDecoder(handler, &window, 1, cmd, kind);
        }
    }
    if (r != 0) {
        Unreserve(kModeSingle);  // a failed open leaves the mode as it was
    }
    return r;
}

uint32_t CDecoderListManager::OpenMulDecoder(int32_t groupId, CMediaDataHandler** handler,
                                             const platform::HWND* windows, int32_t count,
                                             const videosdk_cmd_info* cmd, int32_t kind) {
    if (handler == nullptr) {
        return kBadParameter;
    }
    *handler = nullptr;
    if (!Reserve(kModeMulti)) {
        return kOtherModeOpen;
    }
    uint32_t r = 0;
    {
        // Held across the check and the add, matching DeleteUiGroup, so two callers cannot both
        // create a multi-channel manager for one group.
        std::lock_guard<std::mutex> lock(m_groupMutex);
        Lookup existing(m_multi, groupId);
        if (existing.get() == nullptr) {
            // The group's own callback: its events must not reach another group.
            CCallbackInterface* callback = nullptr;
            {
                Lookup single(m_single, groupId);
                // The multi-channel manager needs the group's single-channel manager: without it r
                // keeps the map's failure and nothing is created.
                r = single.result();
                if (r == 0) {
                    callback = single->GetSdkCallback();
                }
            }
            auto* manager = r == 0 ? new (std::nothrow) CDecoderMgrMul : nullptr;
            if (r == 0 && manager == nullptr) {
                r = kNoMemory;
            }
            if (r == 0) {
                uint32_t audio = 0;
                r = manager->Create(callback, groupId, &audio);
                // Stored even when Create fails.
                m_nLastAudioStatus.store(audio);
                if (r != 0) {
                    delete manager;
                } else {
                    m_multi.AddItem(static_cast<CDecoderMgrRoot*>(manager), &groupId);
                }
            }
        }
    }
    if (r == 0) {
        // Opened after m_groupMutex is released. A group deleted in between makes this lookup
        // fail, and the reservation is then returned.
        Lookup manager(m_multi, groupId);
        r = manager.result();
        if (r == 0) {
            r = manager->OpenDecoder(handler, windows, count, cmd, kind);
        }
    }
    if (r != 0) {
        Unreserve(kModeMulti);
    }
    return r;
}

uint32_t CDecoderListManager::CloseDecoder(int32_t groupId, CMediaDataHandler* handler) {
    if (handler == nullptr) {
        return 0;
    }
    // The handler's kind picks the map. Any kind other than the two modes is refused before any
    // lookup.
    const int32_t kind = handler->GetHandlerKind();
    if (kind != kModeSingle && kind != kModeMulti) {
        return kBadParameter;
    }
    bool closed = false;
    uint32_t r;
    {
        Lookup manager(kind == kModeSingle ? m_single : m_multi, groupId);
        r = manager.result();
        if (r == 0) {
            // closed is set only when the decoder really left the used list. A second close of the
            // same handler therefore does not lower the mode count twice.
            r = manager->CloseDecoder(handler, &closed);
        }
    }
    if (closed) {
        Unreserve(kind);
    }
    return r;
}

uint32_t CDecoderListManager::EnableSound(int32_t groupId, bool on, platform::HWND keyWindow) {
    // The multi-channel manager is used only while multi mode is active and the group has one;
    // otherwise the single-channel manager takes the call.
    const bool multi = GetMode() == kModeMulti && GetGroupManager(groupId, true) != nullptr;
    Lookup manager(multi ? m_multi : m_single, groupId);
    if (manager.get() == nullptr) {
        // A missing group returns the map's lookup code, not a decoder result.
        return manager.result();
    }
    return manager->EnableSound(on, keyWindow);
}

uint32_t CDecoderListManager::SetSoundVolume(int32_t groupId, int32_t volume) {
    const bool multi = GetMode() == kModeMulti && GetGroupManager(groupId, true) != nullptr;
    Lookup manager(multi ? m_multi : m_single, groupId);
    if (manager.get() == nullptr) {
        return manager.result();
    }
    return manager->SetSoundVolume(volume);
}

uint32_t CDecoderListManager::CapturePicture(int32_t groupId, CMediaDataHandler* handler,
                                             const videosdk_cmd_info* cmd) {
    if (handler == nullptr) {
        return kBadParameter;
    }
    const int32_t kind = handler->GetHandlerKind();
    if (kind != kModeSingle && kind != kModeMulti) {
        return kBadParameter;
    }
    // Capture goes to the map of the handler's kind; the multi-channel manager refuses it.
    Lookup manager(kind == kModeSingle ? m_single : m_multi, groupId);
    if (manager.get() == nullptr) {
        return manager.result();
    }
    return manager->CapturePicture(handler, cmd);
}
