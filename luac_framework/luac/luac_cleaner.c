/*
 * Runs queued functions one after another on a single worker thread, so callers hand work over
 * without waiting for it. luacCleaner_CleanUP copies its arguments into a Request, wraps that in a
 * message and posts it to the thread, where Main calls the function and releases the message.
 * luacCleaner_Stop posts a message of another kind and sleeps on an event that the thread sets
 * when it gets there. The thread pointer is shared under g_lock, and after a successful stop it is
 * NULL again, so the next request starts a new thread.
 */
#include "luac_framework/luac/luac_cleaner.h"

#include <pthread.h>
#include <stdint.h>
#include <string.h>

#include "luac_framework/lib/common/logger/log_mgr.h"
#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"
#include "luac_framework/lib/portable/zarvo/zarvo_string.h"
#include "luac_framework/lib/portable/zarvo/zarvo_thread.h"
#include "luac_framework/lib/portable/zarvo/zarvo_threadpool.h"
#include "luac_framework/luac/luac_logger.h"

enum { kRequest = 1, kStop = 2 };

typedef struct Request {
  luacCleaner_Func function;
  void* userData;
  char name[64];
} Request;

/* The cleaner thread; created and freed under g_lock. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static ZarvoThread* g_thread = NULL;
static luac_logger_module g_module = {NULL, 0};

#define TRACE(...)                                                          \
  do {                                                                      \
    const int module_ = luac_logger_ModuleIndex(&g_module, "LUAC_CLEANER"); \
    GLOBAL_LOG(LOGGER_LEVEL_TRC, module_, __VA_ARGS__);                     \
  } while (0)

static void FreeRequest(void* payload, void* unused) {
  (void)unused;
  ZarvoMemory_DebugFree(__FILE__, __LINE__, payload);
}

static void Main(void* argument) {
  (void)argument;
  ZarvoThread* self = ZarvoThreadPool_Self();
  static const int kKinds[2] = {kRequest, kStop}; /* requests first */
  for (;;) {
    TQueMessage* m = ZarvoThread_WaitMessages(self, kKinds, 2, ZARVO_THREAD_WAIT_FOREVER);
    /* A wait that yields no message is simply repeated; only kStop ends the loop. */
    if (m == NULL) continue;
    if (m->kind == kRequest) {
      const Request* r = (const Request*)m->payload;
      /* r belongs to the message, so it stays usable for both trace lines until the message is
         released below. */
      TRACE("%s [Start] (%x, %x)", r->name, (unsigned)(uintptr_t)r->function,
            (unsigned)(uintptr_t)r->userData);
      r->function(r->userData);
      TRACE("%s [End]", r->name);
      cOOPCallBack_Try(&m->done, (void*)(intptr_t)0);
      TQueMessage_Release(m);
      continue;
    }
    /* This runs SetEvent and wakes luacCleaner_Stop, which then destroys the event, so nothing
       after it may touch the event. */
    cOOPCallBack_Try(&m->done, (void*)(intptr_t)0);
    TQueMessage_Release(m);
    return;
  }
}

int luacCleaner_CleanUP(luacCleaner_Func function, void* userData, const char* name) {
  /* The name is traced as an address, not as text, because it has not been checked for NULL yet. */
  TRACE("luacCleaner_CleanUP(%x,%x,%x,) [in]", (unsigned)(uintptr_t)function,
        (unsigned)(uintptr_t)userData, (unsigned)(uintptr_t)name);
  int rc = 0;
  if (function == NULL || name == NULL) {
    rc = ZARVO_ERROR_INVALID_PARAM;
  } else {
    pthread_mutex_lock(&g_lock);
    if (g_thread == NULL) g_thread = ZarvoThreadPool_Alloc("luac_cleaner", Main, NULL);
    if (g_thread == NULL) {
      rc = ZARVO_ERROR_CREATE_HANDLE;
    } else {
      Request* r = (Request*)ZarvoMemory_DebugAlloc(__FILE__, __LINE__, sizeof *r);
      TQueMessage* m = r != NULL ? TQueMessage_New(kRequest, r, FreeRequest, NULL, NULL) : NULL;
      if (m == NULL) {
        ZarvoMemory_DebugFree(__FILE__, __LINE__, r);
        rc = ZARVO_ERROR_OUT_OF_MEMORY;
      } else {
        /* The message already points at r, but the thread cannot see it before the post, so
           filling it now is in time. */
        r->function = function;
        r->userData = userData;
        ZarvoStrlcpy(r->name, name, (int)sizeof r->name);
        rc = ZarvoThread_PostMessage(g_thread, m);
        /* A message that was not posted still belongs to this function. */
        if (rc != 0) TQueMessage_Release(m);
      }
    }
    pthread_mutex_unlock(&g_lock);
  }
  TRACE("luacCleaner_CleanUP() [out] %d", rc);
  return rc;
}

static void SetEvent(void* event, void* status) {
  (void)status;
  native_event_set((native_event_t*)event);
}

int luacCleaner_Stop(void) {
  TRACE("luacCleaner_Stop() [in]");
  int rc = 0;
  pthread_mutex_lock(&g_lock);
  if (g_thread != NULL) {
    native_event_t* done = native_event_create("luac_cleaner_stop", 0);
    if (done == NULL) {
      rc = ZARVO_ERROR_CREATE_HANDLE;
    } else {
      TQueMessage* m = TQueMessage_New(kStop, NULL, NULL, SetEvent, done);
      if (m == NULL || ZarvoThread_PostMessage(g_thread, m) != 0) {
        TQueMessage_Release(m);
        rc = ZARVO_ERROR_OUT_OF_MEMORY;
      } else {
        /* g_lock stays held during the wait, so no request can be posted between the stop message
           and the freeing of the thread. */
        native_event_wait(done, ZARVO_THREAD_WAIT_FOREVER);
      }
      native_event_destroy(done);
    }
    if (rc == 0) {
      ZarvoThreadPool_Free(g_thread);
      g_thread = NULL;
    }
  }
  pthread_mutex_unlock(&g_lock);
  TRACE("luacCleaner_Stop() [out] %d", rc);
  return rc;
}
