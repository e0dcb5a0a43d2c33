#pragma once

#include <pthread.h>

// Every mutex that guards a shared list or state of the daemon and the plug-ins is made
// recursive, so a thread may take a lock it already holds (callbacks re-enter the code
// that holds the lock).
class ThreadLock
{
public:
    static void InitializeMechanism(pthread_mutex_t& mutex);
};
