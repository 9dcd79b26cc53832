// The exported window-manager functions: a table of grids keyed by handle.
#include "wndgrid.h"

#include <map>
#include <memory>
#include <mutex>

#include "WindowGrid.h"
#include "platform/Window.h"

namespace {

struct Managers {
    std::mutex lock;
    std::map<int32_t, std::shared_ptr<CWindowGrid>> grids;
    int32_t next = 1;
    int32_t videoMax = 16;
    uint32_t soundState = 0x80FF0000u;
};

Managers& M() {
    static Managers m;
    return m;
}

std::shared_ptr<CWindowGrid> Find(int32_t handle) {
    std::lock_guard<std::mutex> lock(M().lock);
    auto it = M().grids.find(handle);
    return it == M().grids.end() ? nullptr : it->second;
}

// The layout a new group shows until the host chooses one.
constexpr int32_t kDefaultLayout = 4;

}  // namespace

extern "C" {

int32_t WGM_SetVideoCount(const OCX_BASECONFIG* config) {
    if (!config) {
        return static_cast<int32_t>(WGM_E_BADPARAM);
    }
    std::lock_guard<std::mutex> lock(M().lock);
    M().videoMax = config->nVideoMax;
    return 0;
}

int32_t WGM_set_sound_state(uint32_t soundState) {
    std::lock_guard<std::mutex> lock(M().lock);
    M().soundState = soundState;
    return 0;
}

int32_t WGM_Create(void* videoParent, int32_t groupId, CCallbackInterface* group) {
    const platform::HWND parent = static_cast<platform::HWND>(videoParent);
    if (!platform::IsWindow(parent)) {
        return -1;
    }
    auto grid = std::make_shared<CWindowGrid>(parent, groupId, group, kDefaultLayout);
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
    if (!text) {
        grid->Relayout();
        return 0;
    }
    return static_cast<int32_t>(grid->ApplySettings(text));
}

int32_t WGM_GetAWindow(int32_t handle, const videosdk_cmd_info* cmd, WGM_WindowRequest* request) {
    auto grid = Find(handle);
    if (!grid) {
        return static_cast<int32_t>(WGM_E_BADHANDLE);
    }
    if (!request || !request->pHandles || request->nCount < 1 || request->nCount > 16) {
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
    return static_cast<int32_t>(grid->SetMark(window, mode, on));
}

int32_t WGM_Delete(int32_t handle) {
    std::shared_ptr<CWindowGrid> grid;
    {
        std::lock_guard<std::mutex> lock(M().lock);
        auto it = M().grids.find(handle);
        if (it == M().grids.end()) {
            return static_cast<int32_t>(WGM_E_BADHANDLE);
        }
        grid = std::move(it->second);
        M().grids.erase(it);
    }
    return 0;
}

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

}  // extern "C"
