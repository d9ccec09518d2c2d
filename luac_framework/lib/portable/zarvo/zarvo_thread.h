/* Mutexes and auto-reset events of the zarvo platform layer, over POSIX threads. Name and flag
 * arguments are accepted and ignored, as is the timeout of native_mutex_take. */
#ifndef LUAC_FRAMEWORK_LIB_PORTABLE_ZARVO_ZARVO_THREAD_H_
#define LUAC_FRAMEWORK_LIB_PORTABLE_ZARVO_ZARVO_THREAD_H_

#include <stdint.h>

#include "luac_framework/lib/portable/zarvo/zarvo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct native_mutex native_mutex_t;
typedef struct native_event native_event_t;

/* Flag of native_mutex_create: a thread that finds the mutex taken spins briefly before it
 * sleeps (for short holds contended by two busy threads, such as a message queue). */
#define NATIVE_MUTEX_ADAPTIVE 1

/* A non-recursive mutex (default kind unless flags say NATIVE_MUTEX_ADAPTIVE), or NULL. */
ZARVO_API native_mutex_t* native_mutex_create(const char* name, int flags);
/* -1 for NULL, else 0. */
ZARVO_API int native_mutex_destroy(native_mutex_t* mutex);
/* Locks (blocking); -1 for NULL, else the lock result. */
ZARVO_API int native_mutex_take(native_mutex_t* mutex, int timeout);
/* Unlocks; -1 for NULL, else the unlock result. */
ZARVO_API int native_mutex_given(native_mutex_t* mutex);

/* Waits without a time limit. */
#define NATIVE_EVENT_WAIT_FOREVER (-1)

/* An event with its flag clear, or NULL. */
ZARVO_API native_event_t* native_event_create(const char* name, int flags);
ZARVO_API int native_event_destroy(native_event_t* event);
/* Sets the flag and wakes one waiter; -1 for NULL, else 0. */
ZARVO_API int native_event_set(native_event_t* event);
/* Waits until the flag is set or milliseconds have passed on the monotonic clock (a negative
 * value: no limit). 0 when signalled, 1 on time-out, another wait error as its number; -1 for
 * NULL. The flag is cleared in every case (auto-reset). */
ZARVO_API int native_event_wait(native_event_t* event, int milliseconds);

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_LIB_PORTABLE_ZARVO_ZARVO_THREAD_H_ */
