/* What a host hands the engines: the host callback a script is offered (4103) and the record
 * luaEngine_Init takes, through which an engine reads the host's callbacks when it has loaded. */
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

typedef struct luaEngineHost {
  /* Calls visit(data, callback) for every host callback in registration order, under the
   * host's lock (an engine thread offers each to its script when it has loaded); NULL: none. */
  int (*visitCallBacks)(void (*visit)(void* data, const luacHostCallBack* callback), void* data);
} luaEngineHost;

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_LENGINE_LENG_HOST_H_ */
