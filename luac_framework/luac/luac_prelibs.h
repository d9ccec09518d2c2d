/* The open functions of the class table's modules (luac_adapter.h holds the rows). This sits
 * above every module and the adapter, so that the modules, which use the adapter's boxes, do not
 * have the adapter name them back. */
#ifndef LUAC_FRAMEWORK_LUAC_LUAC_PRELIBS_H_
#define LUAC_FRAMEWORK_LUAC_LUAC_PRELIBS_H_

#include "luac_framework/lib/portable/zarvo/zarvo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct lua_State;

/* Opens every class row's module as a global of its name, in the rows' order, and hands the
 * interpreter the runtime's hooks (luac_export_hooklua: print into the process logger,
 * package.loadlib's registry and luac_InitDLL's table), with or without the framework started;
 * 0; -1 for a NULL state. */
ZARVO_API int luac_loadprelibs(struct lua_State* L);

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_LUAC_LUAC_PRELIBS_H_ */
