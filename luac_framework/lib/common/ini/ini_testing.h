/* What only tests read of an INI store (defined in ini.c). */
#ifndef LUAC_FRAMEWORK_LIB_COMMON_INI_INI_TESTING_H_
#define LUAC_FRAMEWORK_LIB_COMMON_INI_INI_TESTING_H_

#include "luac_framework/lib/common/ini/ini.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The store's name or NULL. */
const char* ini_GetName(const ini_store* store);

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_LIB_COMMON_INI_INI_TESTING_H_ */
