/*
 * Formats log lines and writes them to a ring in memory, a file or both, as the output bits
 * select. logger_Print formats and writes under the logger's lock, while logger_Hand formats a
 * line and only queues it under a second mutex. Whoever next prints, dumps, reads, flushes or
 * closes writes the queue out first, oldest line first. A module's index comes from
 * logger_RegisterModule, which looks its name up in the filter at that moment, so named filters
 * have to be set before the modules register.
 */
#include "luac_framework/lib/common/logger/logger.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "luac_framework/lib/common/list/Qorvdict.h"
#include "luac_framework/lib/common/rbuffer/rbuffer.h"
#include "luac_framework/lib/portable/zarvo/zarvo_file.h"
#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"
#include "luac_framework/lib/portable/zarvo/zarvo_string.h"
#include "luac_framework/lib/portable/zarvo/zarvo_sys.h"
#include "luac_framework/lib/portable/zarvo/zarvo_thread.h"

/* Counts the terminator, so a line holds at most 1023 characters and the rest is cut. */
#define LOGGER_LINE 1024
#define LOGGER_RING_MAX 2097152u
/* Bytes dropped at most when a line does not fit. The longest write is 1023 + 2 = 1025 bytes, so
   one drop makes room in any ring of at least that size. Bytes are dropped, not lines, so the
   oldest text left may begin in the middle of a line. */
#define LOGGER_RING_DROP 2048u
/* Lines handed over and not written yet, at most (more are dropped). */
#define LOGGER_HANDED_MAX 64

/* A line handed over by a thread that must not wait for the file. */
typedef struct HandedLine {
  struct HandedLine* next;
  uint32_t len;
  /* Exactly len bytes without a terminator. */
  char text[];
} HandedLine;

/* The lock guards the ring, the file and the module count; handLock guards only the queue. Where
   both are needed, lock is taken first, as WriteHanded does under it. logger_Hand takes handLock
   alone. */
struct logger {
  char fileName[256]; /* must stay first: logger_GetFileName */
  uint32_t level;
  uint32_t style;
  uint32_t output;
  uint8_t on[LOGGER_MAX_MODULES + 1]; /* index 1..256 */
  Qorvdict filter;                    /* name -> "true" */
  /* Owned copies, NULL for an index not handed out. */
  char* names[LOGGER_MAX_MODULES + 1];
  int modules; /* indices handed out; guarded by lock */
  /* NULL when ring output is off or the ring could not be made; lines then skip it. */
  rbuffer* ring;
  FILE* file;
  uint64_t fileSize; /* bytes in file; guarded by lock */
  int flush;
  uint32_t maxSize;
  int overwrite;
  native_mutex_t* lock;
  /* Lines handed over (logger_Hand), oldest first, for whoever holds the lock next. The hand's
   * own mutex is never held across a write. */
  native_mutex_t* handLock;
  HandedLine* handedFirst;
  HandedLine* handedLast;
  int handedCount;
  int handed; /* handedCount != 0, read without the hand's mutex (atomic accesses) */
};

/* Indexed by level number, so the order has to match the LOGGER_LEVEL constants. */
static const char* const kLevelNames[] = {"ERR", "WAR", "TRC", "INF", "VBS", "PRF", "DBG"};
/* Registration tests only whether a name is in the filter, so one shared value serves every name. */
static char kTrue[] = "true";

static void* Alloc(uint32_t size) { return ZarvoMemory_DebugAlloc(__FILE__, __LINE__, size); }
static void Free(void* p) { ZarvoMemory_DebugFree(__FILE__, __LINE__, p); }

/* Callers rely on this check before formatting: it keeps level inside kLevelNames and module
   inside the names array. The mask has one bit per level, so 9 (binary 1001) passes levels 0 and
   3. The any-filter bit skips the module's own switch but not the range check, and the range
   checks come before the shift and the array access that need them. */
int logger_Enabled(const logger* log, int level, int module) {
  const int any = (module & LOGGER_MODULE_ANY_FILTER) != 0;
  module &= ~LOGGER_MODULE_ANY_FILTER;
  return log != NULL && log->output != 0 && level >= 0 && level <= LOGGER_LEVEL_DBG &&
         (log->level & (1u << level)) != 0 && module >= 1 && module <= LOGGER_MAX_MODULES &&
         (any || log->on[module] != 0);
}

static void Now(ZarvoSysTime* t) {
  memset(t, 0, sizeof *t);
  ZarvoSys_GetLocalTime(t);
}

static void WriteFile(logger* log, const char* data, uint32_t len) {
  uint32_t done = 0;
  ZarvoFwrite(log->file, data, len, &done);
  /* Only the bytes reported as written count, so a short write does not inflate the size that
     decides on rotation. */
  log->fileSize += done;
}

/* The file is past its maximum size: keep it under a dated name (first free one) or drop it,
 * and start a new empty file. A file that cannot be reopened ends file output. */
static void Rotate(logger* log) {
  /* Closed before the rename, since some platforms refuse to rename an open file. */
  ZarvoFclose(log->file);
  log->file = NULL;
  if (!log->overwrite) {
    ZarvoSysTime t;
    Now(&t);
    char backup[300];
    /* The length of the dated name is where a counter goes. A name of 255 characters plus 16 for
       the date and time plus ".999" comes to 275 and fits. */
    const int base =
        ZarvoSnprintf(backup, sizeof backup, "%s.%04d%02d%02d_%02d%02d%02d", log->fileName, t.wYear,
                      t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
    /* A name that opens for reading is taken, so the dated name is tried first, then the same with
       ".1", ".2" and so on. The counter is always written at base and so replaces the one before. */
    for (int n = 1; n < 1000; ++n) {
      FILE* probe = ZarvoFopen(backup, "rb");
      if (probe == NULL) break;
      ZarvoFclose(probe);
      ZarvoSnprintf(backup + base, sizeof backup - (size_t)base, ".%d", n);
    }
    ZarvoFrename(log->fileName, backup);
  }
  /* Opening for writing empties whatever still has this name, which is how the overwrite setting
     drops the old lines. */
  log->file = ZarvoFopen(log->fileName, "wb+");
  log->fileSize = 0;
}

/* Writes one line and CR LF to the ring and the file; called under the lock. */
static void WriteLine(logger* log, const char* line, uint32_t len) {
  if ((log->output & LOGGER_OUTPUT_RING) != 0 && log->ring != NULL) {
    /* Room for the text and its CR LF is made in one go, so the two writes below belong together. */
    if (rbuffer_spacesize(log->ring) < len + 2u) {
      uint32_t drop = rbuffer_datasize(log->ring);
      if (drop > LOGGER_RING_DROP) drop = LOGGER_RING_DROP;
      rbuffer_readdone(log->ring, drop);
    }
    rbuffer_write(log->ring, line, len);
    rbuffer_write(log->ring, "\r\n", 2);
  }
  if ((log->output & LOGGER_OUTPUT_FILE) != 0 && log->file != NULL) {
    WriteFile(log, line, len);
    WriteFile(log, "\r\n", 2);
    if (log->flush) ZarvoFflush(log->file);
    /* Checked after the whole line is written, so a line is never split between two files and the
       file may pass the limit by that line. */
    if (log->fileSize > log->maxSize) Rotate(log);
  }
}

/* Writes the lines handed over, oldest first; called under the lock. */
static void WriteHanded(logger* log) {
  /* The flag spares the common case, an empty queue, a second mutex. A line queued just after this
     test waits for the next writer. */
  if (!__atomic_load_n(&log->handed, __ATOMIC_ACQUIRE)) return;
  native_mutex_take(log->handLock, 0);
  /* The whole list is detached and handLock given back before anything is written, so a thread in
     logger_Hand never waits for the file. From here on the lines belong to this thread, which
     frees each one after writing it. */
  HandedLine* line = log->handedFirst;
  log->handedFirst = log->handedLast = NULL;
  log->handedCount = 0;
  __atomic_store_n(&log->handed, 0, __ATOMIC_RELEASE);
  native_mutex_given(log->handLock);
  while (line != NULL) {
    HandedLine* next = line->next;
    WriteLine(log, line->text, line->len);
    Free(line);
    line = next;
  }
}

/* Returns NULL for a missing name or when a mutex, the memory or the filter cannot be had. A ring
   or file that cannot be opened is no failure: the logger works without it. */
logger* logger_Open(const char* fileName, uint32_t output, uint32_t level, uint32_t style,
                    int flush, uint32_t maxSize, int overwrite) {
  if (fileName == NULL) return NULL;
  native_mutex_t* lock = native_mutex_create(fileName, 0);
  if (lock == NULL) return NULL;
  native_mutex_t* handLock = native_mutex_create("logger_hand", 0);
  logger* log = handLock != NULL ? (logger*)Alloc(sizeof *log) : NULL;
  if (log == NULL) {
    native_mutex_destroy(handLock);
    native_mutex_destroy(lock);
    return NULL;
  }
  memset(log, 0, sizeof *log);
  log->lock = lock;
  log->handLock = handLock;
  log->output = output;
  /* ERR and INF (bits 0 and 3) cannot be switched off: a level of 0 becomes 9, while 11 stays 11
     and adds WAR. */
  log->level = level | 9u;
  log->style = style | 0x81u;
  log->flush = flush;
  log->maxSize = maxSize != 0 ? maxSize : LOGGER_DEFAULT_MAX_SIZE;
  log->overwrite = overwrite;
  /* A longer name is cut to 255 characters, and opening and rotating both use this copy. */
  ZarvoStrlcpy(log->fileName, fileName, (int)sizeof log->fileName);
  if (Qorvdict_init(&log->filter, 64) != 0) {
    native_mutex_destroy(handLock);
    native_mutex_destroy(lock);
    Free(log);
    return NULL;
  }

  ZarvoSysTime t;
  Now(&t);
  char banner[256];
  static const char kRule[] = "============================================================";
  const int n = ZarvoSnprintf(
      banner, sizeof banner, "%s\r\nTime  %04d/%02d/%02d %02d:%02d:%02d %03d \r\n%s\r\n", kRule,
      t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, kRule);
  if ((output & LOGGER_OUTPUT_RING) != 0) {
    /* The ring takes the smaller of the two sizes: a maximum of 10485760 gives a ring of 2097152
       bytes, one of 100000 a ring of 100000. */
    log->ring = rbuffer_new(log->maxSize < LOGGER_RING_MAX ? log->maxSize : LOGGER_RING_MAX);
    if (log->ring != NULL) rbuffer_write(log->ring, banner, (uint32_t)n);
  }
  if ((output & LOGGER_OUTPUT_FILE) != 0) {
    log->file = ZarvoFopen(log->fileName, "ab+");
    if (log->file != NULL) {
      /* The file is opened for appending, so what earlier runs left counts towards the maximum
         size. A size that is not positive counts as 0. */
      const int32_t size = ZarvoFsize(log->file);
      log->fileSize = size > 0 ? (uint64_t)size : 0;
      WriteFile(log, banner, (uint32_t)n);
      if (log->flush) ZarvoFflush(log->file);
    }
  }
  return log;
}

/* The order matters: the queue is written while the ring and file are still open, and the mutexes
   go after it because writing the queue takes handLock. */
void logger_Close(logger* log) {
  if (log == NULL) return;
  WriteHanded(log); /* no other thread logs any more */
  Qorvdict_uninit(&log->filter);
  for (int i = 0; i <= LOGGER_MAX_MODULES; ++i) Free(log->names[i]);
  rbuffer_release(log->ring);
  if (log->file != NULL) ZarvoFclose(log->file);
  native_mutex_destroy(log->handLock);
  native_mutex_destroy(log->lock);
  Free(log);
}

/* Hands out 1, 2 and so on up to the maximum, and 0 for a NULL argument or when none is left;
   logger_Enabled refuses 0, so such a module stays silent. Names are not compared, so registering
   one twice gives two indices. */
int logger_RegisterModule(logger* log, const char* name) {
  if (log == NULL || name == NULL) return 0;
  native_mutex_take(log->lock, 0x7fffffff);
  int index = 0;
  if (log->modules < LOGGER_MAX_MODULES) {
    index = ++log->modules;
    /* Every name is kept, for the lines written whatever the filter. */
    Free(log->names[index]);
    log->names[index] = ZarvoStrdup(name);
    /* The switch may be on already, set for all indices by the filter "all". */
    if (log->on[index] || Qorvdict_get(&log->filter, name) != NULL) log->on[index] = 1;
  }
  native_mutex_given(log->lock);
  return index;
}

/* Only a first name of "all" is special: it switches on every index at once, registered or not,
   and the names after it are ignored. In "X|all" the second is an ordinary module name. Calls add
   to the filter and switch nothing off. No lock is taken, so this belongs to the time before other
   threads use the logger. */
void logger_SetModuleFilter(logger* log, const char* filter) {
  if (log == NULL || filter == NULL) return;
  char* names[LOGGER_MAX_MODULES];
  const int count = ZarvoStrSplit(filter, '|', names, LOGGER_MAX_MODULES);
  for (int i = 0; i < count; ++i) {
    if (i == 0 && strcmp(names[0], "all") == 0) {
      memset(log->on + 1, 1, LOGGER_MAX_MODULES);
    } else if (!(count > 0 && strcmp(names[0], "all") == 0)) {
      void* value = kTrue;
      Qorvdict_set(&log->filter, names[i], &value);
    }
  }
  for (int i = 0; i < count; ++i) ZarvoMemory_DebugFree(__FILE__, __LINE__, names[i]);
}

/* Appends a field at *len, keeping the line within LOGGER_LINE - 1 characters. */
static void Append(char* line, int* len, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
static void Append(char* line, int* len, const char* format, ...) {
  if (*len >= LOGGER_LINE - 1) return;
  va_list ap;
  va_start(ap, format);
  const int n = vsnprintf(line + *len, (size_t)(LOGGER_LINE - *len), format, ap);
  va_end(ap);
  /* vsnprintf returns the length it wanted, not what it wrote, hence the cap: a field of 50
     characters at position 1000 writes 23 and leaves the length at 1023. */
  if (n > 0) *len = *len + n < LOGGER_LINE - 1 ? *len + n : LOGGER_LINE - 1;
}

static const char* BaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    /* Both separators count, so a path written with backslashes is cut down to its last part too. */
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

/* Builds a line (the style's fields, then the message) in text; its length. */
static int FormatLine(logger* log, char* text, int level, int module, const char* sourceFile,
                      int line, const char* format, va_list ap)
    __attribute__((format(printf, 7, 0)));
static int FormatLine(logger* log, char* text, int level, int module, const char* sourceFile,
                      int line, const char* format, va_list ap) {
  int len = 0;
  text[0] = '\0';
  const uint32_t style = log->style;
  ZarvoSysTime t;
  /* A handed line therefore carries the time of logger_Hand, not the later time of writing. */
  Now(&t);
  Append(text, &len, "[%04d/%02d/%02d %02d:%02d:%02d %03d]", t.wYear, t.wMonth, t.wDay, t.wHour,
         t.wMinute, t.wSecond, t.wMilliseconds);
  if (style & LOGGER_STYLE_PID) Append(text, &len, "[Px%x]", (unsigned)ZarvoSys_GetProcessID());
  if (style & LOGGER_STYLE_TID) {
    Append(text, &len, "[Tx%x]", (unsigned)(uintptr_t)ZarvoSys_GetThreadID());
  }
  if (style & LOGGER_STYLE_LEVEL) Append(text, &len, "[%3s]", kLevelNames[level]);
  if (style & LOGGER_STYLE_MODULE) {
    const char* name = log->names[module] != NULL ? log->names[module] : "null";
    /* Padded and cut to ten characters, so the columns line up whatever the name's length. */
    Append(text, &len, " %-10.10s", name);
  }
  if (style & LOGGER_STYLE_FILE) {
    Append(text, &len, " %-10.10s", sourceFile != NULL ? BaseName(sourceFile) : "unkown");
  }
  if (style & LOGGER_STYLE_LINE) Append(text, &len, " %-4d", line);
  /* The blank and the terminator need two bytes; a line already at 1023 characters goes out
     without its message. */
  if (len < LOGGER_LINE - 1) {
    text[len++] = ' ';
    text[len] = '\0';
    const int n = vsnprintf(text + len, (size_t)(LOGGER_LINE - len), format, ap);
    if (n > 0) len = len + n < LOGGER_LINE - 1 ? len + n : LOGGER_LINE - 1;
  }
  return len;
}

void logger_Print(logger* log, int level, int module, const char* sourceFile, int line,
                  const char* format, ...) {
  if (!logger_Enabled(log, level, module) || format == NULL) return;
  module &= ~LOGGER_MODULE_ANY_FILTER;
  char text[LOGGER_LINE];
  native_mutex_take(log->lock, 0x7fffffff);
  /* Queued lines go out before this one, under the same hold of the lock, which keeps them ahead
     of it in ring and file. */
  WriteHanded(log);
  va_list ap;
  va_start(ap, format);
  const int len = FormatLine(log, text, level, module, sourceFile, line, format, ap);
  va_end(ap);
  WriteLine(log, text, (uint32_t)len);
  native_mutex_given(log->lock);
}

/* Takes neither the logger's lock nor the file. The text is complete before it is queued, so the
   arguments need not outlive the call. When memory runs out or the queue is full the line is lost
   without a sign. */
void logger_Hand(logger* log, int level, int module, const char* sourceFile, int line,
                 const char* format, ...) {
  if (!logger_Enabled(log, level, module) || format == NULL) return;
  module &= ~LOGGER_MODULE_ANY_FILTER;
  char text[LOGGER_LINE];
  va_list ap;
  va_start(ap, format);
  const int len = FormatLine(log, text, level, module, sourceFile, line, format, ap);
  va_end(ap);
  HandedLine* handed = (HandedLine*)Alloc((uint32_t)(sizeof *handed + (size_t)len));
  if (handed == NULL) return;
  handed->next = NULL;
  handed->len = (uint32_t)len;
  memcpy(handed->text, text, (size_t)len);
  native_mutex_take(log->handLock, 0);
  /* With 64 lines waiting, the 65th is dropped and the older ones stay. */
  if (log->handedCount < LOGGER_HANDED_MAX) {
    if (log->handedLast != NULL) {
      log->handedLast->next = handed;
    } else {
      log->handedFirst = handed;
    }
    log->handedLast = handed;
    ++log->handedCount;
    /* Set while handLock is held, so the flag cannot disagree with the count once the mutex is
       given back. */
    __atomic_store_n(&log->handed, 1, __ATOMIC_RELEASE);
    /* The queue owns the line now; clearing the pointer keeps the Free below from releasing it. */
    handed = NULL;
  }
  native_mutex_given(log->handLock);
  Free(handed); /* dropped: too many wait already */
}

/* Dumps under the DBG level alone, with no module filter. The lock is held throughout, so no other
   line comes between the rows, which carry no time or other style fields. */
void logger_Dump(logger* log, const void* data, uint32_t length) {
  if (log == NULL || data == NULL || length == 0 || log->output == 0 ||
      (log->level & (1u << LOGGER_LEVEL_DBG)) == 0) {
    return;
  }
  const unsigned char* bytes = (const unsigned char*)data;
  native_mutex_take(log->lock, 0x7fffffff);
  WriteHanded(log);
  for (uint32_t at = 0; at < length; at += 16) {
    /* A row needs 8 characters for the offset, 50 for the bytes, 2 blanks and up to 18 for the
       text, 78 in all; a ten-digit offset makes it 82. */
    char text[128];
    int len = snprintf(text, sizeof text, "%06u  ", (unsigned)at);
    for (uint32_t i = 0; i < 16; ++i) {
      const char* gap = (i == 7 || i == 15) ? "  " : " ";
      if (at + i < length) {
        len += snprintf(text + len, sizeof text - (size_t)len, "%02x%s", bytes[at + i], gap);
      } else {
        /* Blanks stand in for bytes past the end, so the text column of a short last row lines up
           with the others. */
        len += snprintf(text + len, sizeof text - (size_t)len, "  %s", gap);
      }
    }
    text[len++] = ' ';
    text[len++] = ' ';
    for (uint32_t i = 0; i < 16 && at + i < length; ++i) {
      const unsigned char c = bytes[at + i];
      /* Anything outside 0x20 to 0x7e becomes a dot, so a CR or LF in the data cannot break the
         row. */
      text[len++] = (c >= 0x20 && c < 0x7f) ? (char)c : '.';
      if (i == 7 || i == 15) text[len++] = ' ';
    }
    WriteLine(log, text, (uint32_t)len);
  }
  native_mutex_given(log->lock);
}

/* Takes everything out of the ring; the caller owns the returned block, which has no terminator.
   NULL means no ring, an empty one or no memory, and in the last case the ring keeps its content
   for a later call. */
char* logger_Read(logger* log, uint32_t* length) {
  if (length != NULL) *length = 0;
  if (log == NULL || log->ring == NULL) return NULL;
  native_mutex_take(log->lock, 0x7fffffff);
  WriteHanded(log);
  char* out = NULL;
  const uint32_t n = rbuffer_datasize(log->ring);
  if (n != 0 && (out = (char*)Alloc(n)) != NULL) {
    rbuffer_read(log->ring, out, n);
    if (length != NULL) *length = n;
  }
  native_mutex_given(log->lock);
  return out;
}

/* The pointer leads into the logger itself and ends with logger_Close. */
const char* logger_GetFileName(logger* log) { return log == NULL ? NULL : log->fileName; }

void logger_Flush(logger* log) {
  if (log == NULL) return;
  native_mutex_take(log->lock, 0);
  /* Lines still queued are written first, so the flush covers them too. */
  WriteHanded(log);
  if (log->file != NULL) ZarvoFflush(log->file);
  native_mutex_given(log->lock);
}
