/*
 * Runs the process logger and a set of named caches that keep log contents in memory. Init reads
 * its settings through the reader given to globalLogger_SetConfig, so that call has to come first;
 * it opens the logger and sets up the cache manager, and Uninit takes them down again, caches
 * first. A cache holds its entries oldest first and deletes the oldest files when it has too many.
 * At release it can write its contents to disk with an index of paths, which the next cache of
 * that name loads.
 */
#include "luac_framework/lib/common/logger/log_mgr.h"

#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "luac_framework/lib/common/list/Qorvdict.h"
#include "luac_framework/lib/common/list/Qorvlist.h"
#include "luac_framework/lib/portable/zarvo/zarvo_file.h"
#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"
#include "luac_framework/lib/portable/zarvo/zarvo_string.h"
#include "luac_framework/lib/portable/zarvo/zarvo_thread.h"

#define DEFAULT_LOG_FILE "helvor.log"
#define CACHE_INDEX_SUFFIX ".logcache"

/* Process-wide: written by Init/Uninit on the starting thread only. */
static logger* g_globalLogger = NULL;
static uint32_t g_generation = 0; /* raised by every Init */
static char* g_configFile = NULL; /* the configuration file given at Init (own copy) */
/* The configuration reader handed in by the configuration manager; empty while none is. */
static globalLoggerConfig g_config;

/* Lives in the payload of its list node, so releasing the node frees this record as well; path and
   content are separate blocks that the entry owns. */
typedef struct logCacheEntry {
  char* path;
  char* content; /* NULL: the file is on disk */
  uint32_t length;
} logCacheEntry;

struct logCache {
  char* name;
  uint32_t capacity;
  Qorvlist entries; /* of logCacheEntry (node payloads), oldest first; guarded by lock */
  native_mutex_t* lock;
};

/* The cache manager; exists between Init and Uninit. */
static native_mutex_t* g_cacheLock = NULL;
static Qorvlist g_caches; /* of logCache*, guarded by g_cacheLock */
static Qorvdict g_byName; /* name -> logCache*, guarded by g_cacheLock */

static void* Alloc(uint32_t size) { return ZarvoMemory_DebugAlloc(__FILE__, __LINE__, size); }
static void Free(void* p) { ZarvoMemory_DebugFree(__FILE__, __LINE__, p); }

/* Uses fallback for a missing text only: a text without digits gives 0, and "-1" wraps to
   4294967295. */
static uint32_t Number(const char* text, uint32_t fallback) {
  return text != NULL ? (uint32_t)strtol(text, NULL, 10) : fallback;
}

void globalLogger_SetConfig(const globalLoggerConfig* config) {
  if (config != NULL) {
    g_config = *config;
  } else {
    memset(&g_config, 0, sizeof g_config);
  }
}

static const char* ConfigGet(const char* name, const char* section, const char* key) {
  return g_config.get != NULL ? g_config.get(name, section, key) : NULL;
}

static char* ConfigGetCopy(const char* name, const char* section, const char* key) {
  return g_config.getCopy != NULL ? g_config.getCopy(name, section, key) : NULL;
}

/* The first of the section "logger" key of the configuration file and the "user"/"item" key. */
static const char* Setting(const char* key, const char* userKey) {
  const char* v = ConfigGet(g_configFile, "logger", key);
  if (v == NULL && userKey != NULL) v = ConfigGet("user", "item", userKey);
  return v;
}

/* Starts over when already running. A value in the configuration file wins over the "user" one,
   and built-in defaults come last. The result is 0 even if logger_Open gives NULL, in which case
   globalLogger_GetInstance returns NULL too. */
int globalLogger_Init(const char* configFile, const char* defaultFileName) {
  if (g_globalLogger != NULL || g_cacheLock != NULL) globalLogger_Uninit();
  ++g_generation;
  Free(g_configFile);
  g_configFile = configFile != NULL ? ZarvoStrdup(configFile) : NULL;

  const char* file = Setting("file", "log");
  if (file == NULL) file = defaultFileName != NULL ? defaultFileName : DEFAULT_LOG_FILE;
  const uint32_t output = Number(Setting("output", "log_output"), 0);
  const uint32_t level = Number(Setting("level", "log_level"), 11);
  const uint32_t style = Number(Setting("style", "log_style"), 153);
  const int flush = (int)Number(Setting("flush", NULL), 0);
  uint32_t maxSize = Number(Setting("maxsize", NULL), LOGGER_DEFAULT_MAX_SIZE);
  if (maxSize == 0) maxSize = LOGGER_DEFAULT_MAX_SIZE;
  const int overwrite = (int)Number(Setting("overwrite", NULL), 1);
  const char* filter = Setting("filter", "log_filter");

  logger* log = logger_Open(file, output, level, style, flush, maxSize, overwrite);
  if (log != NULL) {
    if (filter == NULL) {
      logger_SetModuleFilter(log, "LMOD");
    } else if (strcmp(filter, "-1") == 0) {
      logger_SetModuleFilter(log, "all");
    } else {
      /* Room for "LMOD|" (5 bytes) and the closing NUL: the filter "net" needs 3 + 6 = 9 bytes. */
      const size_t n = strlen(filter) + 6;
      char* joined = (char*)Alloc((uint32_t)n);
      if (joined != NULL) {
        ZarvoSnprintf(joined, (int)n, "LMOD|%s", filter);
        logger_SetModuleFilter(log, joined);
        Free(joined);
      }
    }
  }
  g_globalLogger = log;

  /* A non-NULL g_cacheLock also marks the cache manager as running; Init, Uninit and
     logCacheMgr_GetCache test it. */
  g_cacheLock = native_mutex_create("logCacheMgr", 0);
  Qorvlist_init(&g_caches);
  Qorvdict_init(&g_byName, 32);
  return 0;
}

/* Closing the process logger writes out what it buffered, which waits for as long as a disk that
 * does not answer: the close runs on a helper that the stop waits for at most
 * LOG_CLOSE_BOUND_MS. Past it the helper goes on alone and closes the file once the disk answers
 * (nothing else uses the logger any more); within it, it is joined. */
#define LOG_CLOSE_BOUND_MS 500

typedef struct LogCloser {
  logger* log;
  native_event_t* done;
  _Atomic int refs; /* the helper's and the stop's */
} LogCloser;

static void CloserUnref(LogCloser* c) {
  /* atomic_fetch_sub returns the count before the subtraction: the first caller sees 2 and leaves,
     the last sees 1 and frees. */
  if (atomic_fetch_sub(&c->refs, 1) != 1) return;
  native_event_destroy(c->done);
  Free(c);
}

static void* CloseLog(void* arg) {
  LogCloser* c = arg;
  logger_Close(c->log);
  /* Set after the close has returned, since the stop takes the event as proof that the file is
     closed. The helper's reference goes last; c must not be touched after it. */
  native_event_set(c->done);
  CloserUnref(c);
  return NULL;
}

static void CloseBounded(logger* log) {
  if (log == NULL) return;
  LogCloser* c = (LogCloser*)Alloc(sizeof *c);
  pthread_t helper;
  if (c != NULL) {
    c->log = log;
    c->done = native_event_create("logger_close", 0);
    /* Both references exist before the thread starts, so a helper that ends at once cannot free c
       while the stop still needs it. */
    atomic_init(&c->refs, 2);
  }
  /* Without memory, event or thread there is no helper, so c has one user and is freed directly;
     the log is then closed on this thread, with no time limit. */
  if (c == NULL || c->done == NULL || pthread_create(&helper, NULL, CloseLog, c) != 0) {
    if (c != NULL) {
      native_event_destroy(c->done);
      Free(c);
    }
    logger_Close(log);
    return;
  }
  if (native_event_wait(c->done, LOG_CLOSE_BOUND_MS) == 0) {
    pthread_join(helper, NULL);
  } else {
    pthread_detach(helper);
  }
  CloserUnref(c);
}

void globalLogger_Uninit(void) {
  if (g_cacheLock != NULL) {
    native_mutex_take(g_cacheLock, 0x7fffffff);
    Qorvlist_node* node;
    while ((node = Qorvlist_pop_front(&g_caches)) != NULL) {
      /* logCache_Release reads g_configFile to decide whether to write, so the caches go before
         that name is freed below. */
      logCache_Release((logCache*)Qorvlist_node_get(node));
      Qorvlist_node_release(node);
    }
    Qorvdict_uninit(&g_byName);
    native_mutex_given(g_cacheLock);
    native_mutex_destroy(g_cacheLock);
    g_cacheLock = NULL;
  }
  logger* log = g_globalLogger;
  /* Cleared before the close, so that globalLogger_GetInstance stops handing out a logger that a
     helper may still be closing. */
  g_globalLogger = NULL;
  CloseBounded(log);
  Free(g_configFile);
  g_configFile = NULL;
}

logger* globalLogger_GetInstance(void) { return g_globalLogger; }

uint32_t globalLogger_Generation(void) { return g_generation; }

const char* globalLogger_GetConfigFile(void) { return g_configFile; }

int globalLogger_RegisterModule(const char* name) {
  return logger_RegisterModule(g_globalLogger, name);
}

/* ---- caches ---- */

/* A cache name must not reach outside the work directory: no separators, no parent. */
static int IsPlainName(const char* name) {
  if (name == NULL || name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
    return 0;
  }
  if (strncmp(name, "abspath:", 8) == 0) return 0;
  return strchr(name, '/') == NULL && strchr(name, '\\') == NULL;
}

/* Whether the file layer puts path inside the work directory (below it, no ".." step). */
static int IsWorkPath(const char* path) {
  if (path == NULL || path[0] == '\0' || strncmp(path, "abspath:", 8) == 0) return 0;
  char full[512];
  if (ZarvoFgetfullPath(full, path) <= 0) return 0;
  const char* wd = ZarvoFgetworkdir();
  const size_t n = strlen(wd);
  /* The character after the prefix must be a slash: with "/work" as the work directory,
     "/work/a.log" passes while "/workshop/a.log" and "/work/" do not. The loop below refuses a
     ".." step but lets a name such as "..a" through. */
  if (strncmp(full, wd, n) != 0 || full[n] != '/' || full[n + 1] == '\0') return 0;
  for (const char* p = full + n; *p != '\0'; ++p) {
    if (p[0] == '/' && p[1] == '.' && p[2] == '.' && (p[3] == '/' || p[3] == '\0')) return 0;
  }
  return 1;
}

static int FileOpens(const char* path) {
  FILE* f = ZarvoFopen(path, "rb");
  if (f == NULL) return 0;
  ZarvoFclose(f);
  return 1;
}

/* The whole file as a new memory-layer block; NULL when it does not open or is empty. */
static char* ReadFile(const char* path, uint32_t* length) {
  *length = 0;
  FILE* f = ZarvoFopen(path, "rb");
  if (f == NULL) return NULL;
  const int32_t fsize = ZarvoFsize(f);
  const uint32_t size = fsize > 0 ? (uint32_t)fsize : 0;
  /* The extra byte holds a closing NUL, which is not counted in *length; logCache_New relies on it
     when the last line has no line end. */
  char* data = size != 0 ? (char*)Alloc(size + 1u) : NULL;
  uint32_t got = 0;
  if (data != NULL) {
    ZarvoFread(f, data, size, &got);
    data[got] = '\0';
    *length = got;
  }
  ZarvoFclose(f);
  return data;
}

static logCacheEntry* EntryOf(Qorvlist_node* node) {
  return (logCacheEntry*)Qorvlist_node_get(node);
}

static void FreeEntry(Qorvlist_node* node) {
  logCacheEntry* e = EntryOf(node);
  Free(e->path);
  Free(e->content);
  Qorvlist_node_release(node);
}

/* Takes the oldest entries off while more than the capacity remain, deleting their files. */
static void Trim(logCache* c) {
  /* The caller holds c->lock or, as in logCache_New, has not shared c yet. With capacity 2 and
     entries a, b, c, the file of a is deleted; capacity 0 removes even an entry just added. */
  while (Qorvlist_size(&c->entries) > c->capacity) {
    Qorvlist_node* old = Qorvlist_pop_front(&c->entries);
    ZarvoFdelete(EntryOf(old)->path);
    FreeEntry(old);
  }
}

/* Takes over content on success only. Paths are not compared, so adding one twice gives two
   entries. */
static int Append(logCache* c, const char* path, char* content, uint32_t length) {
  void* payload = NULL;
  Qorvlist_node* node = Qorvlist_node_new(NULL, sizeof(logCacheEntry), &payload);
  if (node == NULL) return ZARVO_ERROR_OUT_OF_MEMORY;
  logCacheEntry* e = (logCacheEntry*)payload;
  e->path = ZarvoStrdup(path);
  e->content = content;
  e->length = length;
  if (e->path == NULL) {
    Qorvlist_node_release(node);
    return ZARVO_ERROR_OUT_OF_MEMORY;
  }
  Qorvlist_push_back(&c->entries, node);
  return 0;
}

static char* IndexName(const char* name) {
  const size_t n = strlen(name) + sizeof CACHE_INDEX_SUFFIX;
  char* index = (char*)Alloc((uint32_t)n);
  if (index != NULL) ZarvoSnprintf(index, (int)n, "%s%s", name, CACHE_INDEX_SUFFIX);
  return index;
}

logCache* logCache_New(const char* name, int capacity) {
  if (capacity < 0 || !IsPlainName(name)) return NULL;
  logCache* c = (logCache*)Alloc(sizeof *c);
  if (c == NULL) return NULL;
  memset(c, 0, sizeof *c);
  c->capacity = (uint32_t)capacity;
  Qorvlist_init(&c->entries);
  c->name = ZarvoStrdup(name);
  char lockName[80];
  ZarvoSnprintf(lockName, (int)sizeof lockName, "logCache_%s", name);
  /* Each step runs if the one before it worked, so testing index below covers name, lock and index
     alike. */
  c->lock = c->name != NULL ? native_mutex_create(lockName, 0) : NULL;
  char* index = c->lock != NULL ? IndexName(name) : NULL;
  if (index == NULL) {
    if (c->lock != NULL) native_mutex_destroy(c->lock);
    Free(c->name);
    Free(c);
    return NULL;
  }
  uint32_t len = 0;
  char* text = ReadFile(index, &len);
  if (text != NULL) {
    char* p = text;
    char* end = text + len;
    /* Splits the index in place. In "a.log\r\nb.log" q stops at the \r, which becomes NUL, and the
       \n is skipped before the next name; the last name ends at text + len, where ReadFile keeps
       its extra byte. */
    while (p < end) {
      char* q = p;
      while (q < end && *q != '\r' && *q != '\n') ++q;
      *q = '\0';
      /* Trim may later delete these files, so a path outside the work directory is dropped, as is
         one that no longer opens. */
      if (IsWorkPath(p) && FileOpens(p)) Append(c, p, NULL, 0);
      p = q + 1;
      while (p < end && (*p == '\r' || *p == '\n')) ++p;
    }
    Free(text);
    /* The capacity may be lower than when the index was written, so the oldest files can go at
       once. */
    Trim(c);
    ZarvoFdelete(index);
  }
  Free(index);
  return c;
}

/* On 0 the cache owns content and may already have freed it (capacity 0), so the caller must not
   use it again; on an error it stays the caller's. Nothing is written to disk here. */
int logCache_Push(logCache* c, const char* filePath, char* content, uint32_t length) {
  if (c == NULL || filePath == NULL || content == NULL || length == 0) {
    return ZARVO_ERROR_INVALID_PARAM;
  }
  if (!IsWorkPath(filePath)) return ZARVO_ERROR_INVALID_PARAM;
  native_mutex_take(c->lock, 0x7fffffff);
  const int rc = Append(c, filePath, content, length);
  if (rc == 0) Trim(c);
  native_mutex_given(c->lock);
  return rc;
}

/* Callers hold the lock, so the entry cannot be trimmed during the copy. The new block has exactly
   length bytes when it comes from memory; a closing NUL is added only when the file is read. */
static char* CopyOut(Qorvlist_node* node, uint32_t* length) {
  const logCacheEntry* e = EntryOf(node);
  if (e->content == NULL) return ReadFile(e->path, length);
  char* copy = (char*)Alloc(e->length);
  if (copy != NULL) {
    memcpy(copy, e->content, e->length);
    *length = e->length;
  }
  return copy;
}

char* logCache_GetByName(logCache* c, const char* filePath, uint32_t* length) {
  uint32_t dummy;
  if (length == NULL) length = &dummy;
  *length = 0;
  if (c == NULL || filePath == NULL) return NULL;
  native_mutex_take(c->lock, 0x7fffffff);
  char* out = NULL;
  for (Qorvlist_node* n = Qorvlist_peek_front(&c->entries); n != NULL;
       n = Qorvlist_peek_next(&c->entries, n)) {
    /* An exact text comparison: another spelling of the same path is not found. Of two entries
       with one path the older is returned. */
    if (strcmp(EntryOf(n)->path, filePath) == 0) {
      out = CopyOut(n, length);
      break;
    }
  }
  native_mutex_given(c->lock);
  return out;
}

char* logCache_GetByPosition(logCache* c, int position, uint32_t* length) {
  uint32_t dummy;
  if (length == NULL) length = &dummy;
  *length = 0;
  if (c == NULL || position <= 0) return NULL;
  /* Positions count from 1, the oldest. With capacity 3, position 9 becomes 3; if just two entries
     exist, the walk runs off the end and the result is NULL. */
  if ((uint32_t)position > c->capacity) position = (int)c->capacity;
  native_mutex_take(c->lock, 0x7fffffff);
  char* out = NULL;
  Qorvlist_node* n = Qorvlist_peek_front(&c->entries);
  for (int i = 1; n != NULL && i < position; ++i) n = Qorvlist_peek_next(&c->entries, n);
  if (n != NULL && position > 0) out = CopyOut(n, length);
  native_mutex_given(c->lock);
  return out;
}

static void WriteWhole(const char* path, const char* data, uint32_t len) {
  FILE* f = ZarvoFopen(path, "wb+");
  if (f == NULL) return;
  if (len != 0) ZarvoFwrite(f, data, len, NULL);
  ZarvoFclose(f);
}

/* Takes no lock: the cache must no longer be in use by others. Contents reach the disk when the
   configuration file's "output" has the LOGGER_OUTPUT_FILE bit and the index opens; otherwise they
   are freed unwritten. */
void logCache_Release(logCache* c) {
  if (c == NULL) return;
  char* text = ConfigGetCopy(g_configFile, "logger", "output");
  const uint32_t output = Number(text, 0);
  Free(text);
  FILE* index = NULL;
  if ((output & LOGGER_OUTPUT_FILE) != 0) {
    char* indexName = IndexName(c->name);
    if (indexName != NULL) index = ZarvoFopen(indexName, "wb+");
    Free(indexName);
  }
  Qorvlist_node* node;
  while ((node = Qorvlist_pop_front(&c->entries)) != NULL) {
    const logCacheEntry* e = EntryOf(node);
    if (index != NULL) {
      int listed = 0;
      if (e->content != NULL) {
        WriteWhole(e->path, e->content, e->length);
        listed = 1;
      } else {
        listed = FileOpens(e->path);
      }
      if (listed) {
        ZarvoFwrite(index, e->path, (uint32_t)strlen(e->path), NULL);
        ZarvoFwrite(index, "\r\n", 2, NULL);
      }
    }
    FreeEntry(node);
  }
  if (index != NULL) ZarvoFclose(index);
  native_mutex_destroy(c->lock);
  Free(c->name);
  Free(c);
}

/* Hands out the same cache for the same name; it stays the manager's until globalLogger_Uninit.
   Lookup and creation share one hold of g_cacheLock, so two threads cannot both create it. The
   capacity is read at creation, with 1 as the default. */
logCache* logCacheMgr_GetCache(const char* name) {
  if (!IsPlainName(name) || g_cacheLock == NULL) return NULL;
  native_mutex_take(g_cacheLock, 0x7fffffff);
  logCache* c = (logCache*)Qorvdict_get(&g_byName, name);
  if (c == NULL) {
    /* Copies: an engine may change these keys meanwhile. */
    char* cap = ConfigGetCopy(g_configFile, "logger", "cache");
    if (cap == NULL) cap = ConfigGetCopy("user", "item", "cache");
    c = logCache_New(name, cap != NULL ? (int)strtol(cap, NULL, 10) : 1);
    Free(cap);
    Qorvlist_node* node = c != NULL ? Qorvlist_node_new(c, 0, NULL) : NULL;
    /* Qorvdict_set clears the variable it is given, so it gets a copy and c stays usable. */
    void* value = c;
    /* The node is allocated before the dictionary entry, and the later push cannot fail: a cache
       ends up in both containers or in neither. */
    if (node == NULL || Qorvdict_set(&g_byName, name, &value) != 0) {
      Qorvlist_node_release(node);
      logCache_Release(c);
      c = NULL;
    } else {
      Qorvlist_push_back(&g_caches, node);
    }
  }
  native_mutex_given(g_cacheLock);
  return c;
}
