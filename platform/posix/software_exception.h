// How a software exception is raised on POSIX: the raising thread queues a
// real-time signal to itself that carries the address of the record, so the
// one handler that sees hardware faults sees software exceptions as well.
// The development host's simulated engine raises FL's exceptions this way.
#pragma once

#include <pthread.h>
#include <signal.h>

#include "platform/fault.h"

inline int software_exception_signal() { return SIGRTMIN + 3; }

// Returns only when no handler took the signal (it is blocked, or handled
// elsewhere); the caller must not continue as if it had been raised.
inline void queue_software_exception(const FaultRecord& record) {
    union sigval value;
    value.sival_ptr = const_cast<FaultRecord*>(&record);
    ::pthread_sigqueue(::pthread_self(), software_exception_signal(), value);
}
