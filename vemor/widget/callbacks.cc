#include "vemor/widget/callbacks.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "vemor/frame/errors.h"
#include "vemor/instance/async_chan.h"
#include "vemor/widget/actions.h"
#include "vemor/widget/c_layer.h"
#include "vemor/widget/chains.h"

namespace vemor::widget {

namespace {

// Process-wide: set by the one service of the process, read by the engine's C callbacks.
std::atomic<CtrlHandlers*> g_handlers{nullptr};

struct TagStore {
  std::mutex mu;
  std::multimap<std::string, char*> tags;  // guarded by mu; sessions' tags by handle text
};

TagStore& Tags() {
  // Process-wide: the engine's C callbacks find a session's tags by handle text alone.
  static TagStore* store = new TagStore();  // lives to process end
  return *store;
}

bool IsLast(const std::vector<instance::DataMeta>& items) {
  for (const auto& m : items) {
    if (instance::IsLastStatus(m.DataStatus)) return true;
  }
  return false;
}

}  // namespace

void SetCtrlHandlers(CtrlHandlers* handlers) { g_handlers.store(handlers); }

namespace async_tags {

void Keep(const std::string& hdl, char* tag) {
  if (tag == nullptr) return;
  TagStore& s = Tags();
  std::lock_guard lk(s.mu);
  s.tags.emplace(hdl, tag);
}

void Free(const std::string& hdl) {
  std::vector<char*> doomed;
  {
    TagStore& s = Tags();
    std::lock_guard lk(s.mu);
    auto [first, last] = s.tags.equal_range(hdl);
    for (auto it = first; it != last; ++it) doomed.push_back(it->second);
    s.tags.erase(first, last);
  }
  for (char* t : doomed) std::free(t);
}

void FreeAll() {
  std::multimap<std::string, char*> doomed;
  {
    TagStore& s = Tags();
    std::lock_guard lk(s.mu);
    doomed.swap(s.tags);
  }
  for (auto& [hdl, t] : doomed) std::free(t);
  instance::AsyncChans().FreeTags();
}

std::size_t Count() {
  TagStore& s = Tags();
  std::lock_guard lk(s.mu);
  return s.tags.size() + instance::AsyncChans().TagCount();
}

}  // namespace async_tags

}  // namespace vemor::widget

using vemor::widget::CopyText;

extern "C" int engineCreateCallBack(const void* hdl, pDataList output, int ret) {
  namespace w = vemor::widget;
  namespace inst = vemor::instance;
  try {
    // Everything is copied before anything else: the engine keeps `hdl` and `output`.
    const std::string handle = CopyText(static_cast<const char*>(hdl));
    inst::ActMsg delivery;
    bool last = true;
    if (ret != 0) {
      delivery.AsyncErr = vemor::frame::Error::New(w::engineError(ret));
      delivery.AsyncCode = ret;
    } else {
      delivery.DeliverData = w::CopyDataChain(output, w::DescRead::kToTerminator);
      last = w::IsLast(delivery.DeliverData);
    }

    // A one-shot request's own tag leads to that request's queue only; any other handle text
    // (a session's tag) goes by the text.
    inst::AsyncChanTable& table = inst::AsyncChans();
    inst::AsyncChanTable::TagRoute route = table.RouteTag(hdl);
    inst::ResultQueuePtr q = route.known ? route.queue : inst::QueryChan(handle).amc;
    bool pushed = false;
    if (q) {
      // Push and (for the last delivery) release form one step per queue, so a delivery that
      // raced with the last one finds the queue closed and is refused.
      std::lock_guard lk(q->delivery_mu());
      pushed = q->Push(std::move(delivery));  // false: released meanwhile (request gone)
      if (pushed && last) table.FreeChanIf(handle, q);
    }
    // The engine is done with a one-shot tag after its last delivery, delivered or not.
    if (route.known && last) table.FreeTag(hdl);
    return pushed ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

extern "C" int meterHandler(const char* handle, const char* key, int count) {
  try {
    vemor::widget::CtrlHandlers* h = vemor::widget::g_handlers.load();
    if (h == nullptr) return vemor::frame::kInvalidInstHdl;
    return h->MeterCtrl(CopyText(handle), CopyText(key), count);
  } catch (...) {
    return vemor::frame::kInvalidInstHdl;
  }
}

extern "C" int traceHandler(const char* handle, const char* key, const char* value) {
  try {
    vemor::widget::CtrlHandlers* h = vemor::widget::g_handlers.load();
    if (h == nullptr) return vemor::frame::kInvalidInstHdl;
    return h->TraceCtrl(CopyText(handle), CopyText(key), CopyText(value));
  } catch (...) {
    return vemor::frame::kInvalidInstHdl;
  }
}
