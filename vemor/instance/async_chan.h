#pragma once
// The process-wide table of asynchronous result queues: one bounded queue of ActMsg (capacity
// 100) per session handle text. In asynchronous engine mode the session's worker creates the
// queue with AllocChan before it starts the engine session, the engine's result callback finds
// it with QueryChan and puts deliveries into it, and after the last delivery (or an error) the
// callback closes and forgets it with FreeChan. A closed queue still yields what it holds to its
// reader, then reports its end.
//
// Thread-safety: every function is safe from any thread. The table lock is held only for one
// look-up or change, never while a delivery is put into or taken from a queue. Handle texts are
// compared byte for byte. Nothing here blocks; pushing into a full queue blocks the pusher.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/chan.h"
#include "vemor/frame/errors.h"
#include "vemor/instance/act.h"

namespace vemor::instance {

inline constexpr std::size_t kResultQueueSize = 100;

// A result queue: the worker pops from it; deliverers hold delivery_mu() around "push, then close
// when it was the last delivery", so no delivery can slip in behind the last one.
class ResultQueue : public base::Chan<ActMsg> {
 public:
  ResultQueue() : base::Chan<ActMsg>(kResultQueueSize) {}
  std::mutex& delivery_mu() { return delivery_mu_; }

 private:
  std::mutex delivery_mu_;
};
using ResultQueuePtr = std::shared_ptr<ResultQueue>;

// "wrapper handle repeat acquire async chan": the handle already has a queue.
extern const frame::Error errRepeat;
// "invalid wrapper handle, can't find channel": the handle has no queue.
extern const frame::Error errInvalid;

struct ChanResult {
  ResultQueuePtr amc;  // null on error
  frame::Error err;
};

// One table of queues; the process uses the one of AsyncChans(), tests may make their own.
class AsyncChanTable {
 public:
  AsyncChanTable() = default;
  AsyncChanTable(const AsyncChanTable&) = delete;
  AsyncChanTable& operator=(const AsyncChanTable&) = delete;

  // A new empty queue for hdl; errRepeat (existing queue untouched) when hdl has one.
  ChanResult AllocChan(const std::string& hdl);
  // The queue of hdl; errInvalid when there is none.
  ChanResult QueryChan(const std::string& hdl);
  // Closes and forgets the queue of hdl; nothing for an unknown handle. Always nil.
  frame::Error FreeChan(const std::string& hdl);
  // Like FreeChan, but only when hdl's entry is still `queue` (a later queue of the same
  // handle text is left alone). The queue itself is closed in any case.
  void FreeChanIf(const std::string& hdl, const ResultQueuePtr& queue);

  // The usrTag copies of asynchronous one-shot requests, one per request. Each tag is a
  // malloc'd copy of the handle text tied to the queue its request reads (the one of hdl when
  // the tag is made; none when hdl has no queue), so a delivery reaches only the request that
  // made it, whatever later request uses the same handle text.
  // KeepTag returns the new tag; the table owns it until FreeTag or FreeTags.
  char* KeepTag(const std::string& hdl);
  struct TagRoute {
    bool known = false;    // the address is a live one-shot tag of this table
    ResultQueuePtr queue;  // its request's queue (closed once the request is gone)
  };
  TagRoute RouteTag(const void* tag) const;
  // Frees one tag (after its last delivery, or after the call that would have used it failed).
  void FreeTag(const void* tag);
  // Frees every tag; only when no engine thread can call back any more (engine closed).
  void FreeTags();
  // Tags whose request is gone (its queue closed) while the engine has not answered yet.
  std::size_t AbandonedTags() const;
  std::size_t TagCount() const;

 private:
  mutable std::mutex mu_;                        // wacMutex
  std::map<std::string, ResultQueuePtr> chans_;  // guarded by mu_ (wrapperAsyncChan)
  std::map<const void*, ResultQueuePtr> tags_;   // guarded by mu_; keys are malloc'd tags
};

// The process-wide table.
AsyncChanTable& AsyncChans();

// The process-wide table's operations.
inline ChanResult AllocChan(const std::string& hdl) { return AsyncChans().AllocChan(hdl); }
inline ChanResult QueryChan(const std::string& hdl) { return AsyncChans().QueryChan(hdl); }
inline frame::Error FreeChan(const std::string& hdl) { return AsyncChans().FreeChan(hdl); }

}  // namespace vemor::instance
