/*
 * Emulates a Windows-style window and message system within one process. All windows, thread
 * queues and timers live in one never-freed System guarded by a single mutex, and window
 * procedures run only while that mutex is released. A thread gets a queue the first time it asks
 * for its id, and loses that queue and its windows when its thread-local record is destroyed.
 * GetMessage and PeekMessage take posted messages first, then a pending quit, then due timers.
 * Sent messages wait in the owner thread's sent queue and run whenever that thread waits or pumps,
 * while the sender waits until they finish or its timeout passes.
 */
#include "platform/Window.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/Clock.h"
#include "platform/Surface.h"
#include "WindowInternal.h"

namespace platform {
namespace {

using SteadyClock = std::chrono::steady_clock;
// Passed as a timeout, this value means waiting without limit.
constexpr uint32_t kInfinite = UINT32_MAX;
constexpr uint32_t kMinTimerMs = 10;  // the shortest period Windows grants

// A message sent from another thread, waiting for the owner thread to handle it.
struct SentItem {
    HWND hwnd = nullptr;
    uint32_t message = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
    // The sender's wake is notified once done turns true. result and handled mean something only
    // after that.
    ThreadId sender = 0;
    intptr_t result = 0;
    bool done = false;
    bool handled = false;  // a procedure ran (false: window or owner went away)
};

// There is one state per registered thread, held by shared_ptr so threadExited can still finish
// its sent items after dropping it from the map. posted is first in, first out. quit is a single
// flag, so repeated PostQuitMessage calls give one WM_QUIT carrying the last code.
struct ThreadState {
    ThreadId id = 0;
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<SentItem>> sent;
    bool quit = false;
    int quitCode = 0;
    std::condition_variable wake;  // anything for this thread: posts, sends, replies, timers
};

// parent 0 means top level. children keep creation order, which WindowFromPoint treats as stacking
// order with the last one on top. destroying stops new children, new timers and title lookups
// while teardown runs.
struct Window {
    uint64_t id = 0;
    uint64_t parent = 0;
    std::vector<uint64_t> children;
    Rect rect;  // in the parent's client coordinates
    bool visible = true;
    bool destroying = false;
    std::string title;
    // Shared, so a caller that copied it under the lock can still call it after the window has
    // been removed.
    std::shared_ptr<const WndProc> proc;
    uint32_t style = 0;
    ThreadId owner = 0;
    intptr_t userData = 0;
};

// due is when WM_TIMER next becomes available. Each time the timer is taken, due moves one period
// past that moment.
struct Timer {
    ThreadId owner = 0;
    uint32_t period = 0;
    SteadyClock::time_point due;
};

// Everything lives under one mutex; procedures are always called without it.
struct System {
    std::mutex mutex;
    std::unordered_map<ThreadId, std::shared_ptr<ThreadState>> threads;
    std::unordered_map<uint64_t, Window> windows;
    std::vector<uint64_t> topLevel;  // creation order; later ones lie on top
    // Keyed by window id and timer id, so setting the same pair again replaces the timer.
    std::map<std::pair<uint64_t, uintptr_t>, Timer> timers;
    // Ids are never reused, so a stale HWND can never name a newer window. 0 is kept for "no
    // parent".
    uint64_t nextWindowId = 1;
};

// Never destroyed: thread exit handlers may run during process exit.
System& sys() {
    static System* s = new System;
    return *s;
}

// 0 marks a thread that has not registered yet, so numbering starts at 1.
std::atomic<ThreadId> nextThreadId{1};

void threadExited(ThreadId id);

// Destroyed when its thread exits. For a registered thread it tears down that thread's queue and
// windows.
struct ThreadRecord {
    ThreadId id = 0;
    ~ThreadRecord() {
        if (id != 0) threadExited(id);
    }
};
thread_local ThreadRecord tlsThread;

// An HWND is the window id cast to a pointer; nullptr maps to id 0, which no window has.
HWND toHandle(uint64_t id) { return reinterpret_cast<HWND>(uintptr_t(id)); }
uint64_t toId(HWND hwnd) { return uint64_t(reinterpret_cast<uintptr_t>(hwnd)); }

Rect normalized(const Rect& r) {
    // Nothing is flipped: a right or bottom edge before left or top collapses to zero size. For
    // example, {10,10,5,20} becomes {10,10,10,20}.
    return Rect{r.left, r.top, std::max(r.left, r.right), std::max(r.top, r.bottom)};
}

Window* findLocked(uint64_t id) {
    auto it = sys().windows.find(id);
    return it == sys().windows.end() ? nullptr : &it->second;
}
Window* findLocked(HWND hwnd) { return hwnd == nullptr ? nullptr : findLocked(toId(hwnd)); }

ThreadState* threadLocked(ThreadId id) {
    auto it = sys().threads.find(id);
    return it == sys().threads.end() ? nullptr : it->second.get();
}

// Reads from one window under the lock; the fallback when hwnd names no window.
template <typename T, typename Read>
T readWindow(HWND hwnd, T fallback, Read read) {
    std::lock_guard<std::mutex> lock(sys().mutex);
    const Window* w = findLocked(hwnd);
    return w != nullptr ? read(*w) : fallback;
}

// Changes one window under the lock; false when hwnd names no window.
template <typename Change>
bool changeWindow(HWND hwnd, Change change) {
    std::lock_guard<std::mutex> lock(sys().mutex);
    Window* w = findLocked(hwnd);
    if (w == nullptr) return false;
    change(*w);
    return true;
}

// A window with no procedure, or an empty one, answers 0.
intptr_t callProc(const std::shared_ptr<const WndProc>& proc, HWND hwnd, uint32_t message,
                  uintptr_t wParam, intptr_t lParam) {
    return (proc && *proc) ? (*proc)(hwnd, message, wParam, lParam) : 0;
}

// Finishes a sent message and wakes its sender.
void completeLocked(SentItem& item, intptr_t result, bool handled) {
    item.result = result;
    item.handled = handled;
    item.done = true;
    // Only the sender's condition variable is notified. If the sender has exited, nobody is woken.
    if (ThreadState* sender = threadLocked(item.sender)) sender->wake.notify_all();
}

Rect screenRectLocked(const Window& w) {
    Rect r = w.rect;
    // Adds each ancestor's offset. For example, a child at (5,5) inside a parent at (100,50) is at
    // (105,55) on screen.
    for (const Window* p = findLocked(w.parent); p != nullptr; p = findLocked(p->parent)) {
        r = r.offset(p->rect.left, p->rect.top);
    }
    return r;
}

// Removes one window whose children are already gone: its timers, its queued
// messages, and the senders still waiting on it (they get 0).
void removeWindowLocked(uint64_t id) {
    Window* w = findLocked(id);
    if (w == nullptr) return;
    if (Window* parent = findLocked(w->parent)) {
        auto& c = parent->children;
        c.erase(std::remove(c.begin(), c.end(), id), c.end());
    } else {
        auto& t = sys().topLevel;
        t.erase(std::remove(t.begin(), t.end(), id), t.end());
    }
    for (auto it = sys().timers.begin(); it != sys().timers.end();) {
        it = it->first.first == id ? sys().timers.erase(it) : std::next(it);
    }
    const HWND hwnd = toHandle(id);
    // Only the owner's queues can hold messages for this window.
    if (ThreadState* owner = threadLocked(w->owner)) {
        auto& posted = owner->posted;
        posted.erase(std::remove_if(posted.begin(), posted.end(),
                                    [hwnd](const MSG& m) { return m.hwnd == hwnd; }),
                     posted.end());
        auto& sent = owner->sent;
        for (auto it = sent.begin(); it != sent.end();) {
            if ((*it)->hwnd == hwnd) {
                // Senders still waiting are released with result 0 and handled false, so their
                // send reports failure.
                completeLocked(**it, 0, false);
                it = sent.erase(it);
            } else {
                ++it;
            }
        }
    }
    sys().windows.erase(id);
}

void removeSubtreeLocked(uint64_t id) {
    Window* w = findLocked(id);
    if (w == nullptr) return;
    // Copied because each removal erases that child from w->children while this loop runs.
    const std::vector<uint64_t> children = w->children;
    for (uint64_t c : children) removeSubtreeLocked(c);
    removeWindowLocked(id);
}

// A thread that ends takes its queue and its windows with it; nobody is left to
// run their procedures, so they go without WM_DESTROY. Senders waiting on it get 0.
void threadExited(ThreadId id) {
    System& s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.threads.find(id);
    if (it == s.threads.end()) return;
    // This copy keeps the state alive while its waiting senders are completed.
    const std::shared_ptr<ThreadState> state = it->second;
    s.threads.erase(it);
    for (auto& item : state->sent) completeLocked(*item, 0, false);
    state->sent.clear();
    state->posted.clear();
    std::vector<uint64_t> owned;
    for (const auto& [wid, w] : s.windows) {
        if (w.owner == id) owned.push_back(wid);
    }
    // The list also holds child windows, which go with their parent's subtree. removeSubtreeLocked
    // simply returns for ids that are already gone.
    for (uint64_t wid : owned) removeSubtreeLocked(wid);
}

ThreadState& currentStateLocked(ThreadId me) {
    // The calling thread registered itself in GetCurrentThreadId and stays
    // registered until its exit handler runs.
    return *sys().threads.at(me);
}

// Handles the oldest message sent to this thread; called with the lock held,
// releases it around the procedure.
void handleOneSentLocked(std::unique_lock<std::mutex>& lock, ThreadState& state) {
    // Popped before the procedure runs, so a nested wait on this thread cannot run the same item
    // again.
    std::shared_ptr<SentItem> item = state.sent.front();
    state.sent.pop_front();
    Window* w = findLocked(item->hwnd);
    if (w == nullptr) {
        completeLocked(*item, 0, false);
        return;
    }
    // Copied while locked, because the window may be removed while the procedure runs unlocked.
    const std::shared_ptr<const WndProc> proc = w->proc;
    lock.unlock();
    intptr_t result = 0;
    try {
        result = callProc(proc, item->hwnd, item->message, item->wParam, item->lParam);
    } catch (...) {
        lock.lock();
        completeLocked(*item, 0, false);  // never leave the sender hanging
        // The exception still reaches this thread's caller, but only after the sender has been
        // released with 0.
        throw;
    }
    lock.lock();
    completeLocked(*item, result, true);
}

std::optional<SteadyClock::time_point> nextTimerDueLocked(ThreadId me) {
    std::optional<SteadyClock::time_point> next;
    for (const auto& [key, t] : sys().timers) {
        // The earliest due time among this thread's timers, or nothing if it has none.
        if (t.owner == me && (!next || t.due < *next)) next = t.due;
    }
    return next;
}

// The next message in Windows order: posted, then quit, then a due timer.
bool takeMessageLocked(ThreadState& state, MSG* msg, bool remove) {
    if (!state.posted.empty()) {
        if (msg != nullptr) *msg = state.posted.front();
        if (remove) state.posted.pop_front();
        return true;
    }
    if (state.quit) {
        // WM_QUIT has no window, and wParam carries the exit code. Peeking without remove leaves
        // the flag set.
        if (msg != nullptr) *msg = MSG{nullptr, WM_QUIT, uintptr_t(intptr_t(state.quitCode)), 0, GetTickCount()};
        if (remove) state.quit = false;
        return true;
    }
    const auto now = SteadyClock::now();
    Timer* due = nullptr;
    std::pair<uint64_t, uintptr_t> dueKey;
    for (auto& [key, t] : sys().timers) {
        // Picks the most overdue of this thread's due timers. For example, one due 30 ms ago wins
        // over one due 5 ms ago.
        if (t.owner == state.id && t.due <= now && (due == nullptr || t.due < due->due)) {
            due = &t;
            dueKey = key;
        }
    }
    if (due == nullptr) return false;
    // A peek without remove leaves due unchanged, so the same WM_TIMER is seen again.
    if (msg != nullptr) *msg = MSG{toHandle(dueKey.first), WM_TIMER, dueKey.second, 0, GetTickCount()};
    // Rescheduled from now rather than from the old due time, so several missed periods produce
    // one WM_TIMER.
    if (remove) due->due = now + std::chrono::milliseconds(due->period);
    return true;
}

bool sendImpl(HWND hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam, uint32_t timeoutMs,
              intptr_t* result) {
    if (result != nullptr) *result = 0;
    const ThreadId me = GetCurrentThreadId();
    System& s = sys();
    std::unique_lock<std::mutex> lock(s.mutex);
    Window* w = findLocked(hwnd);
    if (w == nullptr) return false;
    // Sending to a window the caller owns is a direct call and is never queued.
    if (w->owner == me) {
        const auto proc = w->proc;
        lock.unlock();
        const intptr_t r = callProc(proc, hwnd, message, wParam, lParam);
        if (result != nullptr) *result = r;
        return true;
    }
    const ThreadId ownerId = w->owner;
    ThreadState* owner = threadLocked(ownerId);
    // An owner thread that has exited cannot run the procedure.
    if (owner == nullptr) return false;
    ThreadState& mine = currentStateLocked(me);
    auto item = std::make_shared<SentItem>();
    item->hwnd = hwnd;
    item->message = message;
    item->wParam = wParam;
    item->lParam = lParam;
    item->sender = me;
    owner->sent.push_back(item);
    owner->wake.notify_all();

    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    while (!item->done) {
        // Messages sent to us while we wait are handled here, so two threads
        // sending to each other do not deadlock.
        if (!mine.sent.empty()) {
            handleOneSentLocked(lock, mine);
            continue;
        }
        if (timeoutMs == kInfinite) {
            mine.wake.wait(lock);
        } else if (mine.wake.wait_until(lock, deadline) == std::cv_status::timeout && !item->done) {
            if (ThreadState* o = threadLocked(ownerId)) {
                auto& q = o->sent;
                q.erase(std::remove(q.begin(), q.end(), item), q.end());
            }
            return false;
        }
    }
    if (result != nullptr) *result = item->result;
    // False when the window or its owner went away before any procedure ran.
    return item->handled;
}

}  // namespace

// ---- threads

ThreadId GetCurrentThreadId() {
    // The first call on a thread registers it. tlsThread is thread_local, so each thread gets its
    // own id and its own exit handler.
    if (tlsThread.id == 0) {
        const ThreadId id = nextThreadId.fetch_add(1);
        auto state = std::make_shared<ThreadState>();
        state->id = id;
        std::lock_guard<std::mutex> lock(sys().mutex);
        sys().threads.emplace(id, std::move(state));
        tlsThread.id = id;
    }
    return tlsThread.id;
}

// Registration is what creates the queue, so asking for the id is enough.
void EnsureMessageQueue() { GetCurrentThreadId(); }

bool IsThreadAlive(ThreadId id) {
    std::lock_guard<std::mutex> lock(sys().mutex);
    return threadLocked(id) != nullptr;
}

// ---- windows

HWND CreateWindow(const WindowDesc& desc) {
    // Called before taking the lock, because registration locks the same mutex, which is not
    // recursive.
    const ThreadId me = GetCurrentThreadId();
    System& s = sys();
    HWND hwnd = nullptr;
    std::shared_ptr<const WndProc> proc;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        Window* parent = nullptr;
        if (desc.parent != nullptr) {
            parent = findLocked(desc.parent);
            // No new children under an unknown window or one being destroyed.
            if (parent == nullptr || parent->destroying) return nullptr;
        }
        Window w;
        w.id = s.nextWindowId++;
        w.parent = parent != nullptr ? parent->id : 0;
        w.rect = normalized(desc.rect);
        w.visible = desc.visible;
        w.title = desc.title;
        // An empty WndProc is stored as null, and callProc answers 0 for it.
        w.proc = desc.proc ? std::make_shared<const WndProc>(desc.proc) : nullptr;
        w.style = desc.style;
        w.owner = me;
        if (parent != nullptr) {
            parent->children.push_back(w.id);
        } else {
            s.topLevel.push_back(w.id);
        }
        hwnd = toHandle(w.id);
        proc = w.proc;
        s.windows.emplace(w.id, std::move(w));
    }
    // lParam carries the description, as CREATESTRUCT does; -1 refuses creation.
    if (callProc(proc, hwnd, WM_CREATE, 0, reinterpret_cast<intptr_t>(&desc)) == -1) {
        // The window was already visible to other threads. Tearing it down sends WM_DESTROY to its
        // own procedure too.
        DestroyWindow(hwnd);
        return nullptr;
    }
    return hwnd;
}

namespace {

void destroyTree(uint64_t id) {
    System& s = sys();
    std::vector<uint64_t> children;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        Window* w = findLocked(id);
        // destroying makes a second or nested DestroyWindow on the same window stop here, so
        // WM_DESTROY is sent once.
        if (w == nullptr || w->destroying) return;
        w->destroying = true;  // no new children from here on
        children = w->children;
    }
    // Children are handled first, so each child gets WM_DESTROY before its parent.
    for (uint64_t c : children) destroyTree(c);
    // On the owner thread: directly; from another thread: sent, so it runs there.
    sendImpl(toHandle(id), WM_DESTROY, 0, 0, kInfinite, nullptr);
    std::lock_guard<std::mutex> lock(s.mutex);
    // Also removes any child skipped above because another call was already destroying it.
    removeSubtreeLocked(id);
}

}  // namespace

bool DestroyWindow(HWND hwnd) {
    {
        std::lock_guard<std::mutex> lock(sys().mutex);
        Window* w = findLocked(hwnd);
        // False for an unknown handle or one already being destroyed.
        if (w == nullptr || w->destroying) return false;
    }
    destroyTree(toId(hwnd));
    return true;
}

bool IsWindow(HWND hwnd) {
    std::lock_guard<std::mutex> lock(sys().mutex);
    return findLocked(hwnd) != nullptr;
}

ThreadId GetWindowThreadId(HWND hwnd) {
    return readWindow<ThreadId>(hwnd, 0, [](const Window& w) { return w.owner; });
}

bool ShowWindow(HWND hwnd, bool show) {
    return changeWindow(hwnd, [show](Window& w) { w.visible = show; });
}

bool IsWindowVisible(HWND hwnd) {
    return readWindow(hwnd, false, [](const Window& w) {
        // Hidden if this window or any of its ancestors is hidden.
        for (const Window* p = &w; p != nullptr; p = findLocked(p->parent)) {
            if (!p->visible) return false;
        }
        return true;
    });
}

bool MoveWindow(HWND hwnd, const Rect& rectInParent) {
    const Rect r = normalized(rectInParent);
    bool resized = false;
    const bool found = changeWindow(hwnd, [&](Window& w) {
        // Only a change of size sends WM_SIZE, and it is sent after the lock is released; a pure
        // move sends nothing.
        resized = w.rect.width() != r.width() || w.rect.height() != r.height();
        w.rect = r;
    });
    if (!found) return false;
    if (resized) sendImpl(hwnd, WM_SIZE, 0, MAKELONG(r.width(), r.height()), kInfinite, nullptr);
    return true;
}

bool SetWindowText(HWND hwnd, const std::string& title) {
    return changeWindow(hwnd, [&title](Window& w) { w.title = title; });
}

std::string GetWindowText(HWND hwnd) {
    return readWindow<std::string>(hwnd, {}, [](const Window& w) { return w.title; });
}

HWND GetParent(HWND hwnd) {
    return readWindow<HWND>(hwnd, nullptr, [](const Window& w) {
        return w.parent != 0 ? toHandle(w.parent) : nullptr;
    });
}

std::vector<HWND> GetChildren(HWND hwnd) {
    return readWindow<std::vector<HWND>>(hwnd, {}, [](const Window& w) {
        std::vector<HWND> out;
        for (uint64_t c : w.children) out.push_back(toHandle(c));
        return out;
    });
}

Rect GetClientRect(HWND hwnd) {
    return readWindow<Rect>(hwnd, {}, [](const Window& w) {
        // The client area starts at the origin and has the window's size.
        return Rect{0, 0, w.rect.width(), w.rect.height()};
    });
}

Rect GetWindowRect(HWND hwnd) {
    return readWindow<Rect>(hwnd, {}, [](const Window& w) { return screenRectLocked(w); });
}

Rect GetRectInParent(HWND hwnd) {
    return readWindow<Rect>(hwnd, {}, [](const Window& w) { return w.rect; });
}

namespace {

Rect visibleRectLocked(const Window& w, const Rect& screen) {
    if (!w.visible) return Rect{};
    Rect r = screenRectLocked(w);
    for (const Window* p = findLocked(w.parent); p != nullptr; p = findLocked(p->parent)) {
        if (!p->visible) return Rect{};
        // Each ancestor's screen rect trims the visible area, and any hidden ancestor makes it
        // empty.
        r = r.intersect(screenRectLocked(*p));
    }
    return r.intersect(screen);
}

Rect desktopRect() {
    // The desktop keeps its size in atomics and is read here without its lock,
    // so the lock order stays: desktop, then windows.
    const Desktop& desktop = Desktop::instance();
    return Rect{0, 0, desktop.width(), desktop.height()};
}

}  // namespace

Rect GetVisibleScreenRect(HWND hwnd) {
    const Rect screen = desktopRect();
    return readWindow<Rect>(hwnd, {}, [&screen](const Window& w) {
        return visibleRectLocked(w, screen);
    });
}

bool WindowScreenGeometry(HWND hwnd, Rect* screen, Rect* visible) {
    const Rect desktop = desktopRect();
    *screen = Rect{};
    *visible = Rect{};
    return readWindow(hwnd, false, [&](const Window& w) {
        *screen = screenRectLocked(w);
        *visible = visibleRectLocked(w, desktop);
        return true;
    });
}

HWND FindWindow(const std::string& title) {
    std::lock_guard<std::mutex> lock(sys().mutex);
    const auto& top = sys().topLevel;
    for (auto it = top.rbegin(); it != top.rend(); ++it) {  // topmost first
        const Window* w = findLocked(*it);
        // Only top-level windows are searched, and titles must match exactly.
        if (w != nullptr && !w->destroying && w->title == title) return toHandle(*it);
    }
    return nullptr;
}

HWND WindowFromPoint(Point screen) {
    // Points outside the desktop hit no window.
    if (!desktopRect().contains(screen.x, screen.y)) return nullptr;
    std::lock_guard<std::mutex> lock(sys().mutex);
    const std::vector<uint64_t>* candidates = &sys().topLevel;
    int x = screen.x, y = screen.y;  // in the coordinates of the candidates' parent
    uint64_t found = 0;
    // Starts at top level. At each level, the last-created visible window containing the point
    // wins, and its children are tried next in its own coordinates. For example, (110,60) over a
    // window at (100,50) becomes (10,10) for its children.
    for (bool descended = true; descended;) {
        descended = false;
        for (auto it = candidates->rbegin(); it != candidates->rend(); ++it) {
            const Window* w = findLocked(*it);
            if (w == nullptr || !w->visible || !w->rect.contains(x, y)) continue;
            found = w->id;
            x -= w->rect.left;
            y -= w->rect.top;
            candidates = &w->children;
            descended = true;
            break;
        }
    }
    return found != 0 ? toHandle(found) : nullptr;
}

bool SetWindowData(HWND hwnd, intptr_t value) {
    return changeWindow(hwnd, [value](Window& w) { w.userData = value; });
}

intptr_t GetWindowData(HWND hwnd) {
    return readWindow<intptr_t>(hwnd, 0, [](const Window& w) { return w.userData; });
}

// ---- messages

bool PostThreadMessage(ThreadId thread, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    std::lock_guard<std::mutex> lock(sys().mutex);
    ThreadState* state = threadLocked(thread);
    if (state == nullptr) return false;
    // Thread messages carry no window, so DispatchMessage ignores them.
    state->posted.push_back(MSG{nullptr, message, wParam, lParam, GetTickCount()});
    state->wake.notify_all();
    return true;
}

bool PostMessage(HWND hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    // A null window posts to the calling thread itself.
    if (hwnd == nullptr) return PostThreadMessage(GetCurrentThreadId(), message, wParam, lParam);
    std::lock_guard<std::mutex> lock(sys().mutex);
    const Window* w = findLocked(hwnd);
    if (w == nullptr) return false;
    ThreadState* state = threadLocked(w->owner);
    if (state == nullptr) return false;
    state->posted.push_back(MSG{hwnd, message, wParam, lParam, GetTickCount()});
    state->wake.notify_all();
    return true;
}

void PostQuitMessage(int exitCode) {
    const ThreadId me = GetCurrentThreadId();
    std::lock_guard<std::mutex> lock(sys().mutex);
    ThreadState& state = currentStateLocked(me);
    state.quit = true;
    state.quitCode = exitCode;
    state.wake.notify_all();
}

intptr_t SendMessage(HWND hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    intptr_t result = 0;
    sendImpl(hwnd, message, wParam, lParam, kInfinite, &result);
    return result;
}

bool SendMessageTimeout(HWND hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam,
                        uint32_t timeoutMs, intptr_t* result) {
    // UINT32_MAX means "no limit" everywhere else; keep a finite wait finite.
    if (timeoutMs == kInfinite) --timeoutMs;
    return sendImpl(hwnd, message, wParam, lParam, timeoutMs, result);
}

namespace {

// Waits on the calling thread's queue, handling sent messages as they come,
// until a message is there (taken when remove is set) or the deadline passes
// (false). No deadline: waits as long as it takes.
bool waitForMessageLocked(std::unique_lock<std::mutex>& lock, ThreadState& state, MSG* msg,
                          bool remove, std::optional<SteadyClock::time_point> deadline) {
    for (;;) {
        if (!state.sent.empty()) {
            handleOneSentLocked(lock, state);
            continue;
        }
        if (takeMessageLocked(state, msg, remove)) return true;
        // Sleeps until the deadline or this thread's next timer, whichever comes first. notify_all
        // on wake ends the sleep early for posts, sends, replies and new timers.
        auto wakeAt = deadline.value_or(SteadyClock::time_point::max());
        if (const auto due = nextTimerDueLocked(state.id)) wakeAt = std::min(wakeAt, *due);
        // Checked after the queue, so a zero timeout still reports a message that is already
        // waiting.
        if (deadline && SteadyClock::now() >= *deadline) return false;
        if (wakeAt == SteadyClock::time_point::max()) {
            state.wake.wait(lock);
        } else {
            state.wake.wait_until(lock, wakeAt);
        }
    }
}

}  // namespace

bool GetMessage(MSG* msg) {
    MSG local;
    // The caller may pass null; a local then receives the message.
    if (msg == nullptr) msg = &local;
    const ThreadId me = GetCurrentThreadId();
    std::unique_lock<std::mutex> lock(sys().mutex);
    waitForMessageLocked(lock, currentStateLocked(me), msg, true, std::nullopt);
    return msg->message != WM_QUIT;
}

bool PeekMessage(MSG* msg, bool remove) {
    const ThreadId me = GetCurrentThreadId();
    std::unique_lock<std::mutex> lock(sys().mutex);
    ThreadState& state = currentStateLocked(me);
    while (!state.sent.empty()) handleOneSentLocked(lock, state);
    return takeMessageLocked(state, msg, remove);
}

bool WaitMessage(uint32_t timeoutMs) {
    const ThreadId me = GetCurrentThreadId();
    std::optional<SteadyClock::time_point> deadline;
    if (timeoutMs != kInfinite) deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(sys().mutex);
    // Nothing is removed and msg is null, so this only reports whether a message is available.
    return waitForMessageLocked(lock, currentStateLocked(me), nullptr, false, deadline);
}

intptr_t DispatchMessage(const MSG* msg) {
    // Thread messages and null pointers dispatch nothing and return 0.
    if (msg == nullptr || msg->hwnd == nullptr) return 0;
    const ThreadId me = GetCurrentThreadId();
    std::shared_ptr<const WndProc> proc;
    {
        std::lock_guard<std::mutex> lock(sys().mutex);
        const Window* w = findLocked(msg->hwnd);
        // A procedure runs only on its own thread.
        if (w == nullptr || w->owner != me) return 0;
        proc = w->proc;
    }
    return callProc(proc, msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

// ---- timers

bool SetTimer(HWND hwnd, uintptr_t id, uint32_t elapseMs) {
    // Periods below 10 ms become 10, and larger ones are capped at 0x7FFFFFFF ms. For example, 0
    // fires every 10 ms.
    const uint32_t period = std::clamp<uint32_t>(elapseMs, kMinTimerMs, 0x7FFFFFFF);
    std::lock_guard<std::mutex> lock(sys().mutex);
    const Window* w = findLocked(hwnd);
    if (w == nullptr || w->destroying) return false;
    Timer& t = sys().timers[{w->id, id}];
    // The timer belongs to the window's owner thread, not to the caller.
    t.owner = w->owner;
    t.period = period;
    t.due = SteadyClock::now() + std::chrono::milliseconds(period);
    // Wakes the owner so its wait recomputes the next due time.
    if (ThreadState* owner = threadLocked(w->owner)) owner->wake.notify_all();
    return true;
}

bool KillTimer(HWND hwnd, uintptr_t id) {
    std::lock_guard<std::mutex> lock(sys().mutex);
    // Accepts any handle, even one whose window is gone.
    return sys().timers.erase({toId(hwnd), id}) > 0;
}

void ResetWindowSystemForTests() {
    System& s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Threads stay registered. Only their queues are emptied, and their waiting senders are
    // released with 0.
    for (auto& [id, state] : s.threads) {
        for (auto& item : state->sent) completeLocked(*item, 0, false);
        state->sent.clear();
        state->posted.clear();
        state->quit = false;
        state->wake.notify_all();
    }
    s.timers.clear();
    // Windows are dropped without WM_DESTROY or any other procedure call.
    s.windows.clear();
    s.topLevel.clear();
}

}  // namespace platform
