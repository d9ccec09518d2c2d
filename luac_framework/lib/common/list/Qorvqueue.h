/* Qorvq: an unlocked FIFO queue of pointers that keeps emptied nodes for reuse. It never frees
 * items: its owner pops (and releases) every item before Qorvq_uninit frees the spare nodes. */
#ifndef LUAC_FRAMEWORK_LIB_COMMON_LIST_QORVQUEUE_H_
#define LUAC_FRAMEWORK_LIB_COMMON_LIST_QORVQUEUE_H_

#include "luac_framework/lib/common/list/Qorvlist.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Qorvq {
  Qorvlist items; /* oldest first */
  Qorvlist spare;
} Qorvq;

/* A zeroed (empty) queue record, or NULL. */
ZARVO_API Qorvq* Qorvq_new(void);
ZARVO_API int Qorvq_release(Qorvq* q);
ZARVO_API int Qorvq_init(Qorvq* q);
/* 0; -1 for a NULL queue; -2 when no node can be had. */
ZARVO_API int Qorvq_push(Qorvq* q, void* item);
ZARVO_API void* Qorvq_pop(Qorvq* q);
ZARVO_API uint32_t Qorvq_size(const Qorvq* q);
ZARVO_API int Qorvq_empty(const Qorvq* q);
/* Frees the spare nodes; -1 for a NULL queue. */
ZARVO_API int Qorvq_uninit(Qorvq* q);

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_LIB_COMMON_LIST_QORVQUEUE_H_ */
