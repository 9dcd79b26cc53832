// Thread creation shared by MY_OS and the task manager.
#pragma once

#include <pthread.h>

#include "networklib/MyOS.h"

namespace networklib_detail {

// Starts func(arg) on a new thread with stackSize bytes of stack (0 = default).
// Detached threads leave *handle untouched. 0, -1 when refused, -3 for a null func.
int StartThread(unsigned stackSize, MY_THREAD_FUNC func, void* arg, bool detached, pthread_t* handle);

}  // namespace networklib_detail
