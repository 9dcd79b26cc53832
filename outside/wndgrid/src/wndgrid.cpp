// The exported window-manager functions: a table of grids keyed by handle.
#include "wndgrid.h"

#include <map>
#include <memory>
#include <mutex>

#include "GridLayout.h"
#include "WindowGrid.h"
#include "platform/Window.h"

namespace {

// Process-wide state behind the exported functions. The lock guards the grid table, the handle
// counter and the two settings, and it is always released before a grid is called, so grid work
// never runs under it.
struct Managers {
    std::mutex lock;
    std::map<int32_t, std::shared_ptr<CWindowGrid>> grids;
    // Handles count up from 1, so 0 and negative values are never issued and a deleted handle is
    // not returned by the next create.
    int32_t next = 1;
    // Upper bound on a layout's window count, checked by each grid when a layout is applied;
    // WGM_SetVideoCount keeps it within 1..64.
    int maxWindows = 16;
    uint32_t soundState = 0;
};

// A function-local static, built on the first call from any exported function.
Managers& M() {
    static Managers m;
    return m;
}

// Returns a copy of the shared pointer, so the grid stays alive for the caller even if WGM_Delete
// erases it from the table meanwhile.
std::shared_ptr<CWindowGrid> Find(int32_t handle) {
    std::lock_guard<std::mutex> lock(M().lock);
    auto it = M().grids.find(handle);
    return it == M().grids.end() ? nullptr : it->second;
}

// The layout a new group shows until the host chooses one.
constexpr int32_t kDefaultLayout = 4;
constexpr int kMostWindows = 64;
// Most handles one request may ask for; the SDK's request block carries 16.
constexpr int kMostPerRequest = 16;

}  // namespace

extern "C" {

// A refused value leaves the previous count in place. Existing grids read the count on their next
// update, not now.
int32_t WGM_SetVideoCount(const OCX_BASECONFIG* config) {
    if (!config || config->nVideoMax < 1 || config->nVideoMax > kMostWindows) {
        return static_cast<int32_t>(WGM_E_BADPARAM);
    }
    std::lock_guard<std::mutex> lock(M().lock);
    M().maxWindows = config->nVideoMax;
    return 0;
}

// Kept for WGM_ControlByCmd, which hands the value read at call time to the grid.
int32_t WGM_set_sound_state(uint32_t soundState) {
    std::lock_guard<std::mutex> lock(M().lock);
    M().soundState = soundState;
    return 0;
}

// Returns -1 when the parent is no window, and a positive handle otherwise.
int32_t WGM_Create(void* videoParent, int32_t groupId, CCallbackInterface* group) {
    const platform::HWND parent = static_cast<platform::HWND>(videoParent);
    if (!platform::IsWindow(parent)) {
        return -1;
    }
    int maxWindows = 0;
    {
        std::lock_guard<std::mutex> lock(M().lock);
        maxWindows = M().maxWindows;
    }
    // Falls back to one window when the default layout needs more than the configured count, e.g.
    // a count of 2 cannot hold a four-window layout.
    const int32_t layout = CGridLayout::WindowCount(kDefaultLayout) <= maxWindows ? kDefaultLayout : 1;
    auto grid = std::make_shared<CWindowGrid>(parent, groupId, group, layout);
    // Started before the handle is published, so no other call can reach a grid that has not
    // started; the calling thread becomes the windows' owner.
    grid->Start();
    std::lock_guard<std::mutex> lock(M().lock);
    const int32_t handle = M().next++;
    M().grids.emplace(handle, std::move(grid));
    return handle;
}

int32_t WGM_UpdateWindow(int32_t handle, const char* text) {
    auto grid = Find(handle);
    if (!grid) {
        return static_cast<int32_t>(WGM_E_BADHANDLE);
    }
    int maxWindows = 0;
    {
        std::lock_guard<std::mutex> lock(M().lock);
        maxWindows = M().maxWindows;
    }
    // The count is read once and passed in, so a concurrent WGM_SetVideoCount affects only later
    // updates.
    return static_cast<int32_t>(grid->Update(text, maxWindows));
}

int32_t WGM_GetAWindow(int32_t handle, const videosdk_cmd_info* cmd, WGM_WindowRequest* request) {
    auto grid = Find(handle);
    if (!grid) {
        return static_cast<int32_t>(WGM_E_BADHANDLE);
    }
    // Checked after the handle, so an unknown handle reports WGM_E_BADHANDLE even when the request
    // is also bad.
    if (!request || !request->pHandles || request->nCount < 1 || request->nCount > kMostPerRequest) {
        return static_cast<int32_t>(WGM_E_BADPARAM);
    }
    return static_cast<int32_t>(grid->TakeWindows(cmd, request->pHandles, request->nCount));
}

int32_t WGM_FreeAWindow(int32_t handle, int32_t window) {
    auto grid = Find(handle);
    if (!grid) {
        return static_cast<int32_t>(WGM_E_BADHANDLE);
    }
    return static_cast<int32_t>(grid->FreeWindow(window));
}

int32_t WGM_ControlByCmd(int32_t handle, int32_t window, int32_t mode, int32_t on) {
    auto grid = Find(handle);
    if (!grid) {
        return static_cast<int32_t>(WGM_E_BADHANDLE);
    }
    uint32_t soundState = 0;
    {
        std::lock_guard<std::mutex> lock(M().lock);
        soundState = M().soundState;
    }
    // The sound state is read under the table lock and passed in; the grid never reads the table
    // itself.
    return static_cast<int32_t>(grid->SetMark(window, mode, on, soundState));
}

// A second delete of the same handle finds nothing and returns WGM_E_BADHANDLE.
int32_t WGM_Delete(int32_t handle) {
    std::shared_ptr<CWindowGrid> grid;
    {
        std::lock_guard<std::mutex> lock(M().lock);
        auto it = M().grids.find(handle);
        if (it == M().grids.end()) {
            return static_cast<int32_t>(WGM_E_BADHANDLE);
        }
        grid = std::move(it->second);
        // Erased before Shutdown, so from here on every Find for this handle fails.
        M().grids.erase(it);
    }
    // The windows go now, on the caller's thread, whoever still holds the grid.
    grid->Shutdown();
    return 0;
}

// Copies at most capacity handles and none when windows is null; returns the layout code, or -1
// for an unknown handle.
int32_t WGM_GetLayout(int32_t handle, int32_t* windows, int32_t capacity) {
    auto grid = Find(handle);
    if (!grid) {
        return -1;
    }
    const std::vector<int32_t> all = grid->Windows();
    for (int32_t i = 0; windows && i < capacity && i < static_cast<int32_t>(all.size()); ++i) {
        windows[i] = all[static_cast<size_t>(i)];
    }
    return grid->Layout();
}

// Returns 0 for an unknown handle.
int32_t WGM_GetSelected(int32_t handle) {
    auto grid = Find(handle);
    return grid ? grid->Selected() : 0;
}

}  // extern "C"
