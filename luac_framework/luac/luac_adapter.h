/* Object boxes and the class table of the framework's built-in native modules (the rows; the
 * modules are opened by luac_loadprelibs, luac_prelibs.h).
 *
 * A box (luacAdapter) carries one reference to an object of the object base and the object's
 * class identifier. A box lives in script memory (a full userdata, made by the script binding)
 * or in the memory layer (luacAdapter_NewC). Releasing a box gives its reference back and
 * empties it, so a box never releases its object twice. Boxes are not locked: one thread uses a
 * box at a time.
 *
 * Class identifiers: 0 HTTP and zlib objects, 1 shell, 2 helper, 3 logger, 4 byte buffer, 5 INI
 * store, 6 file, 7 DNS query, 8 socket, 10 zlib coder, 11 xml, 12 iconv converter. */
#ifndef LUAC_FRAMEWORK_LUAC_LUAC_ADAPTER_H_
#define LUAC_FRAMEWORK_LUAC_LUAC_ADAPTER_H_

#include <stdint.h>

#include "luac_framework/lib/portable/zarvo/zarvo_types.h"
#include "luac_framework/luac/luac.h"

#ifdef __cplusplus
extern "C" {
#endif

struct lua_State;

/* The class numbers of the built-in modules (the rows of luac_classes, and the boxes of the
 * modules whose objects carry their row's number); luac_prelibs opens each row's module by it. */
#define LUAC_CLASS_SHELL 1
#define LUAC_CLASS_HELPER 2
#define LUAC_CLASS_LOGGER 3
#define LUAC_CLASS_RBUFFER 4
#define LUAC_CLASS_INI 5
#define LUAC_CLASS_ZARVOF 6
#define LUAC_CLASS_ZARVOADNS 7
#define LUAC_CLASS_ZARVOSOC 8
#define LUAC_CLASS_ZLIB_CODER 10
#define LUAC_CLASS_XML 11
#define LUAC_CLASS_ICONV 12
/* The number of the row that ends the table (no module). */
#define LUAC_CLASS_END 13

typedef struct luacAdapter {
  void* obj;    /* holds one reference; NULL: empty */
  uint32_t cls; /* class identifier */
} luacAdapter;

/* A zeroed box from the memory layer, or NULL. */
/* On this thread, from now on each object closed through luacAdapter_ReleaseL adds one to
 * *counter (NULL: no longer). The engine thread points it at its progress while the stop closes
 * its engines. */
void luacAdapter_CountReleasesInto(uint32_t* counter);
ZARVO_API luacAdapter* luacAdapter_NewC(void);
/* Gives the box's reference back (the box is then empty) and frees the box; NULL ignored. */
ZARVO_API void luacAdapter_ReleaseC(luacAdapter* box);
/* Gives the box's reference back and empties the box; NULL ignored. */
ZARVO_API void luacAdapter_ReleaseL(luacAdapter* box);
/* Stores class and object (the caller hands its reference over); 0; -1 for a NULL box. */
ZARVO_API int luacAdapter_Box(luacAdapter* box, uint32_t cls, void* obj);
/* The object, the box then empty (the reference goes to the caller); NULL when empty. */
ZARVO_API void* luacAdapter_Unbox(luacAdapter* box);
ZARVO_API uint32_t luacAdapter_GetCLS(const luacAdapter* box); /* 0 for NULL */
ZARVO_API void* luacAdapter_GetCObj(const luacAdapter* box);   /* NULL for NULL */

/* ---- boxes in script memory ---- */

/* A new zeroed box as a full userdata on the state's stack (may raise a memory error). */
ZARVO_API luacAdapter* luacAdapter_NewL(struct lua_State* L);
/* A new userdata of a zeroed box followed by payloadSize bytes of the module's own; the
 * payload's address goes to *payload when payload is not NULL. May raise a memory error. */
ZARVO_API luacAdapter* lua_newluacadapter(struct lua_State* L, uint32_t payloadSize,
                                          void** payload);
/* The box at that index and its payload's address; NULL (and *payload NULL) when the value is
 * not a box made by lua_newluacadapter. Never raises. */
ZARVO_API luacAdapter* lua_toluacadapter(struct lua_State* L, int index, void** payload);
/* Opens a class module: the metatable metaname, made once per state with methods and as its own
 * __index, then the module table with funcs pushed; 1 (internal to the library). */
struct luaL_Reg;
int luac_openclass(struct lua_State* L, const char* metaname, const struct luaL_Reg* methods,
                   const struct luaL_Reg* funcs);
/* For modules that keep the box mark table as an upvalue of their functions, saving its lookup
 * (internal to the library): luac_pushboxmark pushes it (made when missing; may raise a memory
 * error); luac_newbox_marked is luacAdapter_NewL and luac_tobox_marked lua_toluacadapter without
 * payload, given the mark table's index (its upvalue's). */
void luac_pushboxmark(struct lua_State* L);
luacAdapter* luac_newbox_marked(struct lua_State* L, int mark);
luacAdapter* luac_tobox_marked(struct lua_State* L, int index, int mark);
/* Copies every field of the metatable at index meta but "__gc" into the table at index
 * released (internal to the library). A box its script releases takes that table as its
 * metatable: its methods still answer as for an empty box, and collecting it runs nothing. */
void luac_fillreleasedmeta(struct lua_State* L, int released, int meta);
/* Script functions kept in the registry for later calls from other threads (socket events, name
 * answers, coder results; internal to the library). Several holders may share a key (the same
 * function given twice); the function leaves the registry with the last holder.
 * luac_holdfunction stores the value at index under key when the key is free (a value already
 * there is kept) and counts a holder; it may raise a memory error. luac_dropfunction takes one
 * holder away; it allocates nothing and never raises, so a finalizer may call it. */
void luac_holdfunction(struct lua_State* L, const char* key, int index);
void luac_dropfunction(struct lua_State* L, const char* key);
/* The class row's metatable name; NULL for a row without one or an unknown class. */
ZARVO_API const char* luac_getmetaname(uint32_t cls);
/* 1 when objects of the class are copied across engines (through their "Clone"), else 0. */
ZARVO_API int luac_supportrpc(uint32_t cls);

/* One row of the class table (in the table's order, ending with class 13). The rows describe
 * the classes; their modules' open functions are named above the modules (luac_prelibs.h), so
 * that the modules, which use the boxes, stay above the adapter. */
typedef struct luac_class {
  uint32_t cls;
  const char* module;   /* global name */
  const char* metaname; /* NULL: none */
  int rpc;              /* copied across engines */
} luac_class;

/* Calls through an object's own interface (internal to the library); 0 / NULL for NULL. */
uint32_t luacObject_Release(void* obj);
/* The object's method of that name (cast to its own type), or NULL. */
cOOPMethod luacObject_Query(void* obj, const char* method);

/* The rows, the last one with class 13 and no module (internal to the library). */
const luac_class* luac_classes(void);

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_LUAC_LUAC_ADAPTER_H_ */
