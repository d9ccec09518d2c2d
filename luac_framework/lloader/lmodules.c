/* The built-in module table: lmod images compiled into the library. */
#include "luac_framework/lloader/lloader.h"

#include <stddef.h>

/* kLmodDkjson: Debian's lua-dkjson, packed at build time by lmodpack. */
#include "lmod_image_dkjson.h"
/* kLmodLuaXml: the script half of the XML module (LuaXml.lua). */
#include "lmod_image_luaxml.h"

const lmod_builtin lua_pre_loadlmod[] = {
    {"dkjson", kLmodDkjson, sizeof kLmodDkjson},
    {"LuaXml", kLmodLuaXml, sizeof kLmodLuaXml},
    {"", NULL, 0},
};
