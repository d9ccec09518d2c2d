#include "vemor/instance/async_chan.h"

namespace vemor::instance {

namespace {
constexpr frame::ErrorRep kRepRepeat{"wrapper handle repeat acquire async chan"};
constexpr frame::ErrorRep kRepInvalid{"invalid wrapper handle, can't find channel"};
}  // namespace

const frame::Error errRepeat(&kRepRepeat);
const frame::Error errInvalid(&kRepInvalid);

ChanResult AsyncChanTable::AllocChan(const std::string& hdl) {
  std::lock_guard lk(mu_);
  auto [it, inserted] = chans_.try_emplace(hdl);
  if (!inserted) return {nullptr, errRepeat};
  it->second = std::make_shared<ResultQueue>();
  return {it->second, frame::Error()};
}

ChanResult AsyncChanTable::QueryChan(const std::string& hdl) {
  std::lock_guard lk(mu_);
  auto it = chans_.find(hdl);
  if (it == chans_.end()) return {nullptr, errInvalid};
  return {it->second, frame::Error()};
}

frame::Error AsyncChanTable::FreeChan(const std::string& hdl) {
  ResultQueuePtr q;
  {
    std::lock_guard lk(mu_);
    auto it = chans_.find(hdl);
    if (it == chans_.end()) return frame::Error();
    q = std::move(it->second);
    chans_.erase(it);
  }
  q->Close();
  return frame::Error();
}

void AsyncChanTable::FreeChanIf(const std::string& hdl, const ResultQueuePtr& queue) {
  {
    std::lock_guard lk(mu_);
    auto it = chans_.find(hdl);
    if (it != chans_.end() && it->second == queue) chans_.erase(it);
  }
  if (queue) queue->Close();
}

std::size_t AsyncChanTable::size() const {
  std::lock_guard lk(mu_);
  return chans_.size();
}

AsyncChanTable& AsyncChans() {
  static AsyncChanTable* table = new AsyncChanTable();  // lives to process end
  return *table;
}

}  // namespace vemor::instance
