#define _GNU_SOURCE /* gethostbyname_r */

#include "luac_framework/lib/portable/zarvo/zarvo_adns.h"

#include <errno.h>
#include <inttypes.h>
#include <netdb.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "luac_framework/lib/common/list/Qorvdict.h"
#include "luac_framework/lib/common/list/Qorvqueue.h"
#include "luac_framework/lib/common/logger/log_mgr.h"
#include "luac_framework/lib/common/logger/logger.h"
#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"
#include "luac_framework/lib/portable/zarvo/zarvo_string.h"
#include "luac_framework/lib/portable/zarvo/zarvo_sys.h"
#include "luac_framework/lib/portable/zarvo/zarvo_thread.h"

int LOGGER_ZARVOADNS_INDEX = 0;

#define DLOG(level, ...) GLOBAL_LOG(level, LOGGER_ZARVOADNS_INDEX, __VA_ARGS__)
static ZarvoLogLimit g_systemFailures;

struct ZarvoAsyncDnsQuery {
  char host[128];
  uint32_t id;
  ZarvoAsyncDnsCallback callback;
  void* userData;
  char key[32];
  uint64_t serial; /* tells a query from a later one made at the same address */
};

/* One resolver: its thread owns it and frees it when it ends, so a new resolver made right
 * after an Uninit never shares anything with an old thread still in a lookup. */
typedef struct Resolver {
  native_mutex_t* lock;
  native_event_t* wake;
  int running;
  Qorvq pending; /* "<key>/<serial>" of the queries, oldest first */
  Qorvdict queries;
  uint64_t serials;
  int inLookup; /* a system lookup runs without the lock */
  pthread_t tid;
} Resolver;

static pthread_mutex_t g_current_lock = PTHREAD_MUTEX_INITIALIZER;
static Resolver* g_current;

static int Running(Resolver* r) { return __atomic_load_n(&r->running, __ATOMIC_ACQUIRE); }

/* Frees the queued keys and every query record. Under the resolver's lock. */
static void DropAll(Resolver* r) {
  char* key;
  while ((key = Qorvq_pop(&r->pending)) != NULL) ZarvoMemory_DebugFree(__FILE__, __LINE__, key);
  for (uint32_t b = 0; b < r->queries.bucketCount; ++b) {
    for (Qorvlist_node* n = r->queries.buckets[b].head; n != NULL; n = n->next) {
      ZarvoMemory_DebugFree(__FILE__, __LINE__, ((Qorvdict_entry*)n->data)->value);
    }
  }
  Qorvdict_uninit(&r->queries);
}

static void Destroy(Resolver* r) {
  Qorvq_uninit(&r->pending);
  Qorvdict_uninit(&r->queries);
  native_event_destroy(r->wake);
  native_mutex_destroy(r->lock);
  ZarvoMemory_DebugFree(__FILE__, __LINE__, r);
}

/* The first IPv4 address of host as text; 1 on success. */
static int Lookup(const char* host, char* out, size_t size, int* err, int* herr) {
  struct hostent he;
  struct hostent* result = NULL;
  size_t cap = 2048;
  char* buf = NULL;
  int rc;
  for (;;) {
    char* grown = realloc(buf, cap);
    if (grown == NULL) {
      free(buf);
      *err = ENOMEM;
      return 0;
    }
    buf = grown;
    rc = gethostbyname_r(host, &he, buf, cap, &result, herr);
    if (rc != ERANGE || cap >= 1u << 20) break;
    cap *= 2;
  }
  *err = rc != 0 ? rc : errno;
  int ok = 0;
  if (rc == 0 && result != NULL && result->h_addr_list != NULL && result->h_addr_list[0] != NULL) {
    if (result->h_addrtype == AF_INET) {
      ok = inet_ntop4((const unsigned char*)result->h_addr_list[0], out, (unsigned)size) != NULL;
    } else if (result->h_addrtype == AF_INET6) {
      ok = inet_ntop6((const unsigned char*)result->h_addr_list[0], out, (unsigned)size) != NULL;
    }
  }
  free(buf);
  return ok;
}

static void* ResolverMain(void* arg) {
  Resolver* r = arg;
  while (Running(r)) {
    native_event_wait(r->wake, NATIVE_EVENT_WAIT_FOREVER);
    while (Running(r)) {
      native_mutex_take(r->lock, 0);
      char* key = Qorvq_pop(&r->pending);
      if (key == NULL) {
        native_mutex_given(r->lock);
        break;
      }
      char k[64];
      ZarvoStrlcpy(k, key, (int)sizeof k);
      ZarvoMemory_DebugFree(__FILE__, __LINE__, key);
      char* slash = strchr(k, '/');
      const uint64_t serial = slash != NULL ? strtoull(slash + 1, NULL, 10) : 0;
      if (slash != NULL) *slash = '\0';
      ZarvoAsyncDnsQuery* q = Qorvdict_get(&r->queries, k);
      if (q == NULL || q->serial != serial) {
        native_mutex_given(r->lock);
        continue;
      }
      char host[256];
      ZarvoStrlcpy(host, q->host, (int)sizeof host);
      const uint32_t id = q->id;
      DLOG(LOGGER_LEVEL_DBG, "gethostbyname(%s) start [id=%d]", host, (int)id);
      r->inLookup = 1;
      native_mutex_given(r->lock);

      char ip[64] = "";
      int err = 0;
      int herr = 0;
      const int ok = Lookup(host, ip, sizeof ip, &err, &herr);
      if (!Running(r)) break; /* (inLookup stays set: Uninit did not wait for this) */

      native_mutex_take(r->lock, 0);
      r->inLookup = 0;
      q = Qorvdict_get(&r->queries, k);
      DLOG(LOGGER_LEVEL_DBG, "gethostbyname(%s), errno=%d, h_errno=%d", host, err, herr);
      /* Closed meanwhile (perhaps with a new query made at the same address): no callback. */
      if (q != NULL && q->serial == serial && Running(r)) {
        if (ok) {
          unsigned char bytes[16];
          const char* family = inet_pton4(ip, bytes, sizeof bytes) > 0 ? "v4" : "v6";
          DLOG(LOGGER_LEVEL_TRC, "gethostbyname(%s) success! ip=%s ipv=%s [id=%d]", host, ip,
               family, (int)id);
          q->callback(q->userData, id, 0, family, ip);
        } else if (herr == NETDB_INTERNAL && err != 0) {
          /* The look-up itself failed (no descriptor free to read the hosts file or ask a
           * server, say): not a name that does not resolve. */
          uint32_t times = 0;
          if (ZarvoLogLimit_Due(&g_systemFailures, 5000, &times)) {
            GLOBAL_LOG(LOGGER_LEVEL_ERR, LOGGER_ZARVOADNS_INDEX | LOGGER_MODULE_ANY_FILTER,
                       "gethostbyname(%s) failed: %s (errno %d; %u time(s) since the last line)",
                       host, strerror(err), err, (unsigned)times);
          }
          q->callback(q->userData, id, ZARVO_ERROR_CREATE_HANDLE, NULL, NULL);
        } else {
          DLOG(LOGGER_LEVEL_ERR, "gethostbyname(%s) failed!, errno=%d, h_errno=%d, [id=%d]", host,
               err, herr, (int)id);
          q->callback(q->userData, id, ZARVO_ERROR_NET_DNS, NULL, NULL);
        }
      }
      native_mutex_given(r->lock);
    }
  }
  /* Uninit cleared the flag and set the event under the lock: once the lock is free it no
   * longer touches the resolver. */
  native_mutex_take(r->lock, 0);
  native_mutex_given(r->lock);
  Destroy(r);
  return NULL;
}

int ZarvoAsyncDns_Init(void) {
  pthread_mutex_lock(&g_current_lock);
  if (g_current != NULL) {
    pthread_mutex_unlock(&g_current_lock);
    return 0;
  }
  Resolver* r = ZarvoMemory_DebugAlloc(__FILE__, __LINE__, sizeof *r);
  if (r == NULL) {
    pthread_mutex_unlock(&g_current_lock);
    return ZARVO_ERROR_OUT_OF_MEMORY;
  }
  memset(r, 0, sizeof *r);
  Qorvq_init(&r->pending);
  int ok = Qorvdict_init(&r->queries, 64) == 0;
  r->lock = native_mutex_create("adns", 0);
  r->wake = native_event_create("adns", 0);
  ok = ok && r->lock != NULL && r->wake != NULL;
  r->running = 1;
  /* Joinable: Uninit waits for an idle thread to end (see there). */
  ok = ok && pthread_create(&r->tid, NULL, ResolverMain, r) == 0;
  if (!ok) {
    Destroy(r);
    pthread_mutex_unlock(&g_current_lock);
    return ZARVO_ERROR_CREATE_HANDLE;
  }
  g_current = r;
  LOGGER_ZARVOADNS_INDEX = globalLogger_RegisterModule("ZARVOADNS");
  pthread_mutex_unlock(&g_current_lock);
  return 0;
}

ZarvoAsyncDnsQuery* ZarvoAsyncDns_Start(const char* host, uint32_t queryId,
                                        ZarvoAsyncDnsCallback callback, void* userData,
                                        int* status) {
  int rc = 0;
  ZarvoAsyncDnsQuery* q = NULL;
  unsigned char bytes[16];
  pthread_mutex_lock(&g_current_lock);
  Resolver* r = g_current;
  const char* literal = NULL;
  if (r == NULL) {
    rc = ZARVO_ERROR_CREATE_HANDLE;
  } else if (host == NULL || callback == NULL) {
    rc = ZARVO_ERROR_INVALID_PARA;
  } else if (inet_pton4(host, bytes, sizeof bytes) > 0) {
    literal = "v4";
  } else if (inet_pton6(host, bytes, sizeof bytes) > 0) {
    literal = "v6";
  } else {
    q = ZarvoMemory_DebugAlloc(__FILE__, __LINE__, sizeof *q);
    char* key = NULL;
    if (q != NULL) {
      memset(q, 0, sizeof *q);
      ZarvoStrlcpy(q->host, host, (int)sizeof q->host);
      q->id = queryId;
      q->callback = callback;
      q->userData = userData;
      /* The full address: a 32-bit cut could give two live queries one key. */
      snprintf(q->key, sizeof q->key, "%" PRIxPTR, (uintptr_t)q);
    }
    int queued = 0;
    if (q != NULL) {
      native_mutex_take(r->lock, 0);
      q->serial = ++r->serials;
      char entry[64];
      snprintf(entry, sizeof entry, "%s/%" PRIu64, q->key, q->serial);
      key = ZarvoStrdup(entry);
    }
    if (key != NULL) {
      void* value = q;
      if (Qorvdict_set(&r->queries, q->key, &value) == 0) {
        if (Qorvq_push(&r->pending, key) == 0) {
          queued = 1;
        } else {
          Qorvdict_remove(&r->queries, q->key);
        }
      }
    }
    if (q != NULL) native_mutex_given(r->lock);
    if (queued) {
      native_event_set(r->wake);
    } else {
      ZarvoMemory_DebugFree(__FILE__, __LINE__, key);
      ZarvoMemory_DebugFree(__FILE__, __LINE__, q);
      q = NULL;
      rc = ZARVO_ERROR_OUT_OF_MEMORY;
    }
  }
  pthread_mutex_unlock(&g_current_lock);
  if (status != NULL) *status = rc;
  /* A literal is its own answer, given on the caller's thread before Start returns. */
  if (literal != NULL) callback(userData, queryId, 0, literal, host);
  return q;
}

void ZarvoAsyncDns_Close(ZarvoAsyncDnsQuery* query) {
  if (query == NULL) return;
  pthread_mutex_lock(&g_current_lock);
  Resolver* r = g_current;
  if (r != NULL) {
    char key[32];
    snprintf(key, sizeof key, "%" PRIxPTR, (uintptr_t)query);
    native_mutex_take(r->lock, 0);
    /* Only a live query of this resolver is freed: an unknown handle is left alone. */
    ZarvoAsyncDnsQuery* q = Qorvdict_remove(&r->queries, key);
    native_mutex_given(r->lock);
    ZarvoMemory_DebugFree(__FILE__, __LINE__, q);
  }
  pthread_mutex_unlock(&g_current_lock);
}

int ZarvoAsyncDns_Uninit(void) {
  pthread_mutex_lock(&g_current_lock);
  Resolver* r = g_current;
  g_current = NULL;
  pthread_mutex_unlock(&g_current_lock);
  if (r == NULL) return 0;
  native_mutex_take(r->lock, 0);
  DropAll(r);
  __atomic_store_n(&r->running, 0, __ATOMIC_RELEASE);
  /* The thread ends on its own and frees the resolver. An idle one ends at once and is waited
   * for (nothing of the library runs after Uninit); one inside a system lookup is left to end
   * when the lookup returns, without a callback. */
  const int rc = native_event_set(r->wake);
  const int busy = r->inLookup;
  const pthread_t tid = r->tid;
  native_mutex_given(r->lock);
  if (busy) {
    pthread_detach(tid);
  } else {
    pthread_join(tid, NULL);
  }
  return rc;
}
