#include "luac_framework/framework_init.h"

#include <pthread.h>
#include <stddef.h>
#include <string.h>

#include "luac_framework/cfg_mgr.h"
#include "luac_framework/env_mgr.h"
#include "luac_framework/lib/common/list/Qorvlist.h"
#include "luac_framework/lib/common/logger/log_mgr.h"
#include "luac_framework/lib/portable/zarvo/zarvo_adns.h"
#include "luac_framework/lib/portable/zarvo/zarvo_file.h"
#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"
#include "luac_framework/lib/portable/zarvo/zarvo_socket.h"
#include "luac_framework/lib/portable/zarvo/zarvo_string.h"
#include "luac_framework/lib/portable/zarvo/zarvo_sys.h"
#include "luac_framework/lib/portable/zarvo/zarvo_threadpool.h"
#include "luac_framework/lengine/leng.h"
#include "luac_framework/lloader/lloader.h"
#include "luac_framework/lua/lua_add.h"
#include "luac_framework/luac/luac_add.h"
#include "luac_framework/luac/luac_cleaner.h"
#include "luac_framework/luac/luac_export.h"
#include "luac_framework/luac/luac_logger.h"
#include "luac_framework/luac/luac_prelibs.h"
#include "luac_framework/luac/luac_xml.h"

int LOGGER_LMOD_INDEX = 0;
int LOGGER_LUAC_CLEANER_INDEX = 0;

static native_mutex_t* g_callbackLock;
static Qorvlist g_callbacks;
/* The engines' stop gave up on a thread: the services it may still use stay, for good. */
static int g_abandoned;

/* An engine's libraries beside the interpreter's: the class modules, then the libraries the
 * host registered by name. */
static void framework_openEngineLibs(struct lua_State* L) {
  luac_loadprelibs(L);
  luac_add_preloadlibs(L);
}

/* How long a stop that gave up waits for the configurations to be saved and the log written out:
 * under a heavy load, with a thread given up inside either, or with a disk that does not answer,
 * the stop returns all the same. */
#define SAVE_BOUND_MS 500

static void FlushLog(void) { logger_Flush(globalLogger_GetInstance()); }

/* A job of the stop run on a thread of its own, which sets the event when done (never destroyed:
 * the helper may outlive the stop's wait, and a stop that gave up runs once in a process). */
typedef struct StopHelper {
  void (*job)(void);
  native_event_t* done;
} StopHelper;

static void* RunHelper(void* arg) {
  StopHelper* h = arg;
  h->job();
  native_event_set(h->done);
  return NULL;
}

/* The log (with the stop's own lines, handed over to it) and the configurations are written out
 * each by a helper, apart, so that neither waits for the other's disk; the stop waits for both
 * within the bound. A job whose helper cannot start runs here. */
static void SaveBounded(void) {
  static StopHelper helpers[] = {{FlushLog, NULL}, {configMgr_SaveAll, NULL}};
  const uint32_t from = ZarvoSys_GetTickCount();
  int started[sizeof helpers / sizeof helpers[0]] = {0};
  for (size_t i = 0; i < sizeof helpers / sizeof helpers[0]; ++i) {
    StopHelper* h = &helpers[i];
    if (h->done == NULL) h->done = native_event_create("luacFramework_saved", 0);
    pthread_attr_t attr;
    pthread_t helper;
    if (h->done != NULL && pthread_attr_init(&attr) == 0) {
      pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
      started[i] = pthread_create(&helper, &attr, RunHelper, h) == 0;
      pthread_attr_destroy(&attr);
    }
    if (!started[i]) h->job();
  }
  for (size_t i = 0; i < sizeof helpers / sizeof helpers[0]; ++i) {
    const uint32_t spent = ZarvoSys_GetTickCount() - from;
    if (started[i])
      native_event_wait(helpers[i].done, spent < SAVE_BOUND_MS ? (int)(SAVE_BOUND_MS - spent) : 0);
  }
}

typedef int (*InitStep)(void);
typedef void (*UninitStep)(void);

static void framework_addInit(void) {
  static const InitStep kSteps[] = {lua_add_init, lua_dynadd_init, luac_add_init};
  for (size_t i = 0; i < sizeof kSteps / sizeof kSteps[0]; ++i) kSteps[i]();
}

static void framework_addUninit(void) {
  static const UninitStep kSteps[] = {lua_add_uninit, lua_dynadd_uninit, luac_add_uninit};
  for (size_t i = 0; i < sizeof kSteps / sizeof kSteps[0]; ++i) kSteps[i]();
}

int luacFramework_Init(const char* workDir, const char* libDir, const char* configFile,
                       const char* params) {
  int rc = 0;
  if (g_abandoned) return ZARVO_ERROR_INVALID_STATE;
  g_globalNtpOffsetLock = native_mutex_create("ntp_offset", 0);
  if (g_globalNtpOffsetLock == NULL) return ZARVO_ERROR_CREATE_HANDLE;
  ZarvoFsetworkdir(workDir);
  ZarvoFsetlibdir(libDir != NULL ? libDir : ".");
  if ((rc = configMgr_Init(configFile, params)) != 0) goto fail;
  if ((rc = envMgr_Init()) != 0) goto fail;
  envMgr_Open("macros", 64);
  envMgr_Open("system", 64);
  {
    char root[ZARVO_PATH_MAX];
    ZarvoSnprintf(root, sizeof root, "%s", ZarvoFgetworkdir());
    envMgr_SetString("system", "rootfs", root);
  }
  if ((rc = globalLogger_Init(configFile, NULL)) != 0) goto fail;
  LOGGER_LENGINE_INDEX = globalLogger_RegisterModule("LENGINE");
  LOGGER_LLOADER_INDEX = globalLogger_RegisterModule("LLOADER");
  LOGGER_LMOD_INDEX = globalLogger_RegisterModule("LMOD");
  LOGGER_LUAC_CLEANER_INDEX = globalLogger_RegisterModule("LUAC_CLEANER");
  if ((rc = ZarvoThreadPool_Init()) != 0) goto fail;
  if ((rc = ZarvoSocketMgr_Init()) != 0) goto fail;
  if ((rc = ZarvoAsyncDns_Init()) != 0) goto fail;
  framework_addInit();
  luac_export_hooklua();
  if ((rc = luaLoader_Init()) != 0) goto fail;
  {
    static const luaEngineHost kHost = {luacFramework_VisitCallBacks, framework_openEngineLibs,
                                        luac_logger_print};
    if ((rc = luaEngine_Init(&kHost)) != 0) goto fail;
  }
  g_callbackLock = native_mutex_create("luacFramework_callbacks", 0);
  if (g_callbackLock == NULL) {
    rc = ZARVO_ERROR_CREATE_HANDLE;
    goto fail;
  }
  Qorvlist_init(&g_callbacks);
  return 0;
fail:
  luacFramework_Uninit();
  return rc;
}

int luacFramework_Uninit(void) {
  if (g_abandoned) return ZARVO_ERROR_LMOD_ENGINE_ABANDONED;
  /* The engines stop first: an engine thread still loading walks the callback list. */
  if (luaEngine_Uninit() != 0) {
    /* A thread given up may still run script code, which reaches the callbacks, the modules,
     * sockets, the logger and the configurations: nothing is torn down, the configurations are
     * saved and the log written out, and the framework cannot start again in this process. */
    g_abandoned = 1;
    /* Its calls into the host already do nothing (the engines saw to the callbacks and hooks);
     * the host's native libraries and module images are found no more either. */
    luac_add_cuthost();
    lua_add_cuthost();
    SaveBounded();
    return ZARVO_ERROR_LMOD_ENGINE_ABANDONED;
  }
  if (g_callbackLock != NULL) {
    native_mutex_take(g_callbackLock, 0);
    Qorvlist_node* node;
    while ((node = Qorvlist_pop_front(&g_callbacks)) != NULL) Qorvlist_node_release(node);
    native_mutex_given(g_callbackLock);
    native_mutex_destroy(g_callbackLock);
    g_callbackLock = NULL;
  }
  luacCleaner_Stop();
  luaLoader_Uninit();
  framework_addUninit();
  luac_xml_clearcodes(); /* a framework started again starts with no codes */
  ZarvoAsyncDns_Uninit();
  ZarvoSocketMgr_Uninit();
  ZarvoThreadPool_Uninit();
  globalLogger_Uninit();
  envMgr_Uninit();
  configMgr_Uninit();
  native_mutex_destroy(g_globalNtpOffsetLock);
  g_globalNtpOffsetLock = NULL;
  return 0;
}

const char* luacFramework_GetVersion(void) { return LMOD_SDK_VERSION_TEXT; }

int luacFramework_Addlua(const char* name, const void* image, uint32_t length) {
  return lua_add_addlmod(name, image, length);
}

int luacFramework_Addluac(const char* name, luac_add_openfn openFunction) {
  return luac_add_addlib(name, openFunction);
}

int luacFramework_SetEnv(const char* env, const char* key, const char* value) {
  if (key == NULL || value == NULL) return ZARVO_ERROR_INVALID_PARA;
  return envMgr_SetString(env != NULL ? env : "system", key, value);
}

char* luacFramework_GetEnv(const char* env, const char* key) {
  if (key == NULL) return NULL;
  envItemVal* val = envMgr_GetVal(env != NULL ? env : "system", key);
  char* out = NULL;
  if (val != NULL && val->type == ENV_VAL_STRING && val->v.str != NULL) {
    out = ZarvoMemory_Dup(val->v.str, (uint32_t)strlen(val->v.str) + 1);
  }
  envItemVal_Release(val);
  return out;
}

int luacFramework_SetConfig(const char* iniText) {
  if (iniText == NULL) return ZARVO_ERROR_INVALID_PARA;
  return configMgr_Update("user", iniText);
}

int luacFramework_SetMacro(const char* name) {
  if (name == NULL) return ZARVO_ERROR_INVALID_PARA;
  return envMgr_SetBoolean("macros", name, 1);
}

int luacFramework_RegisterCallBack(const char* name, luacHostCallBackFunc function,
                                   const char* text, void* userData) {
  if (name == NULL || function == NULL) return ZARVO_ERROR_INVALID_PARA;
  if (g_callbackLock == NULL) return ZARVO_ERROR_CREATE_HANDLE;
  void* payload = NULL;
  Qorvlist_node* node = Qorvlist_node_new(NULL, sizeof(luacHostCallBack), &payload);
  if (node == NULL) return ZARVO_ERROR_OUT_OF_MEMORY;
  luacHostCallBack* cb = payload;
  memset(cb, 0, sizeof *cb);
  ZarvoStrlcpy(cb->name, name, (int)sizeof cb->name);
  if (text != NULL) ZarvoStrlcpy(cb->text, text, (int)sizeof cb->text);
  cb->function = function;
  cb->userData = userData;
  native_mutex_take(g_callbackLock, 0);
  Qorvlist_push_back(&g_callbacks, node);
  native_mutex_given(g_callbackLock);
  return 0;
}

int luacFramework_VisitCallBacks(void (*visit)(void* data, const luacHostCallBack* callback),
                                 void* data) {
  if (g_callbackLock == NULL || visit == NULL) return -1;
  native_mutex_take(g_callbackLock, 0);
  for (Qorvlist_node* n = g_callbacks.head; n != NULL; n = n->next) visit(data, n->data);
  native_mutex_given(g_callbackLock);
  return 0;
}
