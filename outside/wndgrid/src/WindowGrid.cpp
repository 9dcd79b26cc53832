#include "WindowGrid.h"

#include <json/json.h>

#include <cmath>
#include <cstring>
#include <exception>
#include <memory>

#include "platform/Surface.h"
#include "platform/Window.h"
#include "wndgrid.h"

using namespace platform;

namespace {

constexpr int kTopBarHeight = 4;
constexpr Pixel kSelectedFrame = RGB(0, 200, 0);

// The JSON reader throws on nesting deeper than it allows; such text is no setting.
bool ParseJson(const char* text, Json::Value* root) {
    if (!text) {
        return false;
    }
    try {
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        return reader->parse(text, text + std::strlen(text), root, nullptr);
    } catch (const std::exception&) {
        return false;
    }
}

int32_t HandleValue(HWND hwnd) { return static_cast<int32_t>(reinterpret_cast<uintptr_t>(hwnd)); }

}  // namespace

void CWindowGrid::Shape(int32_t layout, int* columns, int* rows) {
    int count = layout;
    if (layout == 2000 || layout == 2001) {
        count = 6;
    }
    if (count < 1) {
        count = 1;
    }
    int c = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(count))));
    *columns = c;
    *rows = (count + c - 1) / c;
}

CWindowGrid::CWindowGrid(HWND videoParent, int32_t groupId, CCallbackInterface* group, int32_t layout)
    : m_hParent(videoParent), m_nGroupId(groupId), m_pGroup(group), m_nLayout(layout) {
    const int count = (layout == 2000 || layout == 2001) ? 6 : layout;
    m_Slots.resize(static_cast<size_t>(count));
    for (size_t i = 0; i < m_Slots.size(); ++i) {
        WindowDesc desc;
        desc.title = "video" + std::to_string(i + 1);
        desc.parent = videoParent;
        desc.visible = true;
        desc.proc = [this, i](HWND, uint32_t message, uintptr_t, intptr_t) { return SlotProc(i, message); };
        m_Slots[i].hwnd = CreateWindow(desc);
    }
    Relayout();
}

CWindowGrid::~CWindowGrid() {
    for (Slot& slot : m_Slots) {
        if (slot.hwnd && IsWindow(slot.hwnd)) {
            DestroyWindow(slot.hwnd);
        }
    }
}

void CWindowGrid::Relayout() {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    const Rect area = GetClientRect(m_hParent);
    int columns = 1;
    int rows = 1;
    Shape(m_nLayout, &columns, &rows);
    for (size_t i = 0; i < m_Slots.size(); ++i) {
        const int col = static_cast<int>(i) % columns;
        const int row = static_cast<int>(i) / columns;
        Rect r{area.width() * col / columns, area.height() * row / rows,
               area.width() * (col + 1) / columns, area.height() * (row + 1) / rows};
        MoveWindow(m_Slots[i].hwnd, r);
        Paint(m_Slots[i], static_cast<int>(i) == m_nSelected);
    }
}

void CWindowGrid::Paint(const Slot& slot, bool selected) const {
    const Rect client = GetClientRect(slot.hwnd);
    WindowFillRect(slot.hwnd, client, RGB(0, 0, 0));
    WindowFillRect(slot.hwnd, Rect{0, 0, client.width(), kTopBarHeight}, selected ? kSelectedFrame : m_TopBar);
}

uint32_t CWindowGrid::ApplySettings(const char* text) {
    Json::Value root;
    if (!ParseJson(text, &root) || !root.isObject() || !root["PARAM"].isObject()) {
        return WGM_E_BADHANDLE;
    }
    const Json::Value& colors = root["PARAM"]["COLORS"];
    if (colors.isArray()) {
        for (const Json::Value& c : colors) {
            // A colour is a 32-bit unsigned COLORREF; other numbers are no colour
            // (and would make the conversion throw).
            if (c.isObject() && c["PARNAME"].isString() && c["PARNAME"].asString() == "VIDEOTOPBARBG" &&
                c["COLORV"].isUInt()) {
                // COLORREF order: 0x00BBGGRR.
                const uint32_t v = c["COLORV"].asUInt();
                std::lock_guard<std::recursive_mutex> lock(m_Lock);
                m_TopBar = RGB(uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16));
            }
        }
    }
    Relayout();
    return 0;
}

uint32_t CWindowGrid::TakeWindows(const videosdk_cmd_info* cmd, int32_t* handles, int count) {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    std::vector<size_t> chosen;
    for (size_t i = 0; i < m_Slots.size() && static_cast<int>(chosen.size()) < count; ++i) {
        if (!m_Slots[i].used) {
            chosen.push_back(i);
        }
    }
    if (static_cast<int>(chosen.size()) < count) {
        return WGM_E_NOWINDOW;
    }
    for (size_t k = 0; k < chosen.size(); ++k) {
        Slot& slot = m_Slots[chosen[k]];
        slot.used = true;
        slot.transNo = cmd ? cmd->nTransNo : 0;
        handles[k] = HandleValue(slot.hwnd);
    }
    return 0;
}

int CWindowGrid::FindSlot(int32_t window) const {
    for (size_t i = 0; i < m_Slots.size(); ++i) {
        if (HandleValue(m_Slots[i].hwnd) == window) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

uint32_t CWindowGrid::FreeWindow(int32_t window) {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    const int i = FindSlot(window);
    if (i < 0) {
        return WGM_E_BADHANDLE;
    }
    Slot& slot = m_Slots[static_cast<size_t>(i)];
    slot.used = false;
    slot.transNo = 0;
    slot.recording = false;
    slot.sound = false;
    Paint(slot, i == m_nSelected);
    return 0;
}

uint32_t CWindowGrid::SetMark(int32_t window, int32_t mode, int32_t on) {
    if ((mode != 1 && mode != 2) || (on != 0 && on != 1)) {
        return WGM_E_BADPARAM;
    }
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    if (window == 0) {
        if (mode != 1) {
            return WGM_E_BADPARAM;
        }
        m_bGroupSound = on != 0;
        return 0;
    }
    const int i = FindSlot(window);
    if (i < 0) {
        return WGM_E_BADHANDLE;
    }
    Slot& slot = m_Slots[static_cast<size_t>(i)];
    (mode == 1 ? slot.sound : slot.recording) = on != 0;
    return 0;
}

std::vector<int32_t> CWindowGrid::Windows() const {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    std::vector<int32_t> out;
    for (const Slot& slot : m_Slots) {
        out.push_back(HandleValue(slot.hwnd));
    }
    return out;
}

intptr_t CWindowGrid::SlotProc(size_t index, uint32_t message) {
    if (message != WM_LBUTTONDOWN) {
        return 0;
    }
    int32_t selected = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(m_Lock);
        if (index >= m_Slots.size()) {
            return 0;
        }
        const int previous = m_nSelected;
        m_nSelected = static_cast<int>(index);
        if (previous >= 0 && previous < static_cast<int>(m_Slots.size())) {
            Paint(m_Slots[static_cast<size_t>(previous)], false);
        }
        Paint(m_Slots[index], true);
        selected = HandleValue(m_Slots[index].hwnd);
    }
    if (m_pGroup) {
        std::string text = "{\"VIDEOWINSELCHANGE\":{\"VIDEOWHANDLE\":" +
                           std::to_string(static_cast<uint32_t>(selected)) + "}}";
        videosdk_cmd_info info{};
        info.nCmd = 0x100008;
        info.pText = text.data();
        info.nTextLen = static_cast<int32_t>(text.size());
        info.nGroupId = m_nGroupId;
        info.nSource = 3;
        info.nReplyKind = 3;
        m_pGroup->Event(&info);
    }
    return 0;
}
