/*
 * Joins two tables by class number: the adapter's class rows supply the module names and the
 * opening order, and the table here supplies the C function that opens each one.
 */
#include "luac_framework/luac/luac_prelibs.h"

#include <stddef.h>
#include <stdint.h>

#include <lauxlib.h>
#include <lua.h>

#include "luac_framework/lib/common/ini/luac_ini.h"
#include "luac_framework/lib/common/rbuffer/luac_rbuffer.h"
#include "luac_framework/lib/portable/3rd/zlib/luac_zlib.h"
#include "luac_framework/luac/luac_adapter.h"
#include "luac_framework/luac/luac_export.h"
#include "luac_framework/luac/luac_helper.h"
#include "luac_framework/luac/luac_iconv.h"
#include "luac_framework/luac/luac_logger.h"
#include "luac_framework/luac/luac_shell.h"
#include "luac_framework/luac/luac_xml.h"
#include "luac_framework/luac/luac_zarvoadns.h"
#include "luac_framework/luac/luac_zarvof.h"
#include "luac_framework/luac/luac_zarvosoc.h"

typedef struct Opener {
  uint32_t cls;
  lua_CFunction open;
} Opener;

/* Entries are found by class number, so their order here has no effect on the order in which
   modules open. */
static const Opener kOpeners[] = {
    {LUAC_CLASS_XML, luaopen_LuaXML_lib},    {LUAC_CLASS_SHELL, luaopen_shell},
    {LUAC_CLASS_HELPER, luaopen_helper},     {LUAC_CLASS_LOGGER, luaopen_logger},
    {LUAC_CLASS_RBUFFER, luaopen_rbuffer},   {LUAC_CLASS_INI, luaopen_ini},
    {LUAC_CLASS_ZARVOF, luaopen_zarvof},     {LUAC_CLASS_ZARVOADNS, luaopen_zarvoadns},
    {LUAC_CLASS_ZARVOSOC, luaopen_zarvosoc}, {LUAC_CLASS_ZLIB_CODER, luaopen_zlib_coder},
    {LUAC_CLASS_ICONV, luaopen_libiconv},
};

static lua_CFunction OpenerOf(uint32_t cls) {
  for (size_t i = 0; i < sizeof kOpeners / sizeof kOpeners[0]; ++i) {
    if (kOpeners[i].cls == cls) return kOpeners[i].open;
  }
  return NULL;
}

int luac_loadprelibs(lua_State* L) {
  if (L == NULL) return -1;
  /* print, package.loadlib's registry and luac_InitDLL's table reach the runtime in any state,
   * whether the framework started or not. */
  luac_export_hooklua();
  for (const luac_class* r = luac_classes(); r->module != NULL; ++r) {
    const lua_CFunction open = OpenerOf(r->cls);
    /* A row with no entry in kOpeners is passed over silently: its global is not set here and the
       result is still 0. */
    if (open == NULL) continue;
    /* Not a protected call: an error raised while a module opens goes to the caller's Lua error
       handling, not into the return code. */
    luaL_requiref(L, r->module, open, 1);
    /* luaL_requiref leaves the module on the stack; dropping it keeps the stack level across rows. */
    lua_pop(L, 1);
  }
  return 0;
}
