/* Pool threads of the zarvo platform layer. Each pool thread runs one job at a time and carries
 * 68 message slots: 1 run-job, 2 stop, 3 exit, 4 unused, and 5 to 68 for the user's message
 * kinds 1 to 64. A job usually loops on ZarvoThread_WaitMessages until a message of its own
 * tells it to return. ZarvoThreadPool_Free stops a thread (after its job returned) and keeps it
 * for the next ZarvoThreadPool_Alloc.
 *
 * Messages: a posted message belongs to its queue until taken; whoever takes one reports its
 * completion (cOOPCallBack_Try(&msg->done, status)) and releases it (TQueMessage_Release, which
 * runs the payload destructor). Messages released unhandled (at a stop, an exit or a cancel)
 * report ZARVO_ERROR_ENGINE_NOT_ACTIVE through their done callback first. */
#ifndef LUAC_FRAMEWORK_LIB_PORTABLE_ZARVO_ZARVO_THREADPOOL_H_
#define LUAC_FRAMEWORK_LIB_PORTABLE_ZARVO_ZARVO_THREADPOOL_H_

#include <pthread.h>
#include <stdint.h>

#include "luac_framework/lib/common/list/Qorvqueue.h"
#include "luac_framework/lib/portable/zarvo/zarvo_thread.h"
#include "luac_framework/lib/portable/zarvo/zarvo_types.h"
#include "luac_framework/luac/luac.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZARVO_ERROR_INVALID_OPERATION ZARVO_ERROR_INVALID_STATE

/* An indefinite wait. */
#define ZARVO_THREAD_WAIT_FOREVER 0x7fffffff

enum { ZARVO_THREAD_IDLE = 0, ZARVO_THREAD_RUN = 1, ZARVO_THREAD_END = 2, ZARVO_THREAD_DEAD = 3 };
enum { ZARVO_THREAD_SLOTS = 68, ZARVO_THREAD_USER_KINDS = 64 };

typedef struct TQueMessage {
  int kind;
  void* payload;
  cOOPCallback destroy; /* called with the payload when the message is released */
  cOOPCallback done;    /* completion: argument is the status as (void*)(intptr_t) */
} TQueMessage;

typedef void (*ZarvoThreadJobFunc)(void* argument);

typedef struct ZarvoThreadJob {
  char name[64];
  ZarvoThreadJobFunc function;
  void* argument;
} ZarvoThreadJob;

typedef struct ZarvoThreadSlot {
  int waiting;
  Qorvq queue;
} ZarvoThreadSlot;

typedef struct ZarvoThread {
  int state;
  char threadName[64];
  char jobName[64];
  pthread_t tid;
  native_mutex_t* mutex;
  native_event_t* event;
  ZarvoThreadSlot slots[ZARVO_THREAD_SLOTS + 1]; /* 1 to 68; [0] unused */
  /* The front of one user slot, taken off its queue in one go by the thread itself: the nodes
   * batchNext to batchLast hold its oldest messages, which the thread takes one at a time
   * without the mutex, holding only the cursor batchNext (swapped for a busy mark). A cancel
   * takes the cursor under the mutex, so these messages stay part of their slot for cancels
   * and drains. The thread's own fields and the posters' mask sit on cache lines of their own. */
  char padBatch[64];
  int batchSlot;            /* 0: no batch */
  uint32_t batchCount;      /* nodes in the chain batchFirst .. batchEnd */
  uint32_t batchTakenCount; /* nodes taken, batchFirst .. batchTaken */
  uint32_t batchLeft;       /* messages batchNext .. batchLast (under the cursor) */
  Qorvlist_node* batchFirst;
  Qorvlist_node* batchEnd;
  Qorvlist_node* batchTaken;
  Qorvlist_node* batchLast; /* under the cursor */
  Qorvlist_node* batchNext; /* the cursor (atomic); NULL when nothing is left */
  char padPending[64];
  uint64_t pending; /* bit kind - 1: that kind's queue holds a message (atomic) */
  char padEnd[56];
} ZarvoThread;

/* Filter of ZarvoThread_CancelMessage: non-zero releases the message. */
typedef int (*ZarvoThreadMessageFilter)(void* data, TQueMessage* message);

ZARVO_API extern int LOGGER_ZARVOTHREAD_INDEX;

/* destroy is called as destroy(payload, NULL); done as done(doneData, status). */
ZARVO_API TQueMessage* TQueMessage_New(int kind, void* payload, cOOPCallbackFunc destroy,
                                       cOOPCallbackFunc done, void* doneData);
ZARVO_API void TQueMessage_Release(TQueMessage* message);
/* A message whose payload (size bytes, not cleared) sits in the same block, after the record:
 * one allocation per message. The destroy callback must not free the payload. Not exported. */
TQueMessage* TQueMessage_NewInline(int kind, uint32_t size, cOOPCallbackFunc destroy,
                                   cOOPCallbackFunc done, void* doneData);

ZARVO_API ZarvoThreadJob* ZarvoThreadJob_New(const char* name, ZarvoThreadJobFunc function,
                                             void* argument);
ZARVO_API void ZarvoThreadJob_Release(ZarvoThreadJob* job);

/* 0; ZARVO_ERROR_OUT_OF_MEMORY or ZARVO_ERROR_CREATE_HANDLE with nothing made. */
ZARVO_API int ZarvoThreadPool_Init(void);
/* Releases the idle threads ("THREAD LEAK!!!" when threads are still handed out). 0. */
ZARVO_API int ZarvoThreadPool_Uninit(void);
/* A thread running function(argument), returned once it has taken the job; NULL on failure. */
ZARVO_API ZarvoThread* ZarvoThreadPool_Alloc(const char* name, ZarvoThreadJobFunc function,
                                             void* argument);
/* Stops the thread after its job has returned and keeps it for reuse; 0, 10108 for NULL. */
ZARVO_API int ZarvoThreadPool_Free(ZarvoThread* thread);
ZARVO_API ZarvoThread* ZarvoThreadPool_Self(void);
ZARVO_API int ZarvoThreadPool_ContextOf(void);

/* Queues message under its kind (1 to 64); 0, 10108 NULL thread, 10106 NULL message or a kind
 * outside 1 to 64, 10132 a thread not running a job, 10101 no room. */
ZARVO_API int ZarvoThread_PostMessage(ZarvoThread* thread, TQueMessage* message);
/* On the thread itself while it runs a job: the first message of the kinds, in the order given,
 * waiting up to milliseconds; NULL on time-out or when called elsewhere. */
ZARVO_API TQueMessage* ZarvoThread_WaitMessages(ZarvoThread* thread, const int* kinds, int count,
                                                int milliseconds);
/* Releases the queued messages of kind that filter selects (all without a filter), keeping the
 * others in order; 0, 10106 for a kind outside 1 to 64, 10108 for NULL. */
ZARVO_API int ZarvoThread_CancelMessage(ZarvoThread* thread, int kind,
                                        ZarvoThreadMessageFilter filter, void* data);
ZARVO_API const char* ZarvoThread_GetJobName(ZarvoThread* thread);

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_LIB_PORTABLE_ZARVO_ZARVO_THREADPOOL_H_ */
