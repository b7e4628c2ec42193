/*
 * Treats the caller's block as an initialised pthread mutex; the thread that enters must also be
 * the one that leaves.
 */
#include "platform/critical_section.h"

#include <pthread.h>

static_assert(sizeof(pthread_mutex_t) == FL_CRITICAL_SECTION_BYTES, "the engine's lock fills FL's block");

void enter_fl_critical_section(void* section) { pthread_mutex_lock(static_cast<pthread_mutex_t*>(section)); }

void leave_fl_critical_section(void* section) { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(section)); }
