/* The process logger and the log caches.
 *
 * globalLogger_Init configures the one process logger from the framework's configuration, read
 * through the reader that the configuration manager hands in when it starts
 * (globalLogger_SetConfig; without one every setting is missing and the defaults apply); until
 * it has run, and after globalLogger_Uninit, the process logger is NULL and every print through
 * it is a no-op. Init and Uninit run on the starting thread while no other thread logs; the
 * logger itself is thread-safe.
 *
 * A log cache is a named, bounded list of log files (oldest first) for scripts: a push past the
 * capacity deletes the oldest entry's file; release writes the entries kept in memory and an
 * index "<name>.logcache" in the work directory, read back by the next cache of that name.
 * Cache names are plain names and every path a cache writes, reads or deletes lies inside the
 * work directory. Each cache has its own mutex; the manager's mutex guards creation and look-up. */
#ifndef LUAC_FRAMEWORK_LIB_COMMON_LOGGER_LOG_MGR_H_
#define LUAC_FRAMEWORK_LIB_COMMON_LOGGER_LOG_MGR_H_

#include <stdint.h>

#include "luac_framework/lib/common/logger/logger.h"
#include "luac_framework/lib/portable/zarvo/zarvo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How the logger reads the framework's configuration (the configuration manager's calls, so that
 * the logger does not depend on it). */
typedef struct globalLoggerConfig {
  /* The stored text of key in section of the named configuration (valid until it changes), or
   * NULL; read at Init only. */
  const char* (*get)(const char* name, const char* section, const char* key);
  /* A new memory-layer copy of that text, or NULL; read while other threads may change it. */
  char* (*getCopy)(const char* name, const char* section, const char* key);
} globalLoggerConfig;
/* Keeps a copy of the reader (configMgr_Init hands it in, configMgr_Uninit takes it back with
 * NULL). Called on the starting thread while no other thread logs. */
void globalLogger_SetConfig(const globalLoggerConfig* config);

/* Reads section "logger" of configFile (keys "file", "filter", "output", "level", "style",
 * "flush", "maxsize", "overwrite"), falling back to "user"/"item" ("log", "log_filter",
 * "log_output", "log_level", "log_style"), and opens the process logger. Defaults: output 0,
 * level 11, style 153, flush 0, maxsize 10485760, overwrite 1, file defaultFileName else
 * "helvor.log". Filter: none "LMOD", "-1" "all", F "LMOD|F". Always 0. */
ZARVO_API int globalLogger_Init(const char* configFile, const char* defaultFileName);
/* Releases every cache (which may write files), then closes the process logger. */
ZARVO_API void globalLogger_Uninit(void);
ZARVO_API logger* globalLogger_GetInstance(void);
/* Raised by every globalLogger_Init: a module registered with an earlier process logger is
 * registered again with the new one (the new logger knows none of the earlier one's modules). */
uint32_t globalLogger_Generation(void);
ZARVO_API const char* globalLogger_GetConfigFile(void);
ZARVO_API int globalLogger_RegisterModule(const char* name);

/* The process logger's line for one module: nothing when it is off (no argument is built). */
#define GLOBAL_LOG(level, module, ...)                                        \
  do {                                                                        \
    logger* log_ = globalLogger_GetInstance();                                \
    if (logger_Enabled(log_, (level), (module)))                              \
      logger_Print(log_, (level), (module), __FILE__, __LINE__, __VA_ARGS__); \
  } while (0)

/* The same line handed to whoever writes next (logger_Hand): for a thread that must not wait for
 * the file. */
#define GLOBAL_LOG_HANDED(level, module, ...)                                \
  do {                                                                       \
    logger* log_ = globalLogger_GetInstance();                               \
    if (logger_Enabled(log_, (level), (module)))                             \
      logger_Hand(log_, (level), (module), __FILE__, __LINE__, __VA_ARGS__); \
  } while (0)

typedef struct logCache logCache;

/* The cache of that name, created on first use (capacity: "logger"/"cache" of the configuration
 * file, else "user"/"item"/"cache", else 1); NULL for a NULL or non-plain name or a failure. */
ZARVO_API logCache* logCacheMgr_GetCache(const char* name);
/* A new cache; reads and deletes "<name>.logcache" (entries past the capacity are deleted with
 * their files, oldest first; paths outside the work directory are skipped). NULL for a
 * negative capacity, a NULL or non-plain name, or a memory or mutex failure. */
ZARVO_API logCache* logCache_New(const char* name, int capacity);
/* Appends an entry; the cache takes content (a memory-layer block) on 0 only. 0; 10106 for a
 * NULL argument, length 0 or a path outside the work directory; 10101 out of memory. */
ZARVO_API int logCache_Push(logCache* cache, const char* filePath, char* content, uint32_t length);
/* A new memory-layer copy of the entry's content (from memory, else the whole file), its length
 * through length; NULL when not found. Position 1 is the oldest. */
ZARVO_API char* logCache_GetByName(logCache* cache, const char* filePath, uint32_t* length);
ZARVO_API char* logCache_GetByPosition(logCache* cache, int position, uint32_t* length);
/* With file output on in the configuration file's "logger" section: writes every in-memory
 * entry to its file and the index; then frees the cache. */
ZARVO_API void logCache_Release(logCache* cache);

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_LIB_COMMON_LOGGER_LOG_MGR_H_ */
