/* File layer of the zarvo platform layer: the process-wide work and library directories, the
 * path rule, and thin wrappers over buffered files and directory calls. The directories are set
 * at start-up, before other threads run, and only read afterwards (no lock).
 *
 * Path rule: "abspath:" + rest stands for the rest; a name beginning with "/" is used as it is;
 * otherwise a leading "./" or ".\" is dropped and the name goes under the work directory
 * (work files) or directly behind the library directory (library files). At most 511
 * characters. */
#ifndef LUAC_FRAMEWORK_LIB_PORTABLE_ZARVO_ZARVO_FILE_H_
#define LUAC_FRAMEWORK_LIB_PORTABLE_ZARVO_ZARVO_FILE_H_

#include <stdint.h>
#include <stdio.h>

#include "luac_framework/lib/portable/zarvo/zarvo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZARVO_PATH_MAX 512
#define ZARVO_WORKDIR_MAX 384

/* dir + "/helvor" ("helvor" for NULL or empty), made with mode 0774 (not its parents). Longer
 * than 384 characters: ZARVO_ERROR_INVALID_PARA_VALUE and nothing changes. Otherwise the result
 * of making the directory (0, or -1 also when it exists). */
ZARVO_API int ZarvoFsetworkdir(const char* dir);
/* dir (at most 383 characters) with a trailing "/"; empty for NULL or empty. 0. */
ZARVO_API int ZarvoFsetlibdir(const char* dir);
ZARVO_API const char* ZarvoFgetworkdir(void);
/* Writes the work path (out: ZARVO_PATH_MAX bytes); its length; 0 for NULL arguments. */
ZARVO_API int ZarvoFgetfullPath(char* out, const char* name);
/* Writes the library path; its length; 0 for NULL arguments. */
ZARVO_API int ZarvoFgetfulllibPath(char* out, const char* name);

ZARVO_API FILE* ZarvoFopen(const char* name, const char* mode);
ZARVO_API int ZarvoFclose(FILE* file);
ZARVO_API int ZarvoFseek(FILE* file, int origin, int offset);
/* The length in bytes; the position is kept. -1 for NULL or when it cannot be told. */
ZARVO_API int32_t ZarvoFsize(FILE* file);
/* -1 for NULL file or buffer or length 0; *count (0 first) gets the bytes moved; 0 when all
 * were moved, else -2. */
ZARVO_API int ZarvoFread(FILE* file, void* buf, uint32_t len, uint32_t* count);
ZARVO_API int ZarvoFwrite(FILE* file, const void* data, uint32_t len, uint32_t* count);
ZARVO_API char* ZarvoFgets(FILE* file, char* buf, int size);
ZARVO_API int ZarvoFputs(FILE* file, const char* text);
ZARVO_API int ZarvoFeof(FILE* file);
ZARVO_API int ZarvoFflush(FILE* file);
/* ZARVO_ERROR_INVALID_PARA for NULL names; else the system call's result (-1 with errno). */
ZARVO_API int ZarvoFmkdir(const char* name, int mode); /* mode 0: 0774 */
ZARVO_API int ZarvoFrename(const char* old_name, const char* new_name);
ZARVO_API int ZarvoFdelete(const char* name);
/* Makes every missing directory along the work path with mode. 0; -1 with errno (ENOTDIR over
 * a plain file); ZARVO_ERROR_INVALID_PARA for NULL or an empty path; ZARVO_ERROR_OUT_OF_MEMORY. */
ZARVO_API int ZarvoFmkdirs(const char* name, int mode);

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_LIB_PORTABLE_ZARVO_ZARVO_FILE_H_ */
