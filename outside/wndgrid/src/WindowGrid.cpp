/*
 * Keeps a growing list of slots, each a bar window and a video window under the parent. m_Order
 * maps layout positions to slots, and the layout code decides how many leading positions are
 * shown. Every public step takes the recursive m_Lock, collects group events into a list, and only
 * calls Deliver after releasing the lock. Updates from a thread that does not own the windows are
 * sent as a message to the owner thread. Start must run first, because it creates the first slots
 * and the selection; Shutdown marks the manager closed, and every later call fails or does
 * nothing.
 */
#include "WindowGrid.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <set>

#include "GridLayout.h"
#include "platform/Surface.h"
#include "platform/Window.h"
#include "wndgrid.h"

using namespace platform;

namespace {

// Colour of the one-pixel lines PaintGaps draws between neighbouring cells.
constexpr Pixel kGridLine = RGB(72, 72, 72);
constexpr Pixel kVideoBackground = RGB(0, 0, 0);
// The renderer's stop message: its last picture is cleared.
constexpr uint32_t kRendererStop = 0x466;
// Runs an update on the thread that owns the windows.
constexpr uint32_t kUpdateOnOwner = WM_APP + 0x117;
// Stream labels are cut to this many bytes by CutUtf8.
constexpr size_t kMaxLabelBytes = 64;

// Carries the arguments and result across SendMessage. Update reads result right after the send,
// so the preset WGM_E_BADHANDLE is what it returns if VideoProc never handles the message.
struct UpdateCall {
    const char* text;
    int maxWindows;
    uint32_t result;
};

// The JSON reader throws on nesting deeper than it allows; such text is no JSON.
bool ParseJson(const char* text, Json::Value* root) {
    // Null text counts as unparsable: ApplySettings then answers WGM_E_BADHANDLE, and TakeWindows
    // falls back to an empty object.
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

// One compact line with a trailing newline; emitUTF8 keeps non-ASCII labels as raw UTF-8 instead
// of escapes.
std::string WriteJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["commentStyle"] = "None";
    builder["emitUTF8"] = true;
    std::string text = Json::writeString(builder, value);
    text.push_back('\n');
    return text;
}

// The 32-bit window value the API hands out and that FindSlot and the events compare against; it
// keeps only the low 32 bits of the handle.
int32_t HandleValue(HWND hwnd) { return static_cast<int32_t>(reinterpret_cast<uintptr_t>(hwnd)); }

// At most max bytes, never ending inside a UTF-8 sequence.
std::string CutUtf8(std::string text, size_t max) {
    if (text.size() <= max) {
        return text;
    }
    size_t end = max;
    // If byte max is a continuation byte, end steps back to the sequence's lead byte, so the whole
    // sequence is dropped. With max 5 and a two-byte character at bytes 4 and 5, end becomes 4 and
    // four bytes remain.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    text.resize(end);
    return text;
}

// What a bar shows for a stream: the vehicle and the channel of its request.
std::string StreamLabel(const Json::Value& root) {
    std::string label;
    const Json::Value& license = root["VEHICLELICENSE"];
    const Json::Value& vehicle = root["VEHICLEID"];
    // A non-empty licence wins; otherwise an integer VEHICLEID of either sign is used. VEHICLEID
    // 1234 with CHANNEL 2 gives "1234 CH2", CHANNEL 3 alone gives "CH3", and an empty object gives
    // an empty label.
    if (license.isString() && !license.asString().empty()) {
        label = license.asString();
    } else if (vehicle.isIntegral()) {
        label = vehicle.isInt64() ? std::to_string(vehicle.asInt64()) : std::to_string(vehicle.asUInt64());
    }
    const Json::Value& channel = root["CHANNEL"];
    if (channel.isInt()) {
        label += (label.empty() ? "CH" : " CH") + std::to_string(channel.asInt());
    }
    return CutUtf8(label, kMaxLabelBytes);
}

}  // namespace

// No windows exist until Start.
CWindowGrid::CWindowGrid(HWND videoParent, int32_t groupId, CCallbackInterface* group, int32_t layout)
    : m_hParent(videoParent), m_nGroupId(groupId), m_pGroup(group), m_nLayout(layout) {}

CWindowGrid::~CWindowGrid() { Shutdown(); }

void CWindowGrid::Start() {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    // At least one slot is created even for a layout code with no windows; the first slot becomes
    // the selected one.
    EnsureSlots(static_cast<size_t>(std::max(1, CGridLayout::WindowCount(m_nLayout))));
    m_nSelected = m_Order.front();
    Place();
}

void CWindowGrid::Shutdown() {
    std::vector<HWND> windows;
    {
        std::lock_guard<std::recursive_mutex> lock(m_Lock);
        // Makes Shutdown idempotent; the destructor calls it again without effect.
        if (m_bClosed) {
            return;
        }
        m_bClosed = true;
        for (const Slot& slot : m_Slots) {
            windows.push_back(slot.bar);
            windows.push_back(slot.video);
        }
    }
    // Without the lock: destroying from another thread waits for the owner,
    // which may be waiting for the lock in a click.
    for (HWND w : windows) {
        if (w && IsWindow(w)) {
            DestroyWindow(w);
        }
    }
}

void CWindowGrid::EnsureSlots(size_t count) {
    // Slots only ever grow. A smaller layout hides the extra slots but keeps them, and their
    // streams, for a later larger layout.
    while (m_Slots.size() < count) {
        const size_t index = m_Slots.size();
        Slot slot;
        WindowDesc desc;
        desc.parent = m_hParent;
        desc.visible = false;
        desc.title = "videobar" + std::to_string(index + 1);
        // The procedures hold only a weak reference, so messages arriving after the manager is
        // gone return 0. If the manager is not owned by a shared_ptr when the slots are made, the
        // reference is empty and the windows ignore every message.
        desc.proc = [weak = weak_from_this(), index](HWND, uint32_t message, uintptr_t, intptr_t lParam) {
            auto self = weak.lock();
            return self ? self->BarProc(index, message, lParam) : 0;
        };
        slot.bar = CreateWindow(desc);
        desc.title = "video" + std::to_string(index + 1);
        desc.proc = [weak = weak_from_this(), index](HWND, uint32_t message, uintptr_t, intptr_t lParam) {
            auto self = weak.lock();
            return self ? self->VideoProc(index, message, lParam) : 0;
        };
        slot.video = CreateWindow(desc);
        m_Slots.push_back(std::move(slot));
        m_Order.push_back(index);
    }
}

int CWindowGrid::VisibleCount() const {
    // An unknown layout code shows no positions at all.
    return std::min(CGridLayout::WindowCount(m_nLayout), static_cast<int>(m_Order.size()));
}

int CWindowGrid::PositionOf(size_t slot) const {
    for (size_t p = 0; p < m_Order.size(); ++p) {
        if (m_Order[p] == slot) {
            return static_cast<int>(p);
        }
    }
    return -1;
}

// Only video window values are accepted; bar windows and 0 never match.
int CWindowGrid::FindSlot(int32_t window) const {
    if (window == 0) {
        return -1;
    }
    for (size_t i = 0; i < m_Slots.size(); ++i) {
        if (HandleValue(m_Slots[i].video) == window) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void CWindowGrid::Place() {
    // Example: an 800 x 600 area with layout 4 gives position 0 the cell 0,0,400,300 and the inner
    // rect 0,0,399,299. The bar is min(18, 299/4) = 18 high, spanning 0..18, and the video fills
    // 18..299.
    const Rect area = GetClientRect(m_hParent);
    const CGridLayout layout(m_nLayout);
    const int visible = VisibleCount();
    std::vector<Rect> cells;
    for (int p = 0; p < static_cast<int>(m_Order.size()); ++p) {
        Slot& slot = m_Slots[m_Order[static_cast<size_t>(p)]];
        if (p >= visible) {
            ShowWindow(slot.bar, false);
            ShowWindow(slot.video, false);
            continue;
        }
        const Rect cell = layout.CellRect(area, p);
        cells.push_back(cell);
        // One line of grid between neighbours: the cell gives up its last column
        // and row unless it reaches the area's edge.
        const Rect inner{cell.left, cell.top, cell.right < area.right ? cell.right - 1 : cell.right,
                         cell.bottom < area.bottom ? cell.bottom - 1 : cell.bottom};
        const int barHeight = CTopBar::HeightFor(inner.height());
        const Rect bar{inner.left, inner.top, inner.right, inner.top + barHeight};
        const Rect video{inner.left, inner.top + barHeight, inner.right, inner.bottom};
        // Windows are moved only when their rectangle changes, so an unchanged layout causes no
        // resize or redraw.
        if (GetRectInParent(slot.bar) != bar) {
            MoveWindow(slot.bar, bar);
        }
        if (GetRectInParent(slot.video) != video) {
            MoveWindow(slot.video, video);
        }
        ShowWindow(slot.bar, true);
        ShowWindow(slot.video, true);
    }
    // Grid lines are drawn after all windows are placed, so they fill exactly the column and row
    // each inner rectangle gave up.
    PaintGaps(cells, area);
    for (int p = 0; p < visible; ++p) {
        const size_t index = m_Order[static_cast<size_t>(p)];
        Slot& slot = m_Slots[index];
        PaintBar(index);
        // A stream's picture stays where its window did not move; the renderer
        // draws the next one into the new place otherwise.
        const Rect now = GetRectInParent(slot.video);
        if (!slot.used || now != slot.videoRect) {
            PaintVideo(index);
        }
        // Remembered for the next Place, to tell whether the picture moved.
        slot.videoRect = now;
    }
}

void CWindowGrid::PaintGaps(const std::vector<Rect>& cells, const Rect& area) const {
    Desktop& desktop = Desktop::instance();
    auto lock = desktop.lock();
    const SurfaceView view = desktop.windowView(m_hParent);
    for (const Rect& cell : cells) {
        if (cell.right < area.right) {
            FillRect(view, Rect{cell.right - 1, cell.top, cell.right, cell.bottom}, kGridLine);
        }
        if (cell.bottom < area.bottom) {
            FillRect(view, Rect{cell.left, cell.bottom - 1, cell.right, cell.bottom}, kGridLine);
        }
    }
    desktop.touch();
}

void CWindowGrid::PaintBar(size_t index) const {
    const Slot& slot = m_Slots[index];
    // The label number is the 1-based layout position, not the slot index: a slot swapped into
    // position 0 shows "1".
    const int position = PositionOf(index);
    CTopBar::Look look;
    look.background = m_TopBar;
    look.selected = index == m_nSelected;
    look.closable = slot.used;
    // The group's sound mark follows the selection.
    look.sound = slot.sound || (m_bGroupSound && look.selected);
    look.recording = slot.recording;
    look.label = std::to_string(position + 1);
    if (slot.used && !slot.label.empty()) {
        look.label += "  " + slot.label;
    }
    CTopBar::Paint(slot.bar, look);
}

void CWindowGrid::PaintVideo(size_t index) const {
    const HWND video = m_Slots[index].video;
    WindowFillRect(video, GetClientRect(video), kVideoBackground);
}

uint32_t CWindowGrid::Update(const char* text, int maxWindows) {
    HWND owner = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(m_Lock);
        if (m_bClosed) {
            return WGM_E_BADHANDLE;
        }
        // The first slot's video window decides which thread owns all the windows; before Start
        // there is none and the update runs on the caller's thread.
        owner = m_Slots.empty() ? nullptr : m_Slots.front().video;
    }
    // Moving windows sends them WM_SIZE: done on their own thread, so that a
    // caller holding no lock never waits for a thread that waits for the lock.
    if (owner && GetWindowThreadId(owner) != GetCurrentThreadId()) {
        UpdateCall call{text, maxWindows, WGM_E_BADHANDLE};
        SendMessage(owner, kUpdateOnOwner, 0, reinterpret_cast<intptr_t>(&call));
        return call.result;
    }
    return UpdateHere(text, maxWindows);
}

uint32_t CWindowGrid::UpdateHere(const char* text, int maxWindows) {
    Events events;
    uint32_t result = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(m_Lock);
        if (m_bClosed) {
            return WGM_E_BADHANDLE;
        }
        if (!text) {
            Place();
        } else {
            result = ApplySettings(text, maxWindows, &events);
        }
    }
    // Events are delivered outside the lock, after the settings have taken effect.
    Deliver(&events);
    return result;
}

uint32_t CWindowGrid::ApplySettings(const char* text, int maxWindows, Events* events) {
    Json::Value root;
    // Example: {"PARAM":{"VIDEOWINDOW":9}} with maxWindows 8 fails on count 9 > 8 and changes
    // neither colour nor layout. A text that is no object, or has no object PARAM, is refused as a
    // bad handle.
    if (!ParseJson(text, &root) || !root.isObject() || !root["PARAM"].isObject()) {
        return WGM_E_BADHANDLE;
    }
    const Json::Value& param = root["PARAM"];
    // Everything is checked before anything changes.
    Pixel topBar = m_TopBar;
    if (param.isMember("COLORS")) {
        const Json::Value& colors = param["COLORS"];
        if (!colors.isArray()) {
            return WGM_E_BADPARAM;
        }
        for (const Json::Value& c : colors) {
            // A colour is a 32-bit COLORREF 0x00BBGGRR (the top byte is not read);
            // entries of other kinds, or for other parts, are skipped.
            if (c.isObject() && c["PARNAME"].isString() && c["PARNAME"].asString() == "VIDEOTOPBARBG" &&
                c["COLORV"].isUInt()) {
                const uint32_t v = c["COLORV"].asUInt();
                // The last matching entry wins; for example, COLORV 0x00102030 gives
                // RGB(0x30,0x20,0x10).
                topBar = RGB(uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16));
            }
        }
    }
    int32_t layout = m_nLayout;
    if (param.isMember("VIDEOWINDOW")) {
        const Json::Value& v = param["VIDEOWINDOW"];
        if (!v.isInt()) {
            return WGM_E_BADPARAM;
        }
        layout = v.asInt();
        const int count = CGridLayout::WindowCount(layout);
        if (count == 0 || count > maxWindows) {
            return WGM_E_BADPARAM;
        }
    }
    m_TopBar = topBar;
    if (layout != m_nLayout) {
        SetLayout(layout, events);
    } else {
        // With the same layout, only the bars need repainting for a new colour; a new layout
        // repaints everything through Place.
        for (int p = 0; p < VisibleCount(); ++p) {
            PaintBar(m_Order[static_cast<size_t>(p)]);
        }
    }
    return 0;
}

void CWindowGrid::SetLayout(int32_t layout, Events* events) {
    const int count = CGridLayout::WindowCount(layout);
    EnsureSlots(static_cast<size_t>(count));
    // Streams keep their windows: those beyond the new count move into free
    // positions; those that find none are reported closed and wait, hidden,
    // for their task to free them.
    std::set<int32_t> reported;
    // Example: going from 16 to 4 with streams at positions 5 and 10 and positions 1 and 2 free,
    // the stream at 5 swaps into 1 and the one at 10 into 2; the free slots go to 5 and 10,
    // hidden. A transaction number is reported only once, so a multi-window stream with several
    // stranded windows gives one close event.
    for (size_t p = static_cast<size_t>(count); p < m_Order.size(); ++p) {
        const size_t index = m_Order[p];
        if (!m_Slots[index].used) {
            continue;
        }
        bool moved = false;
        for (size_t q = 0; q < static_cast<size_t>(count); ++q) {
            if (!m_Slots[m_Order[q]].used) {
                std::swap(m_Order[p], m_Order[q]);
                moved = true;
                break;
            }
        }
        if (!moved && reported.insert(m_Slots[index].transNo).second) {
            ReportClose(index, events);
        }
    }
    m_nLayout = layout;
    // A selection left outside the shown positions moves to position 0, which emits a selection
    // change unless that slot was already selected.
    if (PositionOf(m_nSelected) >= count) {
        Select(m_Order.front(), events);
    }
    Place();
}

uint32_t CWindowGrid::TakeWindows(const videosdk_cmd_info* cmd, int32_t* handles, int count) {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    if (m_bClosed) {
        return WGM_E_BADHANDLE;
    }
    const int visible = VisibleCount();
    // The search starts at the selected position and wraps. With layout 4, selection at position
    // 2, position 3 used and a request for 2, positions 2 and 0 are taken, in that order. If too
    // few are free, nothing is taken; a count of 0 or less succeeds with no windows.
    int start = PositionOf(m_nSelected);
    if (start < 0 || start >= visible) {
        start = 0;
    }
    std::vector<size_t> chosen;
    for (int k = 0; k < visible && static_cast<int>(chosen.size()) < count; ++k) {
        const size_t index = m_Order[static_cast<size_t>((start + k) % visible)];
        if (!m_Slots[index].used) {
            chosen.push_back(index);
        }
    }
    if (static_cast<int>(chosen.size()) < count) {
        return WGM_E_NOWINDOW;
    }
    Json::Value root;
    Json::Value closeInfo(Json::objectValue);
    if (cmd && ParseJson(cmd->pText, &root) && root.isObject()) {
        // Only these members are kept for a later close report.
        for (const char* name : {"CHANNEL", "DEVICEID", "VEHICLEID"}) {
            if (root.isMember(name)) {
                closeInfo[name] = root[name];
            }
        }
    } else {
        root = Json::Value(Json::objectValue);
    }
    const std::string label = StreamLabel(root);
    // All windows of one request share its transaction number, server, close details and label;
    // handles must hold count entries.
    for (size_t k = 0; k < chosen.size(); ++k) {
        Slot& slot = m_Slots[chosen[k]];
        slot.used = true;
        slot.transNo = cmd ? cmd->nTransNo : 0;
        slot.serverId = cmd ? cmd->nServerId : 0;
        slot.closeInfo = closeInfo;
        slot.label = label;
        slot.sound = false;
        slot.recording = false;
        handles[k] = HandleValue(slot.video);
        PaintBar(chosen[k]);
        PaintVideo(chosen[k]);
    }
    return 0;
}

uint32_t CWindowGrid::FreeWindow(int32_t window) {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    const int i = m_bClosed ? -1 : FindSlot(window);
    if (i < 0) {
        return WGM_E_BADHANDLE;
    }
    const size_t index = static_cast<size_t>(i);
    Slot& slot = m_Slots[index];
    // The slot keeps its position and goes back to the free state. A hidden slot waiting after a
    // close report is freed here too, and freeing a free window succeeds again.
    slot.used = false;
    slot.transNo = 0;
    slot.serverId = 0;
    slot.closeInfo = Json::Value();
    slot.label.clear();
    slot.sound = false;
    slot.recording = false;
    PaintBar(index);
    PaintVideo(index);
    return 0;
}

uint32_t CWindowGrid::SetMark(int32_t window, int32_t mode, int32_t on, uint32_t soundState) {
    // Arguments are checked before the lock, so bad modes fail even on a closed manager.
    if ((mode != 1 && mode != 2) || (on != 0 && on != 1)) {
        return WGM_E_BADPARAM;
    }
    // Without an audio output there is no sound to mark.
    if (mode == 1 && on == 1 && soundState != 0) {
        return soundState;
    }
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    if (m_bClosed) {
        return WGM_E_BADHANDLE;
    }
    if (window == 0) {
        if (mode != 1) {
            return WGM_E_BADPARAM;
        }
        // Window 0 accepts only the sound mode; the mark is drawn on whichever slot is selected
        // when bars are painted.
        m_bGroupSound = on != 0;
        PaintBar(m_nSelected);
        return 0;
    }
    const int i = FindSlot(window);
    if (i < 0) {
        return WGM_E_BADHANDLE;
    }
    Slot& slot = m_Slots[static_cast<size_t>(i)];
    (mode == 1 ? slot.sound : slot.recording) = on != 0;
    PaintBar(static_cast<size_t>(i));
    return 0;
}

void CWindowGrid::Select(size_t index, Events* events) {
    // Selecting the current slot, or an index past the slots, emits nothing.
    if (index == m_nSelected || index >= m_Slots.size()) {
        return;
    }
    const size_t previous = m_nSelected;
    m_nSelected = index;
    PaintBar(previous);
    PaintBar(index);
    Json::Value root;
    root["VIDEOWINSELCHANGE"]["VIDEOWHANDLE"] = static_cast<Json::UInt>(HandleValue(m_Slots[index].video));
    Pending e;
    e.text = WriteJson(root);
    e.info.nCmd = WGM_EVENT_SELCHANGE;
    e.info.nGroupId = m_nGroupId;
    e.info.nSource = 3;
    e.info.nReplyKind = 3;
    events->push_back(std::move(e));
}

// Reports only: the slot stays in use until its task calls FreeWindow.
void CWindowGrid::ReportClose(size_t index, Events* events) const {
    const Slot& slot = m_Slots[index];
    Json::Value root;
    Json::Value info = slot.closeInfo.isObject() ? slot.closeInfo : Json::Value(Json::objectValue);
    info["TRANSNO"] = slot.transNo;
    info["VIDEOWHANDLE"] = static_cast<Json::UInt>(HandleValue(slot.video));
    root["CMDTYPE"] = "CLOSERVIDEO";
    root["CLOSERVIDEO"] = info;
    Pending e;
    e.text = WriteJson(root);
    e.info.nCmd = WGM_EVENT_CLOSEVIDEO;
    e.info.nTransNo = slot.transNo;
    e.info.nGroupId = m_nGroupId;
    e.info.nServerId = slot.serverId;
    e.info.nSource = 3;
    e.info.nReplyKind = 3;
    events->push_back(std::move(e));
}

void CWindowGrid::Deliver(Events* events) {
    if (!m_pGroup) {
        return;
    }
    // The group's host may call back into the manager from its callback.
    for (Pending& e : *events) {
        e.info.pText = e.text.data();
        e.info.nTextLen = static_cast<int32_t>(e.text.size());
        m_pGroup->Event(&e.info);
    }
}

intptr_t CWindowGrid::BarProc(size_t index, uint32_t message, intptr_t lParam) {
    if (message != WM_LBUTTONDOWN) {
        return 0;
    }
    Events events;
    {
        std::lock_guard<std::recursive_mutex> lock(m_Lock);
        const int position = PositionOf(index);
        if (m_bClosed || position < 0 || position >= VisibleCount()) {
            return 0;
        }
        const Slot& slot = m_Slots[index];
        // The click position is two signed 16-bit halves of lParam, in bar client coordinates.
        const int x = static_cast<int16_t>(LOWORD(static_cast<uintptr_t>(lParam)));
        const int y = static_cast<int16_t>(HIWORD(static_cast<uintptr_t>(lParam)));
        // A click in the close box of a used window reports it closed; anywhere else on the bar
        // selects the window.
        if (slot.used && CTopBar::CloseBox(GetClientRect(slot.bar)).contains(x, y)) {
            ReportClose(index, &events);
        } else {
            Select(index, &events);
        }
    }
    Deliver(&events);
    return 0;
}

intptr_t CWindowGrid::VideoProc(size_t index, uint32_t message, intptr_t lParam) {
    // Handled without taking the lock here, because UpdateHere takes it itself; returning 1 marks
    // the call handled.
    if (message == kUpdateOnOwner) {
        auto* call = reinterpret_cast<UpdateCall*>(lParam);
        call->result = UpdateHere(call->text, call->maxWindows);
        return 1;
    }
    // When the renderer stops, the last picture is cleared to black, unless the manager is closed.
    if (message == kRendererStop) {
        std::lock_guard<std::recursive_mutex> lock(m_Lock);
        if (!m_bClosed) {
            PaintVideo(index);
        }
        return 0;
    }
    if (message != WM_LBUTTONDOWN) {
        return 0;
    }
    Events events;
    {
        std::lock_guard<std::recursive_mutex> lock(m_Lock);
        const int position = PositionOf(index);
        // Clicks on hidden slots are ignored.
        if (m_bClosed || position < 0 || position >= VisibleCount()) {
            return 0;
        }
        Select(index, &events);
    }
    Deliver(&events);
    return 0;
}

int32_t CWindowGrid::Layout() const {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    return m_nLayout;
}

// Only the shown positions, in layout order; WGM_GetLayout copies at most its capacity.
std::vector<int32_t> CWindowGrid::Windows() const {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    std::vector<int32_t> out;
    for (int p = 0; p < VisibleCount(); ++p) {
        out.push_back(HandleValue(m_Slots[m_Order[static_cast<size_t>(p)]].video));
    }
    return out;
}

int32_t CWindowGrid::Selected() const {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    // 0 before Start, when there are no slots.
    return m_Slots.empty() ? 0 : HandleValue(m_Slots[m_nSelected].video);
}
