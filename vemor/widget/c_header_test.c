/* Compiled as C with -pedantic-errors: the plug-in interface header is plain C. */
#include <stddef.h>

#include "vemor/widget/wrapper.h"

/* Every entry-point pointer type accepts the declared entry point. */
static wrapperInitPtr const kInit = wrapperInit;
static wrapperCreatePtr const kCreate = wrapperCreate;
static wrapperExecAsyncPtr const kExecAsync = wrapperExecAsync;
static wrapperSetCtrlPtr const kSetCtrl = wrapperSetCtrl;

int c_header_layout(size_t* out, int n);
int c_header_chain_length(void);
int c_header_uses_pointers(void);

/* Sizes and offsets, for the C++ side to compare. */
int c_header_layout(size_t* out, int n) {
  if (n < 8) return -1;
  out[0] = sizeof(ParamList);
  out[1] = offsetof(ParamList, vlen);
  out[2] = offsetof(ParamList, next);
  out[3] = sizeof(DataList);
  out[4] = offsetof(DataList, len);
  out[5] = offsetof(DataList, status);
  out[6] = offsetof(DataList, desc);
  out[7] = sizeof(DataStatus);
  return 8;
}

/* A chain built with the C names. */
int c_header_chain_length(void) {
  char k[] = "k", v[] = "v";
  struct ParamList p2 = {k, v, 1, NULL};
  struct ParamList p1 = {k, v, 1, &p2};
  pDescList d = &p1;
  DataList item = {k, v, 1, DataAudio, DataOnce, NULL, NULL};
  pDataList list = &item;
  int n = 0;
  item.desc = d;
  for (d = list->desc; d != NULL; d = d->next) ++n;
  return n + (int)list->status + (int)CTTraceLog;
}

int c_header_uses_pointers(void) {
  return kInit != NULL && kCreate != NULL && kExecAsync != NULL && kSetCtrl != NULL;
}
