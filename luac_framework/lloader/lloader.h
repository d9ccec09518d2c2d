/* The lmod loader: finds a module by name (built-in table, dynamic table, additional table,
 * then "<name>.lmod" in the work directory), checks its container and hands back the chunk's
 * bytes; applies module patches ("lmod.patch"). Logs under the logger module "LLOADER".
 * Files on disk are used only when the process's user owns them and neither group nor others
 * may write them.
 *
 * Buffers handed out are new blocks of the memory layer that the caller owns: headers and images
 * are freed with ZarvoMemory_DebugFree (or ZarvoMemory_Free), an lmod_entry with
 * lmod_entry_release. Locking: the loader's lock (made by luaLoader_Init) is taken only by
 * update_lmodpatch, and so by luaEngine_UpdateLmodPatch; lua_dynadd_init applies the stored
 * patch at start-up before that lock exists, with nothing else running. lmod_load and the
 * readers take no lock of their own (the module tables of lua_add.h lock themselves), so they
 * may run on any thread at any time. */
#ifndef LUAC_FRAMEWORK_LLOADER_LLOADER_H_
#define LUAC_FRAMEWORK_LLOADER_LLOADER_H_

#include <stdint.h>

#include "luac_framework/lib/portable/zarvo/zarvo_types.h"
#include "luac_framework/lloader/lmod_format.h"
#include "luac_framework/lua/lua_add.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZARVO_ERROR_LMOD_NOT_FOUND ZARVO_ERROR_MODULE_NOT_FOUND

typedef struct lmod_header {
  char name[LMOD_HEADER_NAME_SIZE];
  uint32_t bodyLength;
  uint32_t codeSize;
  uint32_t bodyHash;
  char description[9];
  uint32_t ver;
  uint32_t v_sdk;
  uint32_t stamp;
  uint32_t flags;
} lmod_header;

typedef struct lmod_entry {
  lmod_header* header;
  char engineName[80];
  char* code; /* codeSize + 1 bytes, the last one zero */
  uint32_t codeLength;
} lmod_entry;

/* One row of the built-in table; the table ends with an empty name. */
typedef struct lmod_builtin {
  const char* name;
  const uint8_t* image;
  uint32_t length;
} lmod_builtin;

ZARVO_API extern int LOGGER_LLOADER_INDEX;
ZARVO_API extern const lmod_builtin lua_pre_loadlmod[];

ZARVO_API uint32_t JSHash_V(const void* data, uint32_t length);
ZARVO_API uint16_t littleend_touint16(const void* p);
ZARVO_API uint32_t littleend_touint32(const void* p);

/* The parsed header (the caller frees it with ZarvoMemory_DebugFree) or NULL. */
ZARVO_API lmod_header* read_header(const void* image, uint32_t length);
/* The header when the container passes every check for name (a new block: the caller frees it
 * with ZarvoMemory_DebugFree), else NULL. */
ZARVO_API lmod_header* check_lmodbin(const char* name, const void* image, uint32_t length);

/* Loads name from the built-in, dynamic and additional tables, else from "<name>.lmod" of the
 * work directory. A name holding "/" or "\\", starting with ".", empty or in the "abspath:" form
 * is refused with 16001 before any table or file is looked at. */
ZARVO_API lmod_entry* lmod_load(const char* name, const char* engineName, int* status);
/* Frees an entry of lmod_load with its header and code; NULL does nothing. */
ZARVO_API void lmod_entry_release(lmod_entry* entry);

/* A copy of the entry's image (its RAM image when it has one, else its ROM image) and its
 * length, or NULL; the caller frees the copy with ZarvoMemory_DebugFree. */
ZARVO_API uint8_t* read_from_memory(const lmoduleEntry* entry, uint32_t* length);
/* A whole file of the work directory (no larger than the biggest module plus 64 KiB, owned by the
 * process's user, not writable by group or others) and its length, or NULL; the caller frees it
 * with ZarvoMemory_DebugFree. */
ZARVO_API uint8_t* read_from_fs(const char* fileName, uint32_t* length);
/* Applies a patch under the loader's lock: its modules go to the dynamic table as copies (data
 * stays the caller's); 0, or -1 after logging why. */
ZARVO_API int update_lmodpatch(const void* data, uint32_t length);

/* The dynamic table's start (lua_add.h): makes the table, then applies "lmod.patch" of the work
 * directory when there is one (deleted when it is corrupt). */
ZARVO_API int lua_dynadd_init(void);

/* Makes the loader's lock (0, 10129); Uninit destroys it: no patch may be applied meanwhile. */
ZARVO_API int luaLoader_Init(void);
ZARVO_API void luaLoader_Uninit(void);
/* update_lmodpatch when apply, data and length are all non-zero, else 10106. */
ZARVO_API int luaEngine_UpdateLmodPatch(int apply, const void* data, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_LLOADER_LLOADER_H_ */
