/* The registry of native libraries that hosts add: open functions by library name, in the order
 * registered. Thread-safe (one mutex, never held while a library's function runs). */
#ifndef LUAC_FRAMEWORK_LUAC_LUAC_ADD_H_
#define LUAC_FRAMEWORK_LUAC_LUAC_ADD_H_

#include "luac_framework/lib/portable/zarvo/zarvo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct lua_State;
typedef int (*luac_add_openfn)(struct lua_State* L);

/* Creates the registry; 0; 10129 when its mutex cannot be made. */
ZARVO_API int luac_add_init(void);
/* Stores fn under name (replacing an earlier one) and appends it to the list; 0; 10106 for a
 * NULL argument or no registry; 10101 out of memory. */
ZARVO_API int luac_add_addlib(const char* name, luac_add_openfn fn);
/* The function registered last under name, or NULL. */
ZARVO_API luac_add_openfn luac_add_loadlib(const char* name);
/* Calls every registered function, in order of registration, with the state (the stack is
 * restored after each), guarding what it registers (luac_add_pushhostlib). A function that
 * raises is logged ("host library N failed to open: ...") and the next one opens. */
ZARVO_API void luac_add_preloadlibs(struct lua_State* L);
/* Pushes the host's open function as package.loadlib hands it to a script: a closure that opens
 * the library guarded, the same one for the same function in a state. Guarded, whether the open
 * function runs here or at an engine's load: the C functions it registers in a state (in the
 * registry, the globals and package.loaded, and in the tables it returns, with their fields and
 * metatables four levels down), and the functions later opens put into the tables guarded
 * before. Called on an engine thread that the engines' stop gave up on, they do nothing and
 * return no value, as the host callbacks do; the open function itself too. A guarded function
 * runs in its own call frame: errors name it as they would the host's function. It is a copy of
 * the host's closure, with the closure's upvalues copied and one of the guard's after them (seen
 * by a function that looks past its own upvalues), and lua_tocfunction of it gives the guard's
 * function. While the open function runs the
 * globals are a stand-in table (_G and package.loaded._G name it too): reads go on to the globals,
 * what it sets is moved into them (and guarded) when it returns or raises, and a stand-in it kept
 * goes on to the globals; a traversal of the globals from inside it sees only what it set. Not
 * covered: C functions a library hands out otherwise (as upvalues, results of its later calls, or
 * set later by its own functions elsewhere than in tables guarded before, until the next open). */
void luac_add_pushhostlib(struct lua_State* L, int (*open)(struct lua_State* L));
ZARVO_API void luac_add_uninit(void);
/* From now on no registered function is found or called (the framework's stop gave up on an
 * engine thread, which must call the host no more); the registry stays. */
void luac_add_cuthost(void);

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_LUAC_LUAC_ADD_H_ */
