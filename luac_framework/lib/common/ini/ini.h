/* INI text store: an in-memory INI document that keeps every line it reads (blank lines, comment
 * lines, sections with their keys, values and trailing comments) in document order, is changed
 * key by key, merged with further text and built back into text with the same lines.
 *
 * The store is an object of the object base (reference count 1 at creation; ini_Release gives
 * one reference back and frees the store at 0). It has no lock: its owner serialises every call.
 * All texts are the store's own copies; an empty name, value or comment counts as absent. Memory
 * comes from the memory layer. Section and key names compare byte for byte. */
#ifndef LUAC_FRAMEWORK_LIB_COMMON_INI_INI_H_
#define LUAC_FRAMEWORK_LIB_COMMON_INI_INI_H_

#include <stdint.h>

#include "luac_framework/lib/portable/zarvo/zarvo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ini_store ini_store;

/* A new store named name (NULL: no name) with text (NULL: nothing) parsed into it; NULL when
 * memory runs out or name is an empty text. */
ZARVO_API ini_store* ini_New(const char* name, const char* text);
/* Gives one reference back; the store is freed at 0. NULL is ignored. */
ZARVO_API void ini_Release(ini_store* store);
/* The key's value (owned by the store, valid until the key changes or goes); NULL when an
 * argument is NULL, the section or key is missing or the key has no value. */
ZARVO_API const char* ini_Get(ini_store* store, const char* section, const char* key);
/* Sets the key, creating the section (appended at the end, without comment) when missing. A NULL
 * value or comment keeps the old one, an empty text removes it. 0; -1 NULL store or key; -2 out
 * of memory, a NULL or empty section or an empty key; -3 the new section could not be
 * registered. A key set again keeps its place. */
ZARVO_API int ini_Set(ini_store* store, const char* section, const char* key, const char* value,
                      const char* comment);
/* NULL section: empties the store. Section and key: removes that key. Section alone: removes
 * the section with all its lines. Anything missing changes nothing. */
ZARVO_API void ini_Remove(ini_store* store, const char* section, const char* key);
/* Merges text into the store (lines are added or keys changed, never removed); 0; -1 when store
 * or text is NULL. */
ZARVO_API int ini_Patch(ini_store* store, const char* text);
/* As ini_Patch over at most len bytes, which need no NUL (byte-buffer and file sources; a NUL
 * ends the text; internal to the library). */
int ini_PatchN(ini_store* store, const char* text, uint32_t len);
/* The whole document as a new NUL-terminated text (the caller frees it with the memory layer),
 * its length without the NUL through len (when not NULL); NULL when the store is NULL or has no
 * top-level line, or memory runs out. Every line is written whole and ends in CR LF; a key is
 * its name padded with spaces to 32 characters, " =", then " " value and " ;" comment when set. */
ZARVO_API char* ini_Build(ini_store* store, uint32_t* len);

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_LIB_COMMON_INI_INI_H_ */
