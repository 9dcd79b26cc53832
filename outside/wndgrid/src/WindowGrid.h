// One group's video windows laid out as a grid inside the video parent.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Types.h"
#include "sdkrecords.h"

class CWindowGrid {
public:
    CWindowGrid(platform::HWND videoParent, int32_t groupId, CCallbackInterface* group, int32_t layout);
    ~CWindowGrid();

    // Lays the windows of the current layout over the video parent's client area.
    void Relayout();
    uint32_t ApplySettings(const char* text);
    uint32_t TakeWindows(const videosdk_cmd_info* cmd, int32_t* handles, int count);
    uint32_t FreeWindow(int32_t window);
    uint32_t SetMark(int32_t window, int32_t mode, int32_t on);
    int32_t Layout() const { return m_nLayout; }
    std::vector<int32_t> Windows() const;

    // Grid shape of a layout code: columns and rows.
    static void Shape(int32_t layout, int* columns, int* rows);

private:
    struct Slot {
        platform::HWND hwnd = nullptr;
        bool used = false;
        int32_t transNo = 0;
        bool sound = false;
        bool recording = false;
    };
    intptr_t SlotProc(size_t index, uint32_t message);
    void Paint(const Slot& slot, bool selected) const;
    int FindSlot(int32_t window) const;

    mutable std::recursive_mutex m_Lock;
    platform::HWND m_hParent;
    int32_t m_nGroupId;
    CCallbackInterface* m_pGroup;
    int32_t m_nLayout;
    int m_nSelected = 0;
    bool m_bGroupSound = false;
    platform::Pixel m_TopBar = platform::RGB(40, 40, 40);
    std::vector<Slot> m_Slots;
};
