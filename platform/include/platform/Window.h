// A small window system: a tree of windows with screen rectangles, one message
// queue per thread, posted and synchronously sent messages, and window timers.
//
// Rules kept from the system the SDK was written for:
// - a window belongs to the thread that created it; its procedure runs only there;
// - SendMessage from the owner thread calls the procedure directly; from another
//   thread it waits until the owner has handled it, and the owner handles sent
//   messages whenever it pumps (GetMessage, PeekMessage, WaitMessage) or is itself
//   waiting in a SendMessage;
// - posted messages queue in order; WM_QUIT ends GetMessage; timers produce
//   WM_TIMER when the queue is otherwise empty and a timer is due.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/Types.h"

namespace platform {

// Window procedure: handles one message and returns its result.
using WndProc = std::function<intptr_t(HWND, uint32_t message, uintptr_t wParam, intptr_t lParam)>;

struct WindowDesc {
    std::string title;
    HWND parent = nullptr;  // null: top-level window on the desktop
    Rect rect;              // in the parent's client coordinates (screen coordinates for top-level)
    bool visible = true;
    WndProc proc;           // may be empty: messages then return 0
    uint32_t style = 0;     // free for callers (dialog template numbers, flags)
};

// ---- threads
// The calling thread's id; allocated on first use.
ThreadId GetCurrentThreadId();
// Makes sure the calling thread has a message queue (PostThreadMessage to a live
// thread creates one too, so a quit posted early is never lost).
void EnsureMessageQueue();
bool IsThreadAlive(ThreadId id);

// ---- windows
HWND CreateWindow(const WindowDesc& desc);  // null when the parent is not a window
bool DestroyWindow(HWND hwnd);              // children first; each gets WM_DESTROY
bool IsWindow(HWND hwnd);
ThreadId GetWindowThreadId(HWND hwnd);      // 0 for a non-window

bool ShowWindow(HWND hwnd, bool show);      // false for a non-window; sends nothing
bool IsWindowVisible(HWND hwnd);            // itself and every ancestor shown
bool MoveWindow(HWND hwnd, const Rect& rectInParent);  // sends WM_SIZE when the size changed
bool SetWindowText(HWND hwnd, const std::string& title);
std::string GetWindowText(HWND hwnd);

HWND GetParent(HWND hwnd);
std::vector<HWND> GetChildren(HWND hwnd);   // in creation order
Rect GetClientRect(HWND hwnd);              // {0, 0, width, height}
Rect GetWindowRect(HWND hwnd);              // screen coordinates
Rect GetRectInParent(HWND hwnd);
// The part of the window that can be drawn: its screen rectangle clipped by every
// ancestor and by the desktop; empty when it or an ancestor is hidden.
Rect GetVisibleScreenRect(HWND hwnd);
HWND FindWindow(const std::string& title);  // a top-level window with exactly that title
HWND WindowFromPoint(Point screen);         // deepest visible window at that point

// Per-window user data (the GWLP_USERDATA stand-in).
bool SetWindowData(HWND hwnd, intptr_t value);
intptr_t GetWindowData(HWND hwnd);

// ---- messages
// A null hwnd posts a thread message to the caller.
bool PostMessage(HWND hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam);
bool PostThreadMessage(ThreadId thread, uint32_t message, uintptr_t wParam, intptr_t lParam);
void PostQuitMessage(int exitCode);
// Returns the procedure's result; 0 when the window does not exist, is destroyed
// while the call waits, or its owner thread has ended.
intptr_t SendMessage(HWND hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam);
// As SendMessage, giving up after timeoutMs; *result gets the procedure's result.
bool SendMessageTimeout(HWND hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam,
                        uint32_t timeoutMs, intptr_t* result);

// Blocks until a message arrives; false for WM_QUIT (msg->wParam holds the exit code).
bool GetMessage(MSG* msg);
// Handles pending sent messages, then returns the first queued message, if any.
bool PeekMessage(MSG* msg, bool remove);
// Waits up to timeoutMs (UINT32_MAX: forever) for a queued message, handling sent
// messages meanwhile; true when one is waiting.
bool WaitMessage(uint32_t timeoutMs);
intptr_t DispatchMessage(const MSG* msg);

// ---- timers (WM_TIMER with wParam = id, to the window's owner thread)
bool SetTimer(HWND hwnd, uintptr_t id, uint32_t elapseMs);
bool KillTimer(HWND hwnd, uintptr_t id);

// Ends every window and queue; for tests that need a clean window system.
void ResetWindowSystemForTests();

}  // namespace platform
