/*
 * Maps handle texts to result queues, and malloc'd one-shot tags to the queue their request reads.
 * Both maps share mu_, while queues are closed and tags freed after it is released. Shared
 * ownership lets a reader or a tag keep a queue after its handle is forgotten, and a later queue
 * under the same text is a separate object.
 */
#include "vemor/instance/async_chan.h"

#include <cstdlib>
#include <cstring>

namespace vemor::instance {

namespace {
constexpr frame::ErrorRep kRepRepeat{frame::kTextAsyncChanRepeat};
constexpr frame::ErrorRep kRepInvalid{"invalid wrapper handle, can't find channel"};
}  // namespace

const frame::Error errRepeat(&kRepRepeat);
const frame::Error errInvalid(&kRepInvalid);

ChanResult AsyncChanTable::AllocChan(const std::string& hdl) {
  std::lock_guard lk(mu_);
  auto [it, inserted] = chans_.try_emplace(hdl);
  if (!inserted) return {nullptr, errRepeat};
  // The new entry is null only until this line; the lock is still held, so no look-up sees it
  // empty.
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

char* AsyncChanTable::KeepTag(const std::string& hdl) {
  char* tag = static_cast<char*>(std::malloc(hdl.size() + 1));
  if (tag == nullptr) return nullptr;
  std::memcpy(tag, hdl.c_str(), hdl.size() + 1);
  std::lock_guard lk(mu_);
  auto it = chans_.find(hdl);
  // Binds the tag to the queue of this moment. RouteTag still reports the tag as known when that
  // queue is null or has since been closed.
  tags_[tag] = it == chans_.end() ? nullptr : it->second;
  return tag;
}

AsyncChanTable::TagRoute AsyncChanTable::RouteTag(const void* tag) const {
  std::lock_guard lk(mu_);
  auto it = tags_.find(tag);
  if (it == tags_.end()) return {};
  return {true, it->second};
}

void AsyncChanTable::FreeTag(const void* tag) {
  {
    std::lock_guard lk(mu_);
    // Erased before it is freed: once freed, the address may be handed to a KeepTag on another
    // thread, and a later erase would remove that new entry. A call that finds no entry frees
    // nothing.
    if (tags_.erase(tag) == 0) return;
  }
  std::free(const_cast<void*>(tag));
}

void AsyncChanTable::FreeTags() {
  std::map<const void*, ResultQueuePtr> doomed;
  {
    std::lock_guard lk(mu_);
    doomed.swap(tags_);
  }
  for (auto& [tag, q] : doomed) std::free(const_cast<void*>(tag));
}

std::size_t AsyncChanTable::AbandonedTags() const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& [tag, q] : tags_) {
    // A tag made while its handle had no queue is counted too.
    if (!q || q->closed()) ++n;
  }
  return n;
}

std::size_t AsyncChanTable::TagCount() const {
  std::lock_guard lk(mu_);
  return tags_.size();
}

AsyncChanTable& AsyncChans() {
  // Process-wide: the engine's C callbacks find a session's channel by its tag alone.
  static AsyncChanTable* table = new AsyncChanTable();  // lives to process end
  return *table;
}

}  // namespace vemor::instance
