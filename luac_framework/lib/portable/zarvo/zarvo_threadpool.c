#define _POSIX_C_SOURCE 200809L

#include "luac_framework/lib/portable/zarvo/zarvo_threadpool.h"

#include <stddef.h>
#include <string.h>
#include <unistd.h>

#include "luac_framework/lib/common/list/Qorvlist.h"
#include "luac_framework/lib/common/logger/log_mgr.h"
#include "luac_framework/lib/common/logger/logger.h"
#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"
#include "luac_framework/lib/portable/zarvo/zarvo_string.h"

int LOGGER_ZARVOTHREAD_INDEX = 0;

#define TLOG(level, ...) GLOBAL_LOG(level, LOGGER_ZARVOTHREAD_INDEX, __VA_ARGS__)

enum { kSlotRun = 1, kSlotStop = 2, kSlotExit = 3, kFirstUserSlot = 5 };

/* ---- messages and jobs ---- */

TQueMessage* TQueMessage_New(int kind, void* payload, cOOPCallbackFunc destroy,
                             cOOPCallbackFunc done, void* doneData) {
  TQueMessage* m = ZarvoMemory_DebugAlloc(__FILE__, __LINE__, sizeof *m);
  if (m == NULL) return NULL;
  m->kind = kind;
  m->payload = payload;
  cOOPCallback_Init(&m->destroy, destroy, payload);
  cOOPCallback_Init(&m->done, done, doneData);
  return m;
}

/* The payload starts at the first 16-byte boundary after the record. */
#define INLINE_OFFSET ((sizeof(TQueMessage) + 15u) & ~(size_t)15u)

TQueMessage* TQueMessage_NewInline(int kind, uint32_t size, cOOPCallbackFunc destroy,
                                   cOOPCallbackFunc done, void* doneData) {
  if (size > UINT32_MAX / 2) return NULL;
  TQueMessage* m = ZarvoMemory_DebugAlloc(__FILE__, __LINE__, (uint32_t)INLINE_OFFSET + size);
  if (m == NULL) return NULL;
  void* payload = (char*)m + INLINE_OFFSET;
  m->kind = kind;
  m->payload = payload;
  cOOPCallback_Init(&m->destroy, destroy, payload);
  cOOPCallback_Init(&m->done, done, doneData);
  return m;
}

void TQueMessage_Release(TQueMessage* message) {
  if (message == NULL) return;
  cOOPCallBack_Try(&message->destroy, NULL);
  ZarvoMemory_DebugFree(__FILE__, __LINE__, message);
}

/* Reports status through the done callback, then releases. */
static void Finish(TQueMessage* message, int status) {
  cOOPCallback done = message->done;
  TQueMessage_Release(message);
  cOOPCallBack_Try(&done, (void*)(intptr_t)status);
}

ZarvoThreadJob* ZarvoThreadJob_New(const char* name, ZarvoThreadJobFunc function, void* argument) {
  ZarvoThreadJob* job = ZarvoMemory_DebugAlloc(__FILE__, __LINE__, sizeof *job);
  if (job == NULL) return NULL;
  ZarvoStrlcpy(job->name, name != NULL ? name : "null", (int)sizeof job->name);
  job->function = function;
  job->argument = argument;
  return job;
}

void ZarvoThreadJob_Release(ZarvoThreadJob* job) { ZarvoMemory_DebugFree(__FILE__, __LINE__, job); }

/* ---- the pool ---- */

static struct {
  int exists;
  Qorvlist* busy; /* threads handed out */
  Qorvlist* idle; /* kept for reuse */
  native_mutex_t* lock;
  int count;
} g_pool;

static int StateOf(const ZarvoThread* t) { return __atomic_load_n(&t->state, __ATOMIC_ACQUIRE); }
static void SetState(ZarvoThread* t, int state) {
  __atomic_store_n(&t->state, state, __ATOMIC_RELEASE);
}

/* Rounds of polling before the thread sleeps, with more than one processor (some 10 us). */
enum { kSpinRounds = 500 };
static int g_spin = -1;

static void CpuRelax(void) {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  __asm__ __volatile__("" ::: "memory");
#endif
}

/* Queues message on a slot (1 to 68) and wakes the thread when it waits there. */
static int PostToSlot(ZarvoThread* t, int slot, TQueMessage* message) {
  native_mutex_take(t->mutex, 0);
  if (Qorvq_push(&t->slots[slot].queue, message) != 0) {
    native_mutex_given(t->mutex);
    return ZARVO_ERROR_OUT_OF_MEMORY;
  }
  if (slot >= kFirstUserSlot) {
    const uint64_t bit = (uint64_t)1 << (slot - kFirstUserSlot);
    if ((__atomic_load_n(&t->pending, __ATOMIC_RELAXED) & bit) == 0)
      __atomic_fetch_or(&t->pending, bit, __ATOMIC_RELEASE);
  }
  const int waiting = t->slots[slot].waiting;
  TLOG(LOGGER_LEVEL_DBG, "POST %s:%d:%d:%d", t->jobName, slot,
       (int)Qorvq_size(&t->slots[slot].queue), waiting);
  if (waiting) {
    /* Only the flags that are set are written: the others' lines stay clean in the waiter's
     * cache. */
    for (int i = 1; i <= ZARVO_THREAD_SLOTS; ++i) {
      if (t->slots[i].waiting) t->slots[i].waiting = 0;
    }
  }
  native_mutex_given(t->mutex);
  if (waiting) native_event_set(t->event);
  return 0;
}

/* ---- the batch: the front of one user slot, served without the mutex ---- */

/* The cursor's mark while its holder (the thread, or a cancel) works on the batch. */
#define BATCH_BUSY ((Qorvlist_node*)(uintptr_t)1)

static uint64_t SlotBit(int slot) {
  return slot >= kFirstUserSlot ? (uint64_t)1 << (slot - kFirstUserSlot) : 0;
}

/* Sets or clears the pending bit of a user slot after its queue changed. Under the mutex. */
static void NotePending(ZarvoThread* t, int slot) {
  const uint64_t bit = SlotBit(slot);
  if (bit == 0) return;
  if (Qorvq_empty(&t->slots[slot].queue))
    __atomic_fetch_and(&t->pending, ~bit, __ATOMIC_RELAXED);
  else
    __atomic_fetch_or(&t->pending, bit, __ATOMIC_RELAXED);
}

/* Moves nodes first .. last (count of them, linked) to the front of list. */
static void SpliceFront(Qorvlist* list, Qorvlist_node* first, Qorvlist_node* last, uint32_t count) {
  if (count == 0) return;
  last->next = list->head;
  list->head = first;
  if (list->tail == NULL) list->tail = last;
  list->size += count;
}

/* Returns the batch's messages not yet taken to the front of their queue and its nodes to the
 * spare list. Under the thread's mutex, on the thread itself or once its job has returned:
 * nobody holds the cursor then. */
static void PutBatchBack(ZarvoThread* t) {
  if (t->batchSlot == 0) return;
  Qorvq* q = &t->slots[t->batchSlot].queue;
  Qorvlist_node* next = __atomic_load_n(&t->batchNext, __ATOMIC_ACQUIRE);
  const uint32_t left = next != NULL ? t->batchLeft : 0;
  if (left == 0) {
    SpliceFront(&q->spare, t->batchFirst, t->batchEnd, t->batchCount);
  } else {
    const uint32_t trailing = t->batchCount - t->batchTakenCount - left;
    if (trailing != 0) SpliceFront(&q->spare, t->batchLast->next, t->batchEnd, trailing);
    SpliceFront(&q->spare, t->batchFirst, t->batchTaken, t->batchTakenCount);
    SpliceFront(&q->items, next, t->batchLast, left);
  }
  NotePending(t, t->batchSlot);
  t->batchSlot = 0;
  t->batchCount = t->batchTakenCount = t->batchLeft = 0;
  t->batchFirst = t->batchEnd = t->batchTaken = t->batchLast = NULL;
  __atomic_store_n(&t->batchNext, NULL, __ATOMIC_RELEASE);
}

/* Takes the rest of a user slot's queue as the batch. Under the thread's mutex, with no batch. */
static void TakeBatch(ZarvoThread* t, int slot) {
  Qorvlist* items = &t->slots[slot].queue.items;
  if (items->head == NULL) return;
  t->batchSlot = slot;
  t->batchFirst = items->head;
  t->batchEnd = items->tail;
  t->batchLast = items->tail;
  t->batchCount = items->size;
  t->batchLeft = items->size;
  t->batchTaken = NULL;
  t->batchTakenCount = 0;
  Qorvlist_init(items);
  __atomic_store_n(&t->batchNext, t->batchFirst, __ATOMIC_RELEASE);
}

/* The batch's next message, taken without the mutex, when the batch's slot comes first among
 * slots (no earlier one has a message queued); NULL otherwise. On the thread itself. */
static TQueMessage* TakeFromBatch(ZarvoThread* t, const int* slots, int count, int* slot_out) {
  if (t->batchSlot == 0) return NULL;
  uint64_t earlier = 0;
  int i = 0;
  while (i < count && slots[i] != t->batchSlot) earlier |= SlotBit(slots[i++]);
  if (i == count) return NULL;
  if ((__atomic_load_n(&t->pending, __ATOMIC_ACQUIRE) & earlier) != 0) return NULL;
  Qorvlist_node* n = __atomic_exchange_n(&t->batchNext, BATCH_BUSY, __ATOMIC_ACQUIRE);
  if (n == BATCH_BUSY) return NULL; /* a cancel holds it; it gives it back under the mutex */
  if (n == NULL) {
    __atomic_store_n(&t->batchNext, NULL, __ATOMIC_RELEASE);
    return NULL;
  }
  TQueMessage* m = n->data;
  Qorvlist_node* next = n == t->batchLast ? NULL : n->next;
  t->batchTaken = n;
  ++t->batchTakenCount;
  --t->batchLeft;
  __atomic_store_n(&t->batchNext, next, __ATOMIC_RELEASE);
  if (slot_out != NULL) *slot_out = t->batchSlot;
  return m;
}

/* Releases (filter NULL or non-zero) or keeps, in order, the batch's messages not yet taken.
 * Under the thread's mutex, from any thread. */
static void CancelInBatch(ZarvoThread* t, ZarvoThreadMessageFilter filter, void* data) {
  Qorvlist_node* next;
  for (;;) {
    next = __atomic_load_n(&t->batchNext, __ATOMIC_ACQUIRE);
    if (next != BATCH_BUSY && __atomic_compare_exchange_n(&t->batchNext, &next, BATCH_BUSY, 0,
                                                          __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
      break;
    CpuRelax(); /* the thread holds the cursor for a few instructions */
  }
  if (next == NULL) {
    __atomic_store_n(&t->batchNext, NULL, __ATOMIC_RELEASE);
    return;
  }
  /* Kept messages move up, in order, into the nodes from the cursor on. */
  Qorvlist_node* to = next;
  Qorvlist_node* last_kept = NULL;
  uint32_t kept = 0;
  const uint32_t left = t->batchLeft;
  Qorvlist_node* n = next;
  for (uint32_t i = 0; i < left; ++i, n = n->next) {
    TQueMessage* m = n->data;
    if (filter == NULL || filter(data, m) != 0) {
      Finish(m, ZARVO_ERROR_ENGINE_NOT_ACTIVE);
    } else {
      to->data = m;
      last_kept = to;
      to = to->next;
      ++kept;
    }
  }
  t->batchLeft = kept;
  if (kept != 0) t->batchLast = last_kept;
  __atomic_store_n(&t->batchNext, kept != 0 ? next : NULL, __ATOMIC_RELEASE);
}

/* The oldest message of the first non-empty slot in order; *slot_out gets its slot. The further
 * messages of a user slot become the batch. Under the thread's mutex, with no batch. */
static TQueMessage* TakeFirst(ZarvoThread* t, const int* slots, int count, int* slot_out) {
  for (int i = 0; i < count; ++i) {
    TQueMessage* m = Qorvq_pop(&t->slots[slots[i]].queue);
    if (m != NULL) {
      if (slot_out != NULL) *slot_out = slots[i];
      if (slots[i] >= kFirstUserSlot) {
        TakeBatch(t, slots[i]);
        NotePending(t, slots[i]);
      }
      return m;
    }
  }
  return NULL;
}

/* Polls the user slots' pending bits a short bounded while before the thread sleeps: a poster
 * that keeps up finds the thread awake and need not wake it (a system call each time). 1 when
 * a message came. */
static int SpinFor(ZarvoThread* t, const int* slots, int count) {
  if (__atomic_load_n(&g_spin, __ATOMIC_RELAXED) <= 0) return 0;
  uint64_t mask = 0;
  for (int i = 0; i < count; ++i) {
    if (slots[i] < kFirstUserSlot) return 0;
    mask |= SlotBit(slots[i]);
  }
  for (int r = 0; r < kSpinRounds; ++r) {
    if ((__atomic_load_n(&t->pending, __ATOMIC_ACQUIRE) & mask) != 0) return 1;
    CpuRelax();
  }
  return 0;
}

static TQueMessage* WaitOnSlots(ZarvoThread* t, const int* slots, int count, int ms,
                                int* slot_out) {
  TQueMessage* m = TakeFromBatch(t, slots, count, slot_out);
  if (m != NULL) return m;
  native_mutex_take(t->mutex, 0);
  PutBatchBack(t);
  m = TakeFirst(t, slots, count, slot_out);
  if (m == NULL && ms > 0) {
    native_mutex_given(t->mutex);
    SpinFor(t, slots, count);
    native_mutex_take(t->mutex, 0);
    /* Looked at again under the mutex in any case: a post after the poll saw no waiting flag. */
    m = TakeFirst(t, slots, count, slot_out);
  }
  if (m == NULL) {
    for (int i = 0; i < count; ++i) t->slots[slots[i]].waiting = 1;
    const int wait_ms = ms >= ZARVO_THREAD_WAIT_FOREVER ? NATIVE_EVENT_WAIT_FOREVER : ms;
    for (;;) {
      native_mutex_given(t->mutex);
      const int rc = native_event_wait(t->event, wait_ms);
      native_mutex_take(t->mutex, 0);
      if (rc == 1) {
        /* A post may have come between the time-out and taking the mutex. */
        m = TakeFirst(t, slots, count, slot_out);
        break;
      }
      if (rc != 0) continue;
      m = TakeFirst(t, slots, count, slot_out);
      if (m != NULL) break;
      for (int i = 0; i < count; ++i) t->slots[slots[i]].waiting = 1;
    }
    for (int i = 0; i < count; ++i) t->slots[slots[i]].waiting = 0;
  }
  native_mutex_given(t->mutex);
  return m;
}

/* Releases every message of slots [from, 68] unhandled. Under the thread's mutex. */
static void DrainSlots(ZarvoThread* t, int from) {
  PutBatchBack(t);
  for (int i = from; i <= ZARVO_THREAD_SLOTS; ++i) {
    t->slots[i].waiting = 0;
    TQueMessage* m;
    while ((m = Qorvq_pop(&t->slots[i].queue)) != NULL) Finish(m, ZARVO_ERROR_ENGINE_NOT_ACTIVE);
    NotePending(t, i);
  }
}

static void* ZarvoThread_Main(void* arg) {
  ZarvoThread* t = arg;
  TLOG(LOGGER_LEVEL_DBG, "%s IDLE", t->threadName);
  static const int kOrder[] = {kSlotExit, kSlotRun, kSlotStop};
  for (;;) {
    int slot = 0;
    TQueMessage* m = WaitOnSlots(t, kOrder, 3, ZARVO_THREAD_WAIT_FOREVER, &slot);
    if (m == NULL) continue;
    if (slot == kSlotRun) {
      ZarvoThreadJob* job = m->payload;
      ZarvoStrlcpy(t->jobName, job->name, (int)sizeof t->jobName);
      const ZarvoThreadJobFunc fn = job->function;
      void* job_arg = job->argument;
      char job_name[64];
      ZarvoStrlcpy(job_name, job->name, (int)sizeof job_name);
      cOOPCallback done = m->done;
      TQueMessage_Release(m);
      SetState(t, ZARVO_THREAD_RUN);
      cOOPCallBack_Try(&done, (void*)(intptr_t)0);
      TLOG(LOGGER_LEVEL_DBG, "%s RUN <%s>", t->threadName, job_name);
      if (fn != NULL) fn(job_arg);
      SetState(t, ZARVO_THREAD_END);
      TLOG(LOGGER_LEVEL_DBG, "%s END <%s>", t->threadName, job_name);
    } else if (slot == kSlotStop) {
      cOOPCallback done = m->done;
      TQueMessage_Release(m);
      SetState(t, ZARVO_THREAD_IDLE);
      native_mutex_take(t->mutex, 0);
      DrainSlots(t, kFirstUserSlot);
      native_mutex_given(t->mutex);
      TLOG(LOGGER_LEVEL_DBG, "%s IDLE", t->threadName);
      ZarvoStrlcpy(t->jobName, t->threadName, (int)sizeof t->jobName);
      cOOPCallBack_Try(&done, (void*)(intptr_t)0);
    } else { /* exit */
      cOOPCallback done = m->done;
      TQueMessage_Release(m);
      SetState(t, ZARVO_THREAD_DEAD);
      native_mutex_take(t->mutex, 0);
      DrainSlots(t, 1);
      native_mutex_given(t->mutex);
      TLOG(LOGGER_LEVEL_DBG, "%s DEAD", t->threadName);
      /* The releasing thread frees the record once this has run: touch nothing after it. */
      cOOPCallBack_Try(&done, (void*)(intptr_t)0);
      return NULL;
    }
  }
}

static void SetEvent(void* event, void* status) {
  (void)status;
  native_event_set(event);
}

static void FreeRecord(ZarvoThread* t) {
  for (int i = 1; i <= ZARVO_THREAD_SLOTS; ++i) Qorvq_uninit(&t->slots[i].queue);
  native_event_destroy(t->event);
  native_mutex_destroy(t->mutex);
  ZarvoMemory_DebugFree(__FILE__, __LINE__, t);
}

static ZarvoThread* CreateThread(const char* name) {
  ZarvoThread* t = ZarvoMemory_DebugAlloc(__FILE__, __LINE__, sizeof *t);
  if (t == NULL) return NULL;
  memset(t, 0, sizeof *t);
  for (int i = 1; i <= ZARVO_THREAD_SLOTS; ++i) Qorvq_init(&t->slots[i].queue);
  ZarvoStrlcpy(t->threadName, name != NULL ? name : "null", (int)sizeof t->threadName);
  ZarvoStrlcpy(t->jobName, t->threadName, (int)sizeof t->jobName);
  t->state = ZARVO_THREAD_IDLE;
  t->mutex = native_mutex_create(t->threadName, NATIVE_MUTEX_ADAPTIVE); /* poster and thread */
  t->event = native_event_create(t->threadName, 0);
  int ok = t->mutex != NULL && t->event != NULL;
  if (ok) {
    pthread_t tid;
    /* The record is published to the new thread under its mutex (the first message), so the
     * identity stored here is seen by it. Joinable: releasing the thread waits until it has
     * left the library's code, so that the library may be unloaded after the pool. */
    native_mutex_take(t->mutex, 0);
    ok = pthread_create(&tid, NULL, ZarvoThread_Main, t) == 0;
    if (ok) t->tid = tid;
    native_mutex_given(t->mutex);
  }
  if (!ok) {
    FreeRecord(t);
    return NULL;
  }
  ++g_pool.count;
  return t;
}

/* Posts an exit and frees the record once the thread has handled it. */
static int ReleaseThread(ZarvoThread* t) {
  if (t == NULL) return ZARVO_ERROR_INVALID_HANDLE;
  if (StateOf(t) != ZARVO_THREAD_IDLE) return ZARVO_ERROR_INVALID_STATE;
  native_event_t* done = native_event_create("exit", 0);
  if (done == NULL) return ZARVO_ERROR_CREATE_HANDLE;
  TQueMessage* m = TQueMessage_New(0, NULL, NULL, SetEvent, done);
  if (m == NULL || PostToSlot(t, kSlotExit, m) != 0) {
    TQueMessage_Release(m);
    native_event_destroy(done);
    return ZARVO_ERROR_OUT_OF_MEMORY;
  }
  native_event_wait(done, NATIVE_EVENT_WAIT_FOREVER);
  native_event_destroy(done);
  pthread_join(t->tid, NULL);
  FreeRecord(t);
  return 0;
}

static void DestroyJob(void* job, void* unused) {
  (void)unused;
  ZarvoThreadJob_Release(job);
}

/* Hands the job to an IDLE thread and waits until it has taken it. */
static int StartJob(ZarvoThread* t, const char* name, ZarvoThreadJobFunc fn, void* arg) {
  if (StateOf(t) != ZARVO_THREAD_IDLE) return ZARVO_ERROR_INVALID_STATE;
  native_event_t* taken = native_event_create("job", 0);
  if (taken == NULL) return ZARVO_ERROR_CREATE_HANDLE;
  ZarvoThreadJob* job = ZarvoThreadJob_New(name, fn, arg);
  TQueMessage* m = job == NULL ? NULL : TQueMessage_New(0, job, DestroyJob, SetEvent, taken);
  if (m == NULL) {
    ZarvoThreadJob_Release(job);
    native_event_destroy(taken);
    return ZARVO_ERROR_OUT_OF_MEMORY;
  }
  if (PostToSlot(t, kSlotRun, m) != 0) {
    TQueMessage_Release(m);
    native_event_destroy(taken);
    return ZARVO_ERROR_OUT_OF_MEMORY;
  }
  native_event_wait(taken, NATIVE_EVENT_WAIT_FOREVER);
  native_event_destroy(taken);
  return 0;
}

static int SameThread(const void* key, const void* data) { return key == data; }

/* Unlinks t from list (under the pool mutex); 1 when it was there. */
static int Unlink(Qorvlist* list, ZarvoThread* t, Qorvlist_node** node_out) {
  Qorvlist_node* node = Qorvlist_search(list, SameThread, t);
  if (node == NULL) return 0;
  Qorvlist_remove(list, node);
  if (node_out != NULL) {
    *node_out = node;
  } else {
    Qorvlist_node_release(node);
  }
  return 1;
}

int ZarvoThreadPool_Init(void) {
  if (__atomic_load_n(&g_spin, __ATOMIC_RELAXED) < 0)
    __atomic_store_n(&g_spin, sysconf(_SC_NPROCESSORS_ONLN) > 1, __ATOMIC_RELAXED);
  if (g_pool.exists) {
    LOGGER_ZARVOTHREAD_INDEX = globalLogger_RegisterModule("ZARVOTHREAD");
    g_pool.count = 0;
    return 0;
  }
  g_pool.busy = Qorvlist_new();
  g_pool.idle = Qorvlist_new();
  if (g_pool.busy == NULL || g_pool.idle == NULL) {
    Qorvlist_release(g_pool.busy);
    Qorvlist_release(g_pool.idle);
    return ZARVO_ERROR_OUT_OF_MEMORY;
  }
  Qorvlist_init(g_pool.busy);
  Qorvlist_init(g_pool.idle);
  g_pool.lock = native_mutex_create("ZarvoThreadPool", 0);
  if (g_pool.lock == NULL) {
    Qorvlist_release(g_pool.busy);
    Qorvlist_release(g_pool.idle);
    return ZARVO_ERROR_CREATE_HANDLE;
  }
  g_pool.count = 0;
  g_pool.exists = 1;
  LOGGER_ZARVOTHREAD_INDEX = globalLogger_RegisterModule("ZARVOTHREAD");
  return 0;
}

int ZarvoThreadPool_Uninit(void) {
  if (!g_pool.exists) return 0;
  native_mutex_take(g_pool.lock, 0);
  if (!Qorvlist_empty(g_pool.busy)) TLOG(LOGGER_LEVEL_WAR, "THREAD LEAK!!!");
  Qorvlist_node* node;
  while ((node = Qorvlist_pop_front(g_pool.idle)) != NULL) {
    ReleaseThread(node->data);
    Qorvlist_node_release(node);
  }
  /* Threads still handed out keep running (nobody will join them); only the nodes that list
   * them go. */
  while ((node = Qorvlist_pop_front(g_pool.busy)) != NULL) {
    pthread_detach(((ZarvoThread*)node->data)->tid);
    Qorvlist_node_release(node);
  }
  native_mutex_given(g_pool.lock);
  native_mutex_destroy(g_pool.lock);
  Qorvlist_release(g_pool.busy);
  Qorvlist_release(g_pool.idle);
  memset(&g_pool, 0, sizeof g_pool);
  return 0;
}

ZarvoThread* ZarvoThreadPool_Alloc(const char* name, ZarvoThreadJobFunc function, void* argument) {
  if (!g_pool.exists) return NULL;
  native_mutex_take(g_pool.lock, 0);
  Qorvlist_node* node = Qorvlist_pop_front(g_pool.idle);
  ZarvoThread* t = node != NULL ? node->data : NULL;
  if (t == NULL) {
    t = CreateThread(name);
    node = t == NULL ? NULL : Qorvlist_node_new(t, 0, NULL);
    if (node == NULL) {
      if (t != NULL) ReleaseThread(t);
      native_mutex_given(g_pool.lock);
      return NULL;
    }
  }
  Qorvlist_push_back(g_pool.busy, node);
  native_mutex_given(g_pool.lock);
  if (StartJob(t, name, function, argument) != 0) {
    native_mutex_take(g_pool.lock, 0);
    Unlink(g_pool.busy, t, NULL);
    native_mutex_given(g_pool.lock);
    ReleaseThread(t);
    return NULL;
  }
  return t;
}

int ZarvoThreadPool_Free(ZarvoThread* thread) {
  if (thread == NULL) return ZARVO_ERROR_INVALID_HANDLE;
  if (StateOf(thread) != ZARVO_THREAD_IDLE) {
    native_event_t* stopped = native_event_create("stop", 0);
    if (stopped == NULL) return ZARVO_ERROR_CREATE_HANDLE;
    TQueMessage* m = TQueMessage_New(0, NULL, NULL, SetEvent, stopped);
    if (m == NULL || PostToSlot(thread, kSlotStop, m) != 0) {
      TQueMessage_Release(m);
      native_event_destroy(stopped);
      return ZARVO_ERROR_OUT_OF_MEMORY;
    }
    native_event_wait(stopped, NATIVE_EVENT_WAIT_FOREVER);
    native_event_destroy(stopped);
  }
  if (!g_pool.exists) return 0;
  native_mutex_take(g_pool.lock, 0);
  Qorvlist_node* node = NULL;
  if (Unlink(g_pool.busy, thread, &node)) Qorvlist_push_back(g_pool.idle, node);
  native_mutex_given(g_pool.lock);
  return 0;
}

static int IsSelf(const void* key, const void* data) {
  (void)key;
  return pthread_equal(((const ZarvoThread*)data)->tid, pthread_self());
}

ZarvoThread* ZarvoThreadPool_Self(void) {
  if (!g_pool.exists) return NULL;
  native_mutex_take(g_pool.lock, 0);
  Qorvlist_node* node = Qorvlist_search(g_pool.busy, IsSelf, NULL);
  native_mutex_given(g_pool.lock);
  return node == NULL ? NULL : node->data;
}

int ZarvoThreadPool_ContextOf(void) { return 1; }

static int ValidKind(int kind) { return kind >= 1 && kind <= ZARVO_THREAD_USER_KINDS; }

int ZarvoThread_PostMessage(ZarvoThread* thread, TQueMessage* message) {
  if (thread == NULL) return ZARVO_ERROR_INVALID_HANDLE;
  if (message == NULL || !ValidKind(message->kind)) return ZARVO_ERROR_INVALID_PARA;
  if (StateOf(thread) != ZARVO_THREAD_RUN) return ZARVO_ERROR_INVALID_STATE;
  return PostToSlot(thread, message->kind + 4, message);
}

TQueMessage* ZarvoThread_WaitMessages(ZarvoThread* thread, const int* kinds, int count,
                                      int milliseconds) {
  if (thread == NULL || kinds == NULL || count <= 0 || count > ZARVO_THREAD_USER_KINDS) {
    return NULL;
  }
  if (!pthread_equal(thread->tid, pthread_self()) || StateOf(thread) != ZARVO_THREAD_RUN) {
    return NULL;
  }
  int slots[ZARVO_THREAD_USER_KINDS];
  for (int i = 0; i < count; ++i) {
    if (!ValidKind(kinds[i])) return NULL;
    slots[i] = kinds[i] + 4;
  }
  return WaitOnSlots(thread, slots, count, milliseconds < 0 ? 0 : milliseconds, NULL);
}

int ZarvoThread_CancelMessage(ZarvoThread* thread, int kind, ZarvoThreadMessageFilter filter,
                              void* data) {
  if (!ValidKind(kind)) return ZARVO_ERROR_INVALID_PARA;
  if (thread == NULL) return ZARVO_ERROR_INVALID_HANDLE;
  native_mutex_take(thread->mutex, 0);
  if (thread->batchSlot == kind + 4) CancelInBatch(thread, filter, data);
  Qorvq* q = &thread->slots[kind + 4].queue;
  const uint32_t n = Qorvq_size(q);
  /* Every message is taken once, in order; the kept ones go back behind, in order. */
  for (uint32_t i = 0; i < n; ++i) {
    TQueMessage* m = Qorvq_pop(q);
    if (filter == NULL || filter(data, m) != 0) {
      Finish(m, ZARVO_ERROR_ENGINE_NOT_ACTIVE);
    } else {
      Qorvq_push(q, m); /* a spare node is there: cannot fail */
    }
  }
  NotePending(thread, kind + 4);
  native_mutex_given(thread->mutex);
  return 0;
}

const char* ZarvoThread_GetJobName(ZarvoThread* thread) {
  return thread == NULL ? NULL : thread->jobName;
}
