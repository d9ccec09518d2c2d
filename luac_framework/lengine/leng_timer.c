/* Engine timers: named one-shot or repeating timers of an engine, fired on its thread. Due
 * ticks wrap with the 32-bit tick count and are compared by their signed distance. */
#include <stdint.h>
#include <string.h>

#include "luac_framework/lengine/leng_internal.h"
#include "luac_framework/lib/common/logger/log_mgr.h"
#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"
#include "luac_framework/lib/portable/zarvo/zarvo_string.h"
#include "luac_framework/lib/portable/zarvo/zarvo_sys.h"

#define ELOG(level, ...) GLOBAL_LOG((level), LOGGER_LENGINE_INDEX, __VA_ARGS__)

static int32_t Distance(uint32_t a, uint32_t b) { return (int32_t)(a - b); }

void luaTimerMgr_Init(luaTimerMgr* mgr, luaEngine* owner) {
  if (mgr == NULL) return;
  Qorvlist_init(&mgr->timers);
  mgr->owner = owner;
  mgr->firing = NULL;
  mgr->hook = NULL;
}

/* Frees a timer record that leaves for good, telling the hook when its start was told. */
static void FreeTimer(luaTimerMgr* mgr, Qorvlist_node* node) {
  luaTimer* t = node->data;
  if (t->told && mgr->hook != NULL) mgr->hook(mgr->owner, t->func, -1);
  ZarvoMemory_DebugFree(__FILE__, __LINE__, t);
  Qorvlist_node_release(node);
}

static void FreeAll(Qorvlist* list) {
  Qorvlist_node* n;
  while ((n = Qorvlist_pop_front(list)) != NULL) {
    ZarvoMemory_DebugFree(__FILE__, __LINE__, n->data);
    Qorvlist_node_release(n);
  }
}

void luaTimerMgr_Uninit(luaTimerMgr* mgr) {
  if (mgr != NULL) FreeAll(&mgr->timers);
}

static int SameName(const void* key, const void* data) {
  return strcmp(((const luaTimer*)data)->name, key) == 0;
}

/* Starts t (taken over) anew from now, in front of the first timer due at the same tick or
 * later. */
static void Schedule(luaTimerMgr* mgr, Qorvlist_node* node) {
  luaTimer* t = node->data;
  t->start = ZarvoSys_GetTickCount();
  t->due = t->start + t->interval;
  for (Qorvlist_node* n = mgr->timers.head; n != NULL; n = n->next) {
    if (Distance(((luaTimer*)n->data)->due, t->due) >= 0) {
      Qorvlist_insert_before(&mgr->timers, node, n);
      return;
    }
  }
  Qorvlist_push_back(&mgr->timers, node);
}

int luaTimerMgr_NewTimer(luaTimerMgr* mgr, const char* function, uint32_t interval, int repeat,
                         const char* name) {
  if (mgr == NULL || function == NULL || name == NULL || interval == 0)
    return ZARVO_ERROR_INVALID_PARA;
  char key[64];
  ZarvoStrlcpy(key, name, (int)sizeof key);
  Qorvlist_node* node = Qorvlist_search(&mgr->timers, SameName, key);
  if (node != NULL) {
    Qorvlist_remove(&mgr->timers, node);
  } else {
    luaTimer* t = ZarvoMemory_DebugAlloc(__FILE__, __LINE__, sizeof *t);
    if (t == NULL) return ZARVO_ERROR_OUT_OF_MEMORY;
    memset(t, 0, sizeof *t);
    ZarvoStrlcpy(t->func, function, (int)sizeof t->func);
    ZarvoStrlcpy(t->name, key, (int)sizeof t->name);
    node = Qorvlist_node_new(t, 0, NULL);
    if (node == NULL) {
      ZarvoMemory_DebugFree(__FILE__, __LINE__, t);
      return ZARVO_ERROR_OUT_OF_MEMORY;
    }
  }
  luaTimer* t = node->data;
  t->interval = interval;
  t->repeat = repeat != 0;
  t->cancelled = 0;
  Schedule(mgr, node);
  /* Told once the record is in place: the hook may run script code. */
  if (!t->told && mgr->hook != NULL) {
    t->told = 1;
    mgr->hook(mgr->owner, t->func, 1);
  }
  return 0;
}

void luaTimerMgr_CancelTimer(luaTimerMgr* mgr, const char* name) {
  if (mgr == NULL || name == NULL) return;
  char key[64];
  ZarvoStrlcpy(key, name, (int)sizeof key);
  Qorvlist_node* node = Qorvlist_search(&mgr->timers, SameName, key);
  if (node != NULL) {
    Qorvlist_remove(&mgr->timers, node);
    FreeTimer(mgr, node);
  }
  /* A timer of the round being fired: it must not start again afterwards. */
  if (mgr->firing != NULL) {
    for (Qorvlist_node* n = mgr->firing->head; n != NULL; n = n->next) {
      if (strcmp(((luaTimer*)n->data)->name, key) == 0) ((luaTimer*)n->data)->cancelled = 1;
    }
  }
}

int luaTimerMgr_WaitTime(const luaTimerMgr* mgr, uint32_t now) {
  if (mgr == NULL || mgr->timers.head == NULL) return -1;
  const int32_t d = Distance(((const luaTimer*)mgr->timers.head->data)->due, now);
  return d > 0 ? d : 0;
}

void luaTimerMgr_TriggerTimers(luaTimerMgr* mgr) {
  if (mgr == NULL || mgr->firing != NULL || mgr->timers.head == NULL) return;
  const uint32_t now = ZarvoSys_GetTickCount();
  Qorvlist round;
  Qorvlist_init(&round);
  while (mgr->timers.head != NULL && Distance(now, ((luaTimer*)mgr->timers.head->data)->due) >= 0) {
    Qorvlist_push_back(&round, Qorvlist_pop_front(&mgr->timers));
  }
  if (round.head == NULL) return;
  mgr->firing = &round;
  for (Qorvlist_node* n = round.head; n != NULL; n = n->next) {
    luaTimer* t = n->data;
    if (t->cancelled) continue;
    luacRPCFuncProto* call = luacRPCFuncProto_New(t->func);
    if (call == NULL) continue;
    luacRPCVar arg;
    memset(&arg, 0, sizeof arg);
    arg.type = 4;
    arg.v.s = t->name;
    luacRPCFuncProto_PushArgument(call, &arg);
    luacRPCFuncProto_Invoke(call, mgr->owner);
    luacRPCFuncProto_Release(call);
  }
  mgr->firing = NULL;
  Qorvlist_node* n;
  while ((n = Qorvlist_pop_front(&round)) != NULL) {
    luaTimer* t = n->data;
    /* A name started again inside the round is already back in the list: that start holds. */
    if (t->repeat && !t->cancelled && Qorvlist_search(&mgr->timers, SameName, t->name) == NULL) {
      Schedule(mgr, n);
      continue;
    }
    FreeTimer(mgr, n);
  }
}

int luaEngine_StartTimer(luaEngine* engine, const char* function, uint32_t interval, int repeat,
                         const char* name) {
  if (engine == NULL) return ZARVO_ERROR_INVALID_PARA;
  return luaTimerMgr_NewTimer(&engine->timers, function, interval, repeat, name);
}

int luaEngine_CancelTimer(luaEngine* engine, const char* name) {
  if (engine == NULL) return ZARVO_ERROR_INVALID_PARA;
  luaTimerMgr_CancelTimer(&engine->timers, name);
  return 0;
}
