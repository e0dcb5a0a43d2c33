/*
 * Initializes the given pthread mutex as recursive, so a thread that already holds it can lock it
 * again.
 */
#include "qnd/common/ThreadLock.h"

void ThreadLock::InitializeMechanism(pthread_mutex_t& mutex)
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}
