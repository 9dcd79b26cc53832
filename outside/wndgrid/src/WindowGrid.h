// One group's video windows laid out inside the video parent. Each position of
// the layout shows a slot: a top bar window and, below it, the video window
// that is handed out as a render target. Both are children of the video parent.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TopBar.h"
#include "platform/Types.h"
#include "sdkrecords.h"

class CWindowGrid : public std::enable_shared_from_this<CWindowGrid> {
public:
    // Create with std::make_shared, then call Start on the thread that is to own the windows.
    CWindowGrid(platform::HWND videoParent, int32_t groupId, CCallbackInterface* group, int32_t layout);
    ~CWindowGrid();
    CWindowGrid(const CWindowGrid&) = delete;
    CWindowGrid& operator=(const CWindowGrid&) = delete;

    void Start();
    // Destroys the windows; every later call fails or does nothing.
    void Shutdown();

    // Null text: lay out again over the video parent. Otherwise a setting text.
    uint32_t Update(const char* text, int maxWindows);
    uint32_t TakeWindows(const videosdk_cmd_info* cmd, int32_t* handles, int count);
    uint32_t FreeWindow(int32_t window);
    uint32_t SetMark(int32_t window, int32_t mode, int32_t on, uint32_t soundState);

    int32_t Layout() const;
    // Video windows of the layout's positions, in order.
    std::vector<int32_t> Windows() const;
    int32_t Selected() const;

private:
    struct Slot {
        platform::HWND bar = nullptr;
        platform::HWND video = nullptr;
        platform::Rect videoRect;  // where the video window was last placed
        bool used = false;
        int32_t transNo = 0;
        int32_t serverId = 0;
        Json::Value closeInfo;     // members of the task's text that the close report repeats
        std::string label;
        bool sound = false;
        bool recording = false;
    };
    // An event to deliver once the lock is released.
    struct Pending {
        videosdk_cmd_info info{};
        std::string text;
    };
    using Events = std::vector<Pending>;

    intptr_t BarProc(size_t slot, uint32_t message, intptr_t lParam);
    intptr_t VideoProc(size_t slot, uint32_t message, intptr_t lParam);
    uint32_t UpdateHere(const char* text, int maxWindows);
    uint32_t ApplySettings(const char* text, int maxWindows, Events* events);
    void SetLayout(int32_t layout, Events* events);
    void EnsureSlots(size_t count);
    void Place();
    void PaintBar(size_t slot) const;
    void PaintVideo(size_t slot) const;
    void PaintGaps(const std::vector<platform::Rect>& cells, const platform::Rect& area) const;
    void Select(size_t slot, Events* events);
    void ReportClose(size_t slot, Events* events) const;
    void Deliver(Events* events);
    int PositionOf(size_t slot) const;
    int VisibleCount() const;
    int FindSlot(int32_t window) const;

    mutable std::recursive_mutex m_Lock;
    const platform::HWND m_hParent;
    const int32_t m_nGroupId;
    CCallbackInterface* const m_pGroup;
    int32_t m_nLayout;
    bool m_bClosed = false;
    size_t m_nSelected = 0;       // slot index
    bool m_bGroupSound = false;
    platform::Pixel m_TopBar = CTopBar::kDefaultBackground;
    std::vector<Slot> m_Slots;
    std::vector<size_t> m_Order;  // position -> slot index
};
