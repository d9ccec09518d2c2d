// The sample engine: a minimal plug-in that answers every request with fixed results.
//
// Streaming sessions read back the default result text with the status of the first item of
// their last write; a one-shot request answers with the value of its parameter "ctrl", or with
// the default text. The session table and every session record are touched only under one mutex;
// the fixed results are written by wrapperInit and read-only afterwards.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "wrapper.h"

namespace {

char kDefaultResult[] = "response result from Drumaloader wrapper";
char kResultKey[] = "result";

DataList MakeFixed(DataStatus status) {
  DataList d{};
  d.key = kResultKey;
  d.data = kDefaultResult;
  d.len = static_cast<unsigned int>(std::strlen(kDefaultResult));
  d.desc = nullptr;
  d.type = DataText;
  d.status = status;
  d.next = nullptr;
  return d;
}

// The fixed results; built (again) by wrapperInit.
DataList g_stream_result = MakeFixed(DataEnd);
DataList g_once_result = MakeFixed(DataOnce);

struct Session {
  DataStatus status = DataBegin;           // last status written
  DataList result = MakeFixed(DataBegin);  // the session's own result item
};

struct Table {
  std::mutex mu;
  std::map<const void*, std::unique_ptr<Session>> sessions;  // guarded by mu
};

Table& Sessions() {
  static Table table;
  return table;
}

}  // namespace

int wrapperSetCtrl(CtrlType, void*) { return 0; }

int wrapperInit(pConfig cfg) {
  std::printf("wrapperInit\n");
  for (pConfig p = cfg; p != nullptr; p = p->next) {
    std::printf("key=%s, value=%s\n", p->key ? p->key : "", p->value ? p->value : "");
  }
  std::fflush(stdout);
  g_stream_result = MakeFixed(DataEnd);
  g_once_result = MakeFixed(DataOnce);
  return 0;
}

int wrapperFini(void) {
  std::printf("wrapperFini\n");
  std::fflush(stdout);
  return 0;
}

const char* wrapperError(int) { return "inner error"; }

const char* wrapperVersion(void) { return "1.0.0"; }

int wrapperLoadRes(pDataList, unsigned int) { return 0; }

int wrapperUnloadRes(unsigned int) { return 0; }

const void* wrapperCreate(const void*, pParamList, wrapperCallback, unsigned int*, int, int*) {
  auto session = std::make_unique<Session>();
  const void* handle = session.get();
  Table& t = Sessions();
  std::lock_guard lk(t.mu);
  t.sessions.emplace(handle, std::move(session));
  return handle;
}

int wrapperWrite(const void* handle, pDataList reqData) {
  Table& t = Sessions();
  std::lock_guard lk(t.mu);
  auto it = t.sessions.find(handle);
  if (it != t.sessions.end() && reqData != nullptr) it->second->status = reqData->status;
  return 0;
}

int wrapperRead(const void* handle, pDataList* respData) {
  if (respData == nullptr) return 0;
  Table& t = Sessions();
  std::lock_guard lk(t.mu);
  auto it = t.sessions.find(handle);
  if (it == t.sessions.end()) {
    *respData = &g_stream_result;
    return 0;
  }
  Session& s = *it->second;
  s.result.status = s.status;
  *respData = &s.result;
  return 0;
}

int wrapperDestroy(const void* handle) {
  Table& t = Sessions();
  std::lock_guard lk(t.mu);
  t.sessions.erase(handle);
  return 0;
}

int wrapperExec(const void*, pParamList params, pDataList, pDataList* respData, unsigned int*,
                int) {
  if (respData == nullptr) return 0;
  *respData = &g_once_result;
  for (pParamList p = params; p != nullptr; p = p->next) {
    if (p->key == nullptr || std::strcmp(p->key, "ctrl") != 0) continue;
    auto* item = static_cast<DataList*>(std::calloc(1, sizeof(DataList)));
    char* data = static_cast<char*>(std::malloc(p->vlen + 1));
    if (item == nullptr || data == nullptr) {
      std::free(item);
      std::free(data);
      return 0;
    }
    if (p->value != nullptr) std::memcpy(data, p->value, p->vlen);
    data[p->vlen] = '\0';
    item->key = kResultKey;
    item->data = data;
    item->len = p->vlen;
    item->desc = nullptr;
    item->type = DataText;
    item->status = DataOnce;
    item->next = nullptr;
    *respData = item;
    break;
  }
  return 0;
}

int wrapperExecFree(const void*, pDataList* respData) {
  if (respData == nullptr || *respData == nullptr || *respData == &g_once_result) return 0;
  std::free((*respData)->data);
  std::free(*respData);
  *respData = nullptr;
  return 0;
}

int wrapperExecAsync(const void*, pParamList, pDataList, wrapperCallback, int, unsigned int*, int) {
  return 0;
}

const char* wrapperDebugInfo(const void*) { return "DebugInfo"; }
