/* What a host hands the engines: the host callback a script is offered (4103) and the record
 * luaEngine_Init takes, through which an engine reads the host's callbacks when it has loaded,
 * opens the host's libraries and logs its errors. */
#ifndef LUAC_FRAMEWORK_LENGINE_LENG_HOST_H_
#define LUAC_FRAMEWORK_LENGINE_LENG_HOST_H_

#ifdef __cplusplus
extern "C" {
#endif

/* Called by engines as function(userData, text, values, count, script state). */
typedef int (*luacHostCallBackFunc)(void* userData, const char* text, void* values, int count,
                                    void* state);

typedef struct luacHostCallBack {
  char name[128];
  char text[128];
  luacHostCallBackFunc function;
  void* userData;
} luacHostCallBack;

struct lua_State;

typedef struct luaEngineHost {
  /* Calls visit(data, callback) for every host callback in registration order, under the
   * host's lock (an engine thread offers each to its script when it has loaded); NULL: none. */
  int (*visitCallBacks)(void (*visit)(void* data, const luacHostCallBack* callback), void* data);
  /* Opens the host's libraries into a new engine state, after the interpreter's own and before
   * the script's code is loaded; NULL: none. */
  void (*openLibs)(struct lua_State* L);
  /* Logs the values on the state's stack at that level (an engine's exception message, a failed
   * load's message); NULL: not logged. */
  void (*print)(struct lua_State* L, int level);
} luaEngineHost;

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_LENGINE_LENG_HOST_H_ */
