/* The loader's two module tables: the additional table (images the host keeps, added with
 * luacFramework_Addlua) and the dynamic table (images owned by their entries, added by module
 * patches). Each is guarded by its own mutex; a looked-up entry stays valid only until its name
 * is replaced or removed, so the loader copies images with lua_add_copylmod/lua_dynadd_copylmod,
 * which copy under the table's lock. */
#ifndef LUAC_FRAMEWORK_LUA_LUA_ADD_H_
#define LUAC_FRAMEWORK_LUA_LUA_ADD_H_

#include <stdint.h>

#include "luac_framework/lib/portable/zarvo/zarvo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct lmoduleEntry {
  char* name;
  char* fileName; /* name + ".lmod" */
  uint8_t* ram;   /* owned */
  uint32_t ramLen;
  const uint8_t* rom; /* not owned */
  uint32_t romLen;
} lmoduleEntry;

/* owned != 0: image goes to the ram slot (the entry frees it), else to the rom slot. */
ZARVO_API lmoduleEntry* lmoduleEntry_New(const char* name, const void* image, uint32_t length,
                                         int owned);
ZARVO_API void lmoduleEntry_Release(lmoduleEntry* entry);

/* Additional table: 10129 without a mutex; add 10106 for NULL or length 0, 10101, else 0 (an
 * entry of that name is replaced). */
ZARVO_API int lua_add_init(void);
ZARVO_API int lua_add_addlmod(const char* name, const void* image, uint32_t length);
ZARVO_API int lua_add_dellmod(const char* name);
ZARVO_API void lua_add_clear(void);
ZARVO_API void lua_add_uninit(void);
ZARVO_API lmoduleEntry* lua_add_loadlmod(const char* name);
/* From now on the host's images are looked up no more (the framework's stop gave up on an
 * engine thread, which may still load modules after the host freed them); the table stays. */
void lua_add_cuthost(void);

/* Dynamic table; its entries own their images (add takes image on 0). Its start,
 * lua_dynadd_init, also applies "lmod.patch" of the work directory, so it is the loader's
 * (lloader.h); lua_dynadd_opentable below is the table's part of it. */
ZARVO_API int lua_dynadd_addlmod(const char* name, void* image, uint32_t length);
ZARVO_API int lua_dynadd_dellmod(const char* name);
ZARVO_API void lua_dynadd_clear(void);
ZARVO_API void lua_dynadd_uninit(void);
ZARVO_API lmoduleEntry* lua_dynadd_loadlmod(const char* name);

/* A private copy (memory layer) of the entry's image, ram slot first, made under the table's
 * lock; NULL when there is no such entry. */
uint8_t* lua_add_copylmod(const char* name, uint32_t* length);
uint8_t* lua_dynadd_copylmod(const char* name, uint32_t* length);
/* Makes the dynamic table when it is not there yet (lua_dynadd_init's first step): 0, 10129
 * without a mutex, 10101. */
int lua_dynadd_opentable(void);

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_LUA_LUA_ADD_H_ */
