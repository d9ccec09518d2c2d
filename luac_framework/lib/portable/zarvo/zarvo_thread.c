/* Wraps pthread mutexes and condition variables in heap-allocated handles. An event is a flag
   under its own mutex: native_event_set raises it and a returning native_event_wait clears it, so
   it resets itself. Creation returns NULL after undoing partial work, and the other calls answer a
   NULL handle with -1. No thread may still be using a handle when it is destroyed. */
#define _POSIX_C_SOURCE 200809L

#include "luac_framework/lib/portable/zarvo/zarvo_thread.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"

struct native_mutex {
  pthread_mutex_t m;
};

struct native_event {
  pthread_mutex_t m;
  pthread_cond_t cond;
  /* Remembers a set made while nobody waits; a condition variable alone would lose it. */
  int signalled;
};

native_mutex_t* native_mutex_create(const char* name, int flags) {
  (void)name;
  native_mutex_t* mutex = ZarvoMemory_DebugAlloc(__FILE__, __LINE__, sizeof *mutex);
  if (mutex == NULL) return NULL;
  pthread_mutexattr_t attr;
  int rc = pthread_mutexattr_init(&attr);
  if (rc == 0) {
    if ((flags & NATIVE_MUTEX_ADAPTIVE) != 0)
      pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    rc = pthread_mutex_init(&mutex->m, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  if (rc != 0) {
    ZarvoMemory_DebugFree(__FILE__, __LINE__, mutex);
    return NULL;
  }
  return mutex;
}

int native_mutex_destroy(native_mutex_t* mutex) {
  if (mutex == NULL) return -1;
  pthread_mutex_destroy(&mutex->m);
  ZarvoMemory_DebugFree(__FILE__, __LINE__, mutex);
  return 0;
}

/* Blocks until the mutex is free, whatever timeout is given. */
int native_mutex_take(native_mutex_t* mutex, int timeout) {
  (void)timeout;
  if (mutex == NULL) return -1;
  return pthread_mutex_lock(&mutex->m);
}

int native_mutex_given(native_mutex_t* mutex) {
  if (mutex == NULL) return -1;
  return pthread_mutex_unlock(&mutex->m);
}

native_event_t* native_event_create(const char* name, int flags) {
  (void)name;
  (void)flags;
  native_event_t* event = ZarvoMemory_DebugAlloc(__FILE__, __LINE__, sizeof *event);
  if (event == NULL) return NULL;
  event->signalled = 0;
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0) goto fail_alloc;
  /* Deadlines on the monotonic clock: a step of the wall clock neither stretches nor cuts a
   * wait. */
  if (pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) != 0 ||
      pthread_cond_init(&event->cond, &attr) != 0) {
    /* Each failure releases only what was already initialised; the shared label then frees the
       memory. */
    pthread_condattr_destroy(&attr);
    goto fail_alloc;
  }
  pthread_condattr_destroy(&attr);
  if (pthread_mutex_init(&event->m, NULL) != 0) {
    pthread_cond_destroy(&event->cond);
    goto fail_alloc;
  }
  return event;
fail_alloc:
  ZarvoMemory_DebugFree(__FILE__, __LINE__, event);
  return NULL;
}

int native_event_destroy(native_event_t* event) {
  if (event == NULL) return -1;
  pthread_cond_destroy(&event->cond);
  pthread_mutex_destroy(&event->m);
  ZarvoMemory_DebugFree(__FILE__, __LINE__, event);
  return 0;
}

int native_event_set(native_event_t* event) {
  if (event == NULL) return -1;
  pthread_mutex_lock(&event->m);
  /* Changed under the mutex, so a waiter cannot miss it between testing the flag and going to
     sleep. */
  event->signalled = 1;
  pthread_cond_signal(&event->cond);
  pthread_mutex_unlock(&event->m);
  return 0;
}

int native_event_wait(native_event_t* event, int milliseconds) {
  if (event == NULL) return -1;
  struct timespec deadline;
  if (milliseconds >= 0) {
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += (long)(milliseconds % 1000) * 1000000L;
    /* tv_nsec must stay below one second: 1500 ms added to 700000000 ns gives 1200000000, carried
       to 2 s more and 200000000 ns. */
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
  }
  int result = 0;
  pthread_mutex_lock(&event->m);
  /* Spurious wake-ups wait again until the flag is set or the deadline has passed. */
  while (!event->signalled) {
    const int rc = milliseconds >= 0 ? pthread_cond_timedwait(&event->cond, &event->m, &deadline)
                                     : pthread_cond_wait(&event->cond, &event->m);
    if (rc == ETIMEDOUT) {
      /* The flag may be raised after the deadline but before the mutex is held again; that counts
         as signalled (0), not as a timeout (1). */
      result = event->signalled ? 0 : 1;
      break;
    }
    if (rc != 0) {
      result = rc;
      break;
    }
  }
  /* Consumes the signal, so several sets before one wait release a single waiter and the next wait
     blocks again. */
  event->signalled = 0;
  pthread_mutex_unlock(&event->m);
  return result;
}
