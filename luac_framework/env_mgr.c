/*
 * Holds named environments, each a set of typed values under string keys, behind one process-wide
 * manager. The envEntry functions work on a single environment under its own mutex; the envMgr
 * functions find an environment under g_lock and pass the call on, so g_lock comes first and the
 * entry's lock second. In both layers a list keeps the order and a dictionary finds the list's
 * nodes by name, and the two must change together. Values are cloned on the way out, and the
 * reader releases its clone. envMgr_Init has to run before the envMgr functions have any effect.
 */
#include "luac_framework/env_mgr.h"

#include <string.h>

#include "luac_framework/lib/common/list/Qorvdict.h"
#include "luac_framework/lib/common/list/Qorvlist.h"
#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"
#include "luac_framework/lib/portable/zarvo/zarvo_string.h"
#include "luac_framework/lib/portable/zarvo/zarvo_thread.h"
#include "luac_framework/luac/luac.h"

/* Each key in keys has one node in values. Setting a key again replaces the node and not just its
   value, so the key moves to the end of the order. */
struct envEntry {
  char* name;
  Qorvlist values; /* nodes carry envItemVal*, in the order set; guarded by lock */
  Qorvdict keys;   /* key -> its Qorvlist_node in values; guarded by lock */
  native_mutex_t* lock;
};

/* The manager; exists between Init and Uninit. */
static native_mutex_t* g_lock = NULL;
static Qorvlist g_envs;   /* of envEntry*, in order of creation; guarded by g_lock */
static Qorvdict g_byName; /* name -> its Qorvlist_node in g_envs; guarded by g_lock */

static void* Alloc(uint32_t size) { return ZarvoMemory_DebugAlloc(__FILE__, __LINE__, size); }
static void Free(void* p) { ZarvoMemory_DebugFree(__FILE__, __LINE__, p); }

envItemVal* envItemVal_New(uint32_t type) {
  envItemVal* v = (envItemVal*)Alloc(sizeof *v);
  if (v != NULL) {
    /* With the payload zeroed, a value released before it was filled carries NULL and no stray
       pointer. */
    memset(v, 0, sizeof *v);
    v->type = type;
  }
  return v;
}

/* The value owns its string text and its object box. A userdata pointer is not freed here; it
   stays with whoever set it. */
void envItemVal_Release(envItemVal* v) {
  if (v == NULL) return;
  if (v->type == ENV_VAL_STRING) Free(v->v.str);
  /* The box can be NULL here, after SetNew has cleared it or when CloneBox had nothing to give. */
  if (v->type == ENV_VAL_OBJECT) luacAdapter_ReleaseC(v->v.obj);
  Free(v);
}

/* A new box holding the object's clone, when its class is copied and it answers "Clone". */
static luacAdapter* CloneBox(const luacAdapter* box) {
  if (box == NULL) return NULL;
  const uint32_t cls = luacAdapter_GetCLS(box);
  void* obj = luacAdapter_GetCObj(box);
  if (obj == NULL || !luac_supportrpc(cls)) return NULL;
  cOOPCloneMethod clone = (cOOPCloneMethod)luacObject_Query(obj, "Clone");
  if (clone == NULL) return NULL;
  void* copy = clone(obj);
  if (copy == NULL) return NULL;
  luacAdapter* out = luacAdapter_NewC();
  if (out == NULL) {
    /* Without a box nothing else would hold the fresh clone, so it is given back here. */
    luacObject_Release(copy);
    return NULL;
  }
  luacAdapter_Box(out, cls, copy);
  return out;
}

/* NULL means a NULL argument or a lack of memory. An object that cannot be cloned still gives a
   value of type object, only with a NULL box, so readers must check v.obj. */
envItemVal* envItemVal_Clone(const envItemVal* v) {
  if (v == NULL) return NULL;
  envItemVal* c = envItemVal_New(v->type);
  if (c == NULL) return NULL;
  switch (v->type) {
    case ENV_VAL_STRING:
      if (v->v.str != NULL) {
        c->v.str = ZarvoStrdup(v->v.str);
        /* A NULL duplicate counts as a failure only when there was text to copy: for "abc" the
           clone is given up, for "" it is kept with a NULL str. */
        if (c->v.str == NULL && v->v.str[0] != '\0') {
          Free(c);
          return NULL;
        }
      }
      break;
    case ENV_VAL_OBJECT:
      c->v.obj = CloneBox(v->v.obj);
      break;
    default:
      /* Numbers, booleans and userdata are copied bit for bit, so a userdata clone points at the
         same memory as the original. */
      c->v = v->v;
      break;
  }
  return c;
}

envEntry* envEntry_New(const char* name, uint32_t buckets) {
  if (name == NULL) return NULL;
  envEntry* e = (envEntry*)Alloc(sizeof *e);
  if (e == NULL) return NULL;
  /* The cleanup below relies on this: when the name cannot be copied, Qorvdict_uninit gets a
     zeroed dictionary that was never set up. */
  memset(e, 0, sizeof *e);
  Qorvlist_init(&e->values);
  e->name = ZarvoStrdup(name);
  /* Tested left to right, with the mutex last, so the failure path never has a mutex to destroy. */
  if ((e->name == NULL && name[0] != '\0') || Qorvdict_init(&e->keys, buckets) != 0 ||
      (e->lock = native_mutex_create(name, 0)) == NULL) {
    Qorvdict_uninit(&e->keys);
    Free(e->name);
    Free(e);
    return NULL;
  }
  return e;
}

/* Takes no lock, so nobody else may be using the entry. The manager calls this only while it holds
   g_lock, through which its own callers reach an entry. */
void envEntry_Release(envEntry* e) {
  if (e == NULL) return;
  Qorvlist_node* node;
  while ((node = Qorvlist_pop_front(&e->values)) != NULL) {
    envItemVal_Release((envItemVal*)Qorvlist_node_get(node));
    Qorvlist_node_release(node);
  }
  Qorvdict_uninit(&e->keys);
  native_mutex_destroy(e->lock);
  Free(e->name);
  Free(e);
}

/* Stores val under key (taking it on 0 and 10121). */
static int Store(envEntry* e, const char* key, envItemVal* val) {
  /* Made before the mutex is taken; when this fails the entry has not been touched. */
  Qorvlist_node* node = Qorvlist_node_new(val, 0, NULL);
  if (node == NULL) return ZARVO_ERROR_OUT_OF_MEMORY;
  native_mutex_take(e->lock, 0x7fffffff);
  /* Goes in as the new node and comes back as the node the key had before, or NULL for a new key. */
  void* slot = node;
  int rc = Qorvdict_set(&e->keys, key, &slot);
  if (rc != 0) {
    native_mutex_given(e->lock);
    /* Only the node is released. The value is still the caller's, and SetNew disposes of it. */
    Qorvlist_node_release(node);
    return ZARVO_ERROR_OUT_OF_MEMORY;
  }
  Qorvlist_node* old = (Qorvlist_node*)slot;
  if (old != NULL) {
    Qorvlist_remove(&e->values, old);
    /* Reports a replacement, not a failure: the new value is stored all the same. */
    rc = ZARVO_ERROR_ALREADY_EXIST;
  }
  Qorvlist_push_back(&e->values, node);
  native_mutex_given(e->lock);
  /* The old value is released after the mutex is given back, so an object's release does not run
     under the entry's lock. */
  if (old != NULL) {
    envItemVal_Release((envItemVal*)Qorvlist_node_get(old));
    Qorvlist_node_release(old);
  }
  return rc;
}

/* Takes charge of a freshly made value. A NULL val is an allocation that failed in the setter and
   is reported here, so the setters only guard their own writes to it. */
static int SetNew(envEntry* e, const char* key, envItemVal* val) {
  if (val == NULL) return ZARVO_ERROR_OUT_OF_MEMORY;
  const int rc = Store(e, key, val);
  if (rc != 0 && rc != ZARVO_ERROR_ALREADY_EXIST) {
    if (val->type == ENV_VAL_OBJECT) val->v.obj = NULL; /* the box stays the caller's */
    envItemVal_Release(val);
  }
  return rc;
}

int envEntry_SetNumber(envEntry* e, const char* key, int32_t value) {
  if (e == NULL || key == NULL) return ZARVO_ERROR_INVALID_PARAM;
  envItemVal* v = envItemVal_New(ENV_VAL_NUMBER);
  if (v != NULL) v->v.num = value;
  return SetNew(e, key, v);
}

int envEntry_SetString(envEntry* e, const char* key, const char* value) {
  if (e == NULL || key == NULL) return ZARVO_ERROR_INVALID_PARAM;
  envItemVal* v = envItemVal_New(ENV_VAL_STRING);
  /* A NULL text is accepted and stored as a string value whose str is NULL. */
  if (v != NULL && value != NULL) {
    v->v.str = ZarvoStrdup(value);
    if (v->v.str == NULL && value[0] != '\0') {
      Free(v);
      return ZARVO_ERROR_OUT_OF_MEMORY;
    }
  }
  return SetNew(e, key, v);
}

/* On 0 and ZARVO_ERROR_ALREADY_EXIST the box belongs to the entry and is released with its value;
   on any other result it is still the caller's. */
int envEntry_SetObject(envEntry* e, const char* key, luacAdapter* box) {
  if (e == NULL || key == NULL) return ZARVO_ERROR_INVALID_PARAM;
  envItemVal* v = envItemVal_New(ENV_VAL_OBJECT);
  if (v != NULL) v->v.obj = box;
  return SetNew(e, key, v);
}

/* Stores the bare pointer, so what it points at must live as long as someone may read this key or
   a clone of its value. */
int envEntry_SetUserdata(envEntry* e, const char* key, void* value) {
  if (e == NULL || key == NULL) return ZARVO_ERROR_INVALID_PARAM;
  envItemVal* v = envItemVal_New(ENV_VAL_USERDATA);
  if (v != NULL) v->v.ud = value;
  return SetNew(e, key, v);
}

int envEntry_SetBoolean(envEntry* e, const char* key, int value) {
  if (e == NULL || key == NULL) return ZARVO_ERROR_INVALID_PARAM;
  envItemVal* v = envItemVal_New(ENV_VAL_BOOLEAN);
  if (v != NULL) v->v.b = value;
  return SetNew(e, key, v);
}

envItemVal* envEntry_GetVal(envEntry* e, const char* key) {
  if (e == NULL || key == NULL) return NULL;
  native_mutex_take(e->lock, 0x7fffffff);
  Qorvlist_node* node = (Qorvlist_node*)Qorvdict_get(&e->keys, key);
  /* Cloned under the mutex, because a set or remove in another thread could release the stored
     value as soon as it is given back. An object's "Clone" therefore runs with this mutex held,
     and with g_lock too when the call came through envMgr_GetVal. */
  envItemVal* copy = node != NULL ? envItemVal_Clone((envItemVal*)Qorvlist_node_get(node)) : NULL;
  native_mutex_given(e->lock);
  return copy;
}

int envEntry_RemoveKey(envEntry* e, const char* key) {
  if (e == NULL || key == NULL) return ZARVO_ERROR_INVALID_PARAM;
  native_mutex_take(e->lock, 0x7fffffff);
  Qorvlist_node* node = (Qorvlist_node*)Qorvdict_remove(&e->keys, key);
  /* Unlinked from both dictionary and list in one locked step; after that no other thread can
     reach the node, and it is released outside the mutex. */
  if (node != NULL) Qorvlist_remove(&e->values, node);
  native_mutex_given(e->lock);
  if (node == NULL) return ZARVO_ERROR_NOT_FOUND;
  envItemVal_Release((envItemVal*)Qorvlist_node_get(node));
  Qorvlist_node_release(node);
  return 0;
}

/* ---- manager ---- */

int envMgr_Init(void) {
  /* A repeated Init drops all environments and their values before it starts afresh. */
  if (g_lock != NULL) envMgr_Uninit();
  g_lock = native_mutex_create("envMgr", 0);
  if (g_lock == NULL) return ZARVO_ERROR_CREATE_HANDLE;
  Qorvlist_init(&g_envs);
  Qorvdict_init(&g_byName, 64);
  return 0;
}

/* Under g_lock. */
static envEntry* Find(const char* name) {
  Qorvlist_node* node = (Qorvlist_node*)Qorvdict_get(&g_byName, name);
  return node == NULL ? NULL : (envEntry*)Qorvlist_node_get(node);
}

int envMgr_Open(const char* name, uint32_t buckets) {
  if (name == NULL) return ZARVO_ERROR_INVALID_PARAM;
  if (g_lock == NULL) return 0;
  int rc = 0;
  native_mutex_take(g_lock, 0x7fffffff);
  /* An environment that is already open keeps its values, and buckets is ignored. */
  if (Find(name) != NULL) {
    rc = ZARVO_ERROR_ALREADY_EXIST;
  } else {
    envEntry* e = envEntry_New(name, buckets);
    Qorvlist_node* node = e != NULL ? Qorvlist_node_new(e, 0, NULL) : NULL;
    void* slot = node;
    /* node is NULL when either the entry or the node could not be made. The list is filled only
       after the dictionary has accepted the name, so a failure leaves nothing to unlink. */
    if (node == NULL || Qorvdict_set(&g_byName, name, &slot) != 0) {
      Qorvlist_node_release(node);
      envEntry_Release(e);
    } else {
      Qorvlist_push_back(&g_envs, node);
    }
  }
  native_mutex_given(g_lock);
  return rc;
}

int envMgr_Close(const char* name) {
  if (name == NULL) return ZARVO_ERROR_INVALID_PARAM;
  if (g_lock == NULL) return 0;
  native_mutex_take(g_lock, 0x7fffffff);
  Qorvlist_node* node = (Qorvlist_node*)Qorvdict_remove(&g_byName, name);
  if (node != NULL) {
    Qorvlist_remove(&g_envs, node);
    /* Still under g_lock, so a set or get of the same name waits and then finds no environment. */
    envEntry_Release((envEntry*)Qorvlist_node_get(node));
    Qorvlist_node_release(node);
  }
  native_mutex_given(g_lock);
  return 0;
}

/* Runs one envEntry_Set... under the manager's mutex. */
#define ENV_MGR_SET(env, key, call)                                       \
  do {                                                                    \
    if ((env) == NULL || (key) == NULL) return ZARVO_ERROR_INVALID_PARAM; \
    if (g_lock == NULL) return -1;                                        \
    native_mutex_take(g_lock, 0x7fffffff);                                \
    envEntry* e = Find(env);                                              \
    const int rc = e != NULL ? (call) : -1;                               \
    native_mutex_given(g_lock);                                           \
    return rc;                                                            \
  } while (0)

/* The macro is the whole body and does the returning; the e in the call is the variable it
   declares. Both a missing environment and a manager that was not started give -1, which keeps
   them apart from a stored value's 0 or ZARVO_ERROR_ALREADY_EXIST. */
int envMgr_SetNumber(const char* env, const char* key, int32_t value) {
  ENV_MGR_SET(env, key, envEntry_SetNumber(e, key, value));
}
int envMgr_SetString(const char* env, const char* key, const char* value) {
  ENV_MGR_SET(env, key, envEntry_SetString(e, key, value));
}
/* With -1 the box was not looked at and still belongs to the caller. */
int envMgr_SetObject(const char* env, const char* key, luacAdapter* box) {
  ENV_MGR_SET(env, key, envEntry_SetObject(e, key, box));
}
int envMgr_SetUserdata(const char* env, const char* key, void* value) {
  ENV_MGR_SET(env, key, envEntry_SetUserdata(e, key, value));
}
int envMgr_SetBoolean(const char* env, const char* key, int value) {
  ENV_MGR_SET(env, key, envEntry_SetBoolean(e, key, value));
}

envItemVal* envMgr_GetVal(const char* env, const char* key) {
  if (env == NULL || key == NULL || g_lock == NULL) return NULL;
  native_mutex_take(g_lock, 0x7fffffff);
  /* Find may give NULL, which envEntry_GetVal answers with NULL. */
  envItemVal* v = envEntry_GetVal(Find(env), key);
  native_mutex_given(g_lock);
  return v;
}

int envMgr_RemoveKey(const char* env, const char* key) {
  if (env == NULL || key == NULL) return ZARVO_ERROR_INVALID_PARAM;
  if (g_lock == NULL) return ZARVO_ERROR_NOT_FOUND;
  native_mutex_take(g_lock, 0x7fffffff);
  envEntry* e = Find(env);
  const int rc = e != NULL ? envEntry_RemoveKey(e, key) : ZARVO_ERROR_NOT_FOUND;
  native_mutex_given(g_lock);
  return rc;
}

void envMgr_Uninit(void) {
  if (g_lock == NULL) return;
  native_mutex_take(g_lock, 0x7fffffff);
  Qorvlist_node* node;
  /* The dictionary refers to released nodes until it goes as well; g_lock is held throughout, so
     no lookup meets them. */
  while ((node = Qorvlist_pop_front(&g_envs)) != NULL) {
    envEntry_Release((envEntry*)Qorvlist_node_get(node));
    Qorvlist_node_release(node);
  }
  Qorvdict_uninit(&g_byName);
  native_mutex_given(g_lock);
  native_mutex_destroy(g_lock);
  /* Marks the manager as gone: later calls return early and Init can build a new one. */
  g_lock = NULL;
}
