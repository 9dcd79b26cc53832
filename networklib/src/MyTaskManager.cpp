/*
 * Keeps a process-wide record of joinable threads, each paired with the task it runs. Instance
 * creates the single manager lazily, checking an atomic pointer before and after taking the lock.
 * Spawn starts threads one by one and records each. Wait and WaitForTask move the matching records
 * out under the lock, then join them after releasing it.
 */
#include "networklib/MyTaskManager.h"

#include <utility>

#include "ThreadStart.h"

std::atomic<CMyTaskManager*> CMyTaskManager::m_pInstance{nullptr};
CMyMutex CMyTaskManager::m_TaskMgrMutex;

CMyTaskManager* CMyTaskManager::Instance() {
    CMyTaskManager* instance = m_pInstance.load(std::memory_order_acquire);
    if (instance != nullptr) {
        return instance;
    }
    CMyGuard guard(m_TaskMgrMutex);
    guard.Lock();
    instance = m_pInstance.load(std::memory_order_relaxed);
    if (instance == nullptr) {
        instance = new CMyTaskManager();  // lives until the process ends
        m_pInstance.store(instance, std::memory_order_release);
    }
    return instance;
}

int CMyTaskManager::Spawn(int count, unsigned stackSize, MY_THREAD_FUNC func, void* arg, void* task) {
    for (int i = 0; i < count; ++i) {
        pthread_t handle{};
        if (networklib_detail::StartThread(stackSize, func, arg, false, &handle) != 0) {
            // Threads this call already started stay recorded; -1 does not say how many.
            return -1;
        }
        AddThreadInfo(task, handle);
    }
    return 0;
}

int CMyTaskManager::AddThreadInfo(void* task, pthread_t handle) {
    CMyGuard guard(m_Mutex);
    guard.Lock();
    m_ThreadList.push_back(ThreadInfo{handle, task});
    ++m_nThreadCount;
    return 0;
}

void CMyTaskManager::Wait() {
    std::list<ThreadInfo> taken;
    {
        CMyGuard guard(m_Mutex);
        guard.Lock();
        taken.swap(m_ThreadList);
        m_nThreadCount = 0;
    }
    JoinAll(taken);
}

void CMyTaskManager::WaitForTask(void* task) {
    std::list<ThreadInfo> taken;
    {
        CMyGuard guard(m_Mutex);
        guard.Lock();
        for (auto it = m_ThreadList.begin(); it != m_ThreadList.end();) {
            // Taken before the splice, since splice moves the node it points at into the other
            // list.
            auto next = std::next(it);
            if (it->task == task) {
                // Moves the node without copying it, so a record goes to exactly one joiner.
                taken.splice(taken.end(), m_ThreadList, it);
                --m_nThreadCount;
            }
            it = next;
        }
    }
    JoinAll(taken);
}

void CMyTaskManager::JoinAll(std::list<ThreadInfo>& records) {
    // No lock is held here, so other threads may Spawn meanwhile.
    for (const ThreadInfo& record : records) {
        // A thread that Waits on its own task finds its own record here.
        if (pthread_equal(record.handle, pthread_self())) {
            // A thread waiting for itself would never return; let it go instead.
            pthread_detach(record.handle);
            continue;
        }
        pthread_join(record.handle, nullptr);
    }
    records.clear();
}
