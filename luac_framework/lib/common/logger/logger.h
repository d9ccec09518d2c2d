/* Log file writer: a text log with a banner, a line prefix chosen by style bits, filtering by
 * level and by module, size-based rotation, an optional in-memory ring of the latest lines and
 * hex dumps.
 *
 * Thread-safety: print, dump, registration and ring reads take the logger's mutex; any thread
 * may log. A line that is dropped (level or module off, output 0) takes no lock and is not
 * formatted. logger_SetModuleFilter is not locked: call it once, before modules register and
 * before other threads log. Failures of the logger itself are never reported to a printer. */
#ifndef LUAC_FRAMEWORK_LIB_COMMON_LOGGER_LOGGER_H_
#define LUAC_FRAMEWORK_LIB_COMMON_LOGGER_LOGGER_H_

#include <stdint.h>

#include "luac_framework/lib/portable/zarvo/zarvo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Levels (index; printed name). */
#define LOGGER_LEVEL_ERR 0
#define LOGGER_LEVEL_WAR 1
#define LOGGER_LEVEL_TRC 2
#define LOGGER_LEVEL_INF 3
#define LOGGER_LEVEL_VBS 4
#define LOGGER_LEVEL_PRF 5
#define LOGGER_LEVEL_DBG 6

/* Output bits. */
#define LOGGER_OUTPUT_FILE 0x01
#define LOGGER_OUTPUT_RING 0x04

/* Style bits, written in this order. */
#define LOGGER_STYLE_TIME 0x01    /* "[YYYY/MM/DD hh:mm:ss mmm]", always on */
#define LOGGER_STYLE_PID 0x02     /* "[Px%x]" */
#define LOGGER_STYLE_TID 0x04     /* "[Tx%x]" */
#define LOGGER_STYLE_LEVEL 0x08   /* "[INF]" */
#define LOGGER_STYLE_MODULE 0x10  /* " %-10s", cut to 10 */
#define LOGGER_STYLE_FILE 0x20    /* " %-10s" source base name, cut to 10 */
#define LOGGER_STYLE_LINE 0x40    /* " %-4d" */
#define LOGGER_STYLE_MESSAGE 0x80 /* " " message, always on */

#define LOGGER_MAX_MODULES 256
/* Or'd into a module index: the line is written whatever the module filter (the framework's own
 * errors, such as an engine thread its stop gave up on); level and output still apply. */
#define LOGGER_MODULE_ANY_FILTER 0x10000
#define LOGGER_DEFAULT_MAX_SIZE 10485760u

typedef struct logger logger;

/* A new logger writing fileName (the file layer's path rule; opened for appending when output
 * has LOGGER_OUTPUT_FILE). level and style are bit masks (ERR and INF, time and message are
 * always on); maxSize 0 means LOGGER_DEFAULT_MAX_SIZE. Past maxSize the file restarts empty
 * (overwrite 1) or is kept as "<file>.YYYYMMDD_hhmmss" (overwrite 0; "….1", "….2" when taken).
 * NULL for a NULL name or when the mutex or memory cannot be had. */
ZARVO_API logger* logger_Open(const char* fileName, uint32_t output, uint32_t level, uint32_t style,
                              int flush, uint32_t maxSize, int overwrite);
ZARVO_API void logger_Close(logger* log);
/* The next module index, 1 to 256; 0 when 256 are registered or an argument is NULL. The
 * module logs only when the filter switched it on ("all" or its name). */
ZARVO_API int logger_RegisterModule(logger* log, const char* name);
/* "all" switches every module on; otherwise names separated by "|". */
ZARVO_API void logger_SetModuleFilter(logger* log, const char* filter);
/* One line (cut to 1023 characters before CR LF). sourceFile may be NULL. */
ZARVO_API void logger_Print(logger* log, int level, int module, const char* sourceFile, int line,
                            const char* format, ...) __attribute__((format(printf, 6, 7)));
/* As logger_Print, for a thread that must not wait for the file or for another thread's write
 * (a stop that must keep its bound): the line is built at once and handed over, and the next
 * print, dump, ring read, flush or close writes it before its own. It neither takes the lock
 * nor writes; at most 64 lines wait, more are dropped. */
void logger_Hand(logger* log, int level, int module, const char* sourceFile, int line,
                 const char* format, ...) __attribute__((format(printf, 6, 7)));
/* A hex dump of length bytes, 16 a line, when the DBG level is on. */
ZARVO_API void logger_Dump(logger* log, const void* data, uint32_t length);
/* Everything the ring holds as a new memory-layer buffer (the caller frees it), the ring then
 * empty; NULL when the ring is off or empty. */
ZARVO_API char* logger_Read(logger* log, uint32_t* length);
ZARVO_API const char* logger_GetFileName(logger* log);
/* Writes the lines handed over and the file's buffered lines out (under the logger's lock);
 * nothing for NULL. */
void logger_Flush(logger* log);

/* Whether a line at level for module would be written; lets a caller skip building arguments. */
int logger_Enabled(const logger* log, int level, int module);

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_LIB_COMMON_LOGGER_LOGGER_H_ */
