/*
 * Gives a task its own message queue and runs its Run method on threads started through the task
 * manager singleton. Active spawns count joinable threads that enter TaskFuncBase with this task,
 * and Wait joins them. Enqueue adds at the tail and Dequeue takes from the head.
 */
#include "networklib/MyTask.h"

#include <new>

#include "networklib/MyTaskManager.h"

CMyTask::CMyTask() : m_pMsgQueue(nullptr) {
    try {
        m_pMsgQueue = new CMyMessageQueue();
    } catch (const std::bad_alloc&) {
        throw -1;
    }
    // A condition that cannot be created throws -1 out of the queue already.
}

CMyTask::~CMyTask() {
    delete m_pMsgQueue;
}

int CMyTask::Enqueue(CMyMessageBlock* block) {
    return m_pMsgQueue != nullptr ? m_pMsgQueue->EnqueueTail(block) : -1;
}

int CMyTask::Dequeue(CMyMessageBlock*& block) {
    if (m_pMsgQueue == nullptr) {
        block = nullptr;
        return -1;
    }
    return m_pMsgQueue->DequeueHead(block);
}

uint32_t CMyTask::TaskFuncBase(void* task) {
    if (task != nullptr) {
        static_cast<CMyTask*>(task)->Run();
    }
    return 0;
}

int CMyTask::Active(int count, unsigned stackSize) {
    return CMyTaskManager::Instance()->Spawn(count, stackSize, &CMyTask::TaskFuncBase, this, this);
}

void CMyTask::Wait() {
    CMyTaskManager::Instance()->WaitForTask(this);
}
