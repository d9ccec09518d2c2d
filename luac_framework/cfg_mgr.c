/*
 * Keeps a registry of named INI stores and moves their text between memory and disk. A dictionary
 * finds a configuration by name while a list keeps the order of creation; both refer to the same
 * list node, so a configuration has to enter and leave the two together. A public call checks its
 * arguments, takes the manager's mutex, looks up the name, takes the configuration's own mutex and
 * hands the work to the ini store. Until configMgr_Init has made the manager's mutex, calls with
 * valid arguments change nothing. Close and Uninit save before they free.
 */
#include "luac_framework/cfg_mgr.h"

#include <stdio.h>
#include <string.h>

#include "luac_framework/lib/common/ini/ini.h"
#include "luac_framework/lib/common/list/Qorvdict.h"
#include "luac_framework/lib/common/list/Qorvlist.h"
#include "luac_framework/lib/common/logger/log_mgr.h"
#include "luac_framework/lib/portable/zarvo/zarvo_file.h"
#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"
#include "luac_framework/lib/portable/zarvo/zarvo_string.h"
#include "luac_framework/lib/portable/zarvo/zarvo_thread.h"

#define USER_CONFIG "user"
/* Size of the array in BuildUser that receives the comma-separated pieces, and the limit handed to
   the splitter. */
#define MAX_PARAM_PIECES 64

/* One registered configuration, owner of its name, store and mutex, which FreeConfig gives back
   together. A later open may raise savable; cut, once set, stays set as long as the struct lives
   and keeps SaveLocked from writing. */
typedef struct config {
  char* name;  /* whole, as given */
  int savable; /* 0 for "user" and for a file that was read cut */
  int cut;     /* the file was longer than CONFIG_MGR_MAX_FILE */
  ini_store* store;
  native_mutex_t* lock;
} config;

/* The manager; exists between Init and Uninit. */
static native_mutex_t* g_lock = NULL;
static Qorvlist g_configs; /* of config*, in order of creation; guarded by g_lock */
static Qorvdict g_byName;  /* name -> its Qorvlist_node in g_configs; guarded by g_lock */

static void* Alloc(uint32_t size) { return ZarvoMemory_DebugAlloc(__FILE__, __LINE__, size); }
static void Free(void* p) { ZarvoMemory_DebugFree(__FILE__, __LINE__, p); }

static config* ConfigOf(Qorvlist_node* node) { return (config*)Qorvlist_node_get(node); }

/* Looked up under g_lock. */
static config* Find(const char* name) {
  /* The dictionary holds list nodes rather than configurations, so that configMgr_Close gets the
     node to unlink straight from its lookup. */
  Qorvlist_node* node = (Qorvlist_node*)Qorvdict_get(&g_byName, name);
  return node == NULL ? NULL : ConfigOf(node);
}

/* Expects a configuration that is already out of g_configs and whose mutex is not held, since the
   mutex is destroyed here. */
static void FreeConfig(config* c) {
  ini_Release(c->store);
  native_mutex_destroy(c->lock);
  Free(c->name);
  Free(c);
}

/* A new empty configuration, registered; NULL on failure. Under g_lock. */
static config* Create(const char* name, int savable) {
  config* c = (config*)Alloc(sizeof *c);
  if (c == NULL) return NULL;
  memset(c, 0, sizeof *c);
  c->savable = savable != 0;
  /* Each step runs only when the one before it succeeded, so a failure leaves the later pointers
     NULL and the single test of node below covers the whole chain. */
  c->name = ZarvoStrdup(name);
  c->store = c->name != NULL ? ini_New(NULL, NULL) : NULL;
  c->lock = c->store != NULL ? native_mutex_create(name, 0) : NULL;
  Qorvlist_node* node = c->lock != NULL ? Qorvlist_node_new(c, 0, NULL) : NULL;
  void* value = node;
  /* The dictionary is filled before the list is touched, so a failed creation has nothing to
     unlink. Both callers come here only after Find returned NULL, so value cannot bring back an
     earlier node that would need releasing. */
  if (node == NULL || Qorvdict_set(&g_byName, c->name, &value) != 0) {
    Qorvlist_node_release(node);
    if (c->lock != NULL) native_mutex_destroy(c->lock);
    ini_Release(c->store);
    Free(c->name);
    Free(c);
    return NULL;
  }
  Qorvlist_push_back(&g_configs, node);
  return c;
}

static void Warn(const char* format, const char* name) {
  /* Registered with each process logger in turn (one made again knows none of its modules). */
  static int module = 0;
  /* Both statics are reached only through ReadInto, which runs under g_lock, so they need no mutex
     of their own. */
  static uint32_t registered_with = 0;
  if (globalLogger_GetInstance() == NULL) return;
  if (module == 0 || registered_with != globalLogger_Generation()) {
    module = globalLogger_RegisterModule("CFGMGR");
    registered_with = globalLogger_Generation();
  }
  logger_Print(globalLogger_GetInstance(), LOGGER_LEVEL_WAR, module, __FILE__, __LINE__, format,
               name);
}

/* Merges the file's text (at most CONFIG_MGR_MAX_FILE bytes). Under both locks. */
static void ReadInto(config* c) {
  FILE* f = ZarvoFopen(c->name, "rb");
  /* A file that does not open leaves the store as it is; this is how a configuration for a file
     that does not exist yet starts out empty. */
  if (f == NULL) return;
  const int32_t fsize = ZarvoFsize(f);
  uint32_t size = fsize > 0 ? (uint32_t)fsize : 0;
  /* A file of exactly 1048576 bytes is read whole; one of 1048577 loses its last byte and is
     marked cut. */
  if (size > CONFIG_MGR_MAX_FILE) {
    size = CONFIG_MGR_MAX_FILE;
    c->cut = 1;
  }
  char* text = size != 0 ? (char*)Alloc(size) : NULL;
  uint32_t got = 0;
  if (text != NULL) ZarvoFread(f, text, size, &got);
  ZarvoFclose(f);
  if (text != NULL) {
    /* The buffer has no terminator, so the merge is bounded by got, the bytes that really arrived,
       and not by size. */
    ini_PatchN(c->store, text, got);
    Free(text);
  }
  /* The flag outlasts the read that set it: each later open that finds the file warns again, even
     if the file has become short since. */
  if (c->cut) {
    c->savable = 0;
    Warn("configuration %s is longer than 1 MiB: read cut, it will not be saved", c->name);
  }
}

/* Writes the built store over the file. Under both locks. */
static void SaveLocked(config* c) {
  if (!c->savable || c->cut) return;
  uint32_t len = 0;
  char* text = ini_Build(c->store, &len);
  FILE* f = ZarvoFopen(c->name, "wb+");
  if (f != NULL) {
    if (text != NULL && len != 0) ZarvoFwrite(f, text, len, NULL);
    ZarvoFclose(f);
  }
  Free(text);
}

/* With "a=1,b" the store gets the whole text under "all"/"all" and "1" under "item"/"a"; the piece
   "b" splits into one part and is dropped. */
static void BuildUser(config* user, const char* params) {
  ini_Set(user->store, "all", "all", params, NULL);
  char* pieces[MAX_PARAM_PIECES];
  const int n = ZarvoStrSplit(params, ',', pieces, MAX_PARAM_PIECES);
  for (int i = 0; i < n; ++i) {
    char* kv[2];
    const int parts = ZarvoStrSplit(pieces[i], '=', kv, 2);
    /* Text after a second '=' is not kept: "k=v=w" stores "v" under "k". */
    if (parts == 2) ini_Set(user->store, "item", kv[0], kv[1], NULL);
    for (int j = 0; j < parts; ++j) ZarvoMemory_DebugFree(__FILE__, __LINE__, kv[j]);
    ZarvoMemory_DebugFree(__FILE__, __LINE__, pieces[i]);
  }
}

int configMgr_Init(const char* configFile, const char* params) {
  /* A second Init first shuts the old manager down, which saves and frees its configurations. */
  if (g_lock != NULL) configMgr_Uninit();
  g_lock = native_mutex_create("configMgr", 0);
  if (g_lock == NULL) return ZARVO_ERROR_CREATE_HANDLE;
  /* Static, so that the pointer given to the logger stays good after Init returns; Uninit
     withdraws it. */
  static const globalLoggerConfig kLoggerConfig = {configMgr_Get, configMgr_GetCopy};
  globalLogger_SetConfig(&kLoggerConfig);
  Qorvlist_init(&g_configs);
  Qorvdict_init(&g_byName, 32);
  /* Opened before g_lock is taken below, because configMgr_Open takes that mutex itself. */
  if (configFile != NULL) configMgr_Open(configFile, 1);
  native_mutex_take(g_lock, 0x7fffffff);
  config* user = Find(USER_CONFIG);
  if (user == NULL) user = Create(USER_CONFIG, 0);
  /* Runs without the configuration's own mutex; g_lock is enough, since every function here that
     reaches a store takes g_lock first. */
  if (user != NULL && params != NULL) BuildUser(user, params);
  native_mutex_given(g_lock);
  return 0;
}

int configMgr_Open(const char* name, int savable) {
  if (name == NULL) return ZARVO_ERROR_INVALID_PARAM;
  if (g_lock == NULL) return 0;
  native_mutex_take(g_lock, 0x7fffffff);
  config* c = Find(name);
  if (c == NULL) {
    c = Create(name, savable);
  } else if (savable && !c->cut && strcmp(name, USER_CONFIG) != 0) {
    /* An open can raise savable but not lower it: opening with 0 later leaves a savable
       configuration savable. */
    c->savable = 1;
  }
  if (c != NULL) {
    native_mutex_take(c->lock, 0x7fffffff);
    ReadInto(c);
    native_mutex_given(c->lock);
  }
  native_mutex_given(g_lock);
  return 0;
}

/* The value text, copied under both locks when copy is set. */
static char* Read(const char* name, const char* section, const char* key, int copy) {
  if (name == NULL || section == NULL || key == NULL || g_lock == NULL) return NULL;
  char* value = NULL;
  native_mutex_take(g_lock, 0x7fffffff);
  config* c = Find(name);
  if (c != NULL) {
    native_mutex_take(c->lock, 0x7fffffff);
    const char* held = ini_Get(c->store, section, key);
    /* The copy has to be made before either mutex is given back, as a change of the same key may
       free held right after. The length counts the terminator, so "1" takes 2 bytes. */
    if (held != NULL && copy) {
      value = (char*)ZarvoMemory_Dup(held, (uint32_t)strlen(held) + 1);
    } else {
      value = (char*)held;
    }
    native_mutex_given(c->lock);
  }
  native_mutex_given(g_lock);
  return value;
}

const char* configMgr_Get(const char* name, const char* section, const char* key) {
  return Read(name, section, key, 0);
}

char* configMgr_GetCopy(const char* name, const char* section, const char* key) {
  return Read(name, section, key, 1);
}

int configMgr_Set(const char* name, const char* section, const char* key, const char* value) {
  if (name == NULL || section == NULL || key == NULL || value == NULL) {
    return ZARVO_ERROR_INVALID_PARAM;
  }
  if (g_lock == NULL) return 0;
  int rc = 0;
  native_mutex_take(g_lock, 0x7fffffff);
  config* c = Find(name);
  if (c != NULL) {
    native_mutex_take(c->lock, 0x7fffffff);
    rc = ini_Set(c->store, section, key, value, NULL);
    native_mutex_given(c->lock);
  }
  native_mutex_given(g_lock);
  return rc;
}

/* Merges like ReadInto does for a file, but from a terminated string, without the size limit and
   without touching savable or cut. */
int configMgr_Update(const char* name, const char* iniText) {
  if (name == NULL || iniText == NULL) return ZARVO_ERROR_INVALID_PARAM;
  if (g_lock == NULL) return 0;
  int rc = 0;
  native_mutex_take(g_lock, 0x7fffffff);
  config* c = Find(name);
  if (c != NULL) {
    native_mutex_take(c->lock, 0x7fffffff);
    rc = ini_Patch(c->store, iniText);
    native_mutex_given(c->lock);
  }
  native_mutex_given(g_lock);
  return rc;
}

void configMgr_Remove(const char* name, const char* section, const char* key) {
  if (name == NULL || g_lock == NULL) return;
  native_mutex_take(g_lock, 0x7fffffff);
  config* c = Find(name);
  if (c != NULL) {
    native_mutex_take(c->lock, 0x7fffffff);
    /* section and key are passed on unchecked because NULL has a meaning of its own there. */
    ini_Remove(c->store, section, key);
    native_mutex_given(c->lock);
  }
  native_mutex_given(g_lock);
}

/* A result of 0 does not tell that a file was written: an unknown name, a configuration that is
   not savable and a file that does not open give 0 too. */
int configMgr_Save(const char* name) {
  if (name == NULL) return ZARVO_ERROR_INVALID_PARAM;
  if (g_lock == NULL) return 0;
  native_mutex_take(g_lock, 0x7fffffff);
  config* c = Find(name);
  if (c != NULL) {
    native_mutex_take(c->lock, 0x7fffffff);
    SaveLocked(c);
    native_mutex_given(c->lock);
  }
  native_mutex_given(g_lock);
  return 0;
}

int configMgr_Close(const char* name) {
  if (name == NULL) return ZARVO_ERROR_INVALID_PARAM;
  if (g_lock == NULL) return 0;
  native_mutex_take(g_lock, 0x7fffffff);
  Qorvlist_node* node = (Qorvlist_node*)Qorvdict_remove(&g_byName, name);
  if (node != NULL) {
    config* c = ConfigOf(node);
    Qorvlist_remove(&g_configs, node);
    Qorvlist_node_release(node);
    /* No other call can find c any more, but SaveLocked expects both mutexes held. This one is
       given back before FreeConfig destroys it. */
    native_mutex_take(c->lock, 0x7fffffff);
    SaveLocked(c);
    native_mutex_given(c->lock);
    FreeConfig(c);
  }
  native_mutex_given(g_lock);
  return 0;
}

void configMgr_SaveAll(void) {
  if (g_lock == NULL) return;
  native_mutex_take(g_lock, 0x7fffffff);
  /* g_lock is held for the whole walk, so the list cannot change between nodes, and other calls
     wait until the last file is written. */
  for (Qorvlist_node* node = g_configs.head; node != NULL; node = node->next) {
    config* c = ConfigOf(node);
    native_mutex_take(c->lock, 0x7fffffff);
    SaveLocked(c);
    native_mutex_given(c->lock);
  }
  native_mutex_given(g_lock);
}

void configMgr_Uninit(void) {
  if (g_lock == NULL) return;
  native_mutex_take(g_lock, 0x7fffffff);
  Qorvlist_node* node;
  /* Until the loop ends the dictionary still refers to released nodes; g_lock, held until the
     dictionary is gone too, keeps lookups away from them. */
  while ((node = Qorvlist_pop_front(&g_configs)) != NULL) {
    config* c = ConfigOf(node);
    Qorvlist_node_release(node);
    native_mutex_take(c->lock, 0x7fffffff);
    SaveLocked(c);
    native_mutex_given(c->lock);
    FreeConfig(c);
  }
  Qorvdict_uninit(&g_byName);
  native_mutex_given(g_lock);
  native_mutex_destroy(g_lock);
  /* From here on calls return early, and a new Init can start over. */
  g_lock = NULL;
  globalLogger_SetConfig(NULL);
}
