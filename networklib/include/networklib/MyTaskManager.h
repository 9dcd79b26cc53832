// Process-wide registry of the threads that tasks start, so that a task can wait
// for its own threads.
#pragma once

#include <pthread.h>

#include <atomic>
#include <list>

#include "networklib/MyMutex.h"
#include "networklib/MyOS.h"

class CMyTaskManager {
public:
    // The single instance, created on first use and kept until the process ends.
    static CMyTaskManager* Instance();

    // Starts count joinable threads running func(arg) with stackSize (0 = default),
    // each recorded under task. 0, or -1 as soon as one cannot be started (those
    // started before stay recorded and running).
    int Spawn(int count, unsigned stackSize, MY_THREAD_FUNC func, void* arg, void* task);
    // Waits for every recorded thread; the records are taken out first.
    void Wait();
    // Waits for the threads recorded under task; other records stay in order.
    void WaitForTask(void* task);

    CMyTaskManager(const CMyTaskManager&) = delete;
    CMyTaskManager& operator=(const CMyTaskManager&) = delete;

private:
    struct ThreadInfo {
        pthread_t handle;
        void* task;
    };

    CMyTaskManager() = default;
    ~CMyTaskManager() = default;

    int AddThreadInfo(void* task, pthread_t handle);
    static void JoinAll(std::list<ThreadInfo>& records);

    std::list<ThreadInfo> m_ThreadList;  // in order of creation
    int m_nThreadCount = 0;
    CMyMutex m_Mutex;

    static std::atomic<CMyTaskManager*> m_pInstance;
    static CMyMutex m_TaskMgrMutex;
};
