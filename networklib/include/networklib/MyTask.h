// A message queue coupled with a group of threads that run the task's Run.
//
// A derived task starts its threads in Open (Active), lets them loop on Dequeue
// until it returns -1 or its own stop flag says so, closes its queue in Close so
// that they leave Run, and collects them with Wait.
#pragma once

#include <cstdint>

#include "networklib/MyEventHandler.h"
#include "networklib/MyMessageBlock.h"
#include "networklib/MyMessageQueue.h"

class CMyTask : public CMyEventHandler {
public:
    CMyTask();  // throws int -1 when its queue cannot be created
    // Destroys the queue the task holds now, releasing blocks still in it. The
    // threads must have ended before (Close, then Wait).
    ~CMyTask() override;
    CMyTask(const CMyTask&) = delete;
    CMyTask& operator=(const CMyTask&) = delete;

    virtual int Open(void* arg) = 0;
    virtual int Close() = 0;
    virtual void Run() = 0;  // body of every thread of the task

    // EnqueueTail / DequeueHead on the task's queue, same results; -1 without a queue.
    int Enqueue(CMyMessageBlock* block);
    int Dequeue(CMyMessageBlock*& block);

    // Thread body: runs task->Run(); 0 (a null task is skipped).
    static uint32_t TaskFuncBase(void* task);

protected:
    // Starts count threads with stackSize bytes of stack, recorded under this task.
    // CMyTaskManager::Spawn's result.
    int Active(int count, unsigned stackSize);
    // Waits until every thread Active started for this task has ended.
    void Wait();

    CMyMessageQueue* GetMsgQueue() const { return m_pMsgQueue; }
    // Replaces the queue pointer; the old queue is not destroyed (whoever replaces
    // it takes it over), the new one is destroyed with the task.
    void SetMsgQueue(CMyMessageQueue* queue) { m_pMsgQueue = queue; }

private:
    CMyMessageQueue* m_pMsgQueue;
};
