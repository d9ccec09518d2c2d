#include "brask/client/trial.h"

#include <algorithm>
#include <list>
#include <memory>
#include <string>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

#include "brask/utils/handler.h"
#include "brask/utils/rpc.h"

namespace brask::client {

namespace {

using SysClock = std::chrono::system_clock;

struct Trial {
  std::string addr;
  std::shared_ptr<grpc::Channel> ch;
  SysClock::time_point deadline;  // the dial time-out
  // While the call runs (the channel came up):
  std::unique_ptr<grpc::ClientContext> ctx;
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> call;
  grpc::ByteBuffer answer;
  grpc::Status status;
};

// The front's "ping": a request of the operation "ping" and nothing else, which a framework
// server answers where it arrives, without the handler.
const utils::ReqData& PingRequest() {
  static const utils::ReqData* req = [] {
    auto* rd = new utils::ReqData(*utils::NewReq().GetReq());
    rd->Op = "ping";
    return rd;
  }();
  return *req;
}

// The same request as bytes, for the trials' generic calls.
const std::string& PingBytes() {
  static const std::string* bytes = [] {
    auto m = PingRequest().Marshal();
    return new std::string(m.ok() ? *m : std::string());
  }();
  return *bytes;
}

}  // namespace

addrTrials::addrTrials(addrBackoff& backoff, connPool& pool, bool transient)
    : backoff_(backoff),
      pool_(pool),
      o_(pool.option()),
      transient_(transient),
      task_([this](std::stop_token st) { Run(st); }),
      ping_task_([this](std::stop_token st) { Ping(st); }) {}

addrTrials::~addrTrials() { Stop(); }

void addrTrials::Stop() {
  task_.request_stop();
  ping_task_.request_stop();
  if (task_.joinable()) task_.join();
  if (ping_task_.joinable()) ping_task_.join();
}

std::chrono::milliseconds addrTrials::DialTimeOut() const {
  return std::max<std::chrono::milliseconds>(std::chrono::milliseconds(o_.timeout), kShortest);
}

void addrTrials::Suspect(const std::string& addr) {
  {
    std::lock_guard lk(ping_mu_);
    if (queued_.size() >= kAtOnce || !queued_.insert(addr).second) return;
    suspects_.push_back(addr);
  }
  ping_cv_.notify_one();
}

void addrTrials::Ping(std::stop_token st) {
  for (;;) {
    std::string addr;
    {
      std::unique_lock lk(ping_mu_);
      if (!ping_cv_.wait(lk, st, [&] { return !suspects_.empty(); })) return;
      addr = suspects_.front();
    }
    if (!backoff_.SetAside(addr)) {
      const auto deadline = std::chrono::steady_clock::now() + DialTimeOut();
      bool answered = false;
      if (auto ch = pool_.get(addr, "", deadline, transient_); ch.ok()) {
        grpc::ClientContext ctx;
        ctx.set_deadline(SysClock::now() + DialTimeOut());
        utils::ResData res;
        answered = utils::NewBraskCallClient(*ch)->Call(&ctx, PingRequest(), &res).ok();
      }
      if (!answered) backoff_.Refused(addr);  // from now on its trials say when it is back
    }
    std::lock_guard lk(ping_mu_);
    suspects_.pop_front();
    queued_.erase(addr);
  }
}

void addrTrials::Run(std::stop_token st) {
  const auto dial = DialTimeOut();
  grpc::CompletionQueue cq;
  std::list<Trial> running;  // each operation's tag is its Trial; one operation at a time
  // Watches the channel's next change of state, at most for kStep (so that a stop is seen).
  auto watch = [&](Trial& t, grpc_connectivity_state from) {
    t.ch->NotifyOnStateChange(from, std::min(t.deadline, SysClock::now() + kStep), &cq, &t);
  };
  auto finish = [&](std::list<Trial>::iterator it, bool ok) {
    backoff_.TrialEnded(it->addr, ok);
    running.erase(it);
  };
  // The channel is up: the ping, within the dial time-out.
  auto send = [&](Trial& t) {
    t.ctx = std::make_unique<grpc::ClientContext>();
    t.ctx->set_deadline(SysClock::now() + dial);
    grpc::Slice slice(PingBytes());
    grpc::ByteBuffer req(&slice, 1);
    grpc::GenericStub stub(t.ch);
    t.call = stub.PrepareUnaryCall(t.ctx.get(), utils::kBraskCallMethod, req, &cq);
    t.call->StartCall();
    t.call->Finish(&t.answer, &t.status, &t);
  };
  auto start = [&](std::string addr) {
    running.push_back(
        Trial{std::move(addr), nullptr, SysClock::now() + dial, nullptr, nullptr, {}, {}});
    Trial& t = running.back();
    t.ch = NewChannel(t.addr, o_);
    watch(t, t.ch->GetState(true));  // true: starts connecting
  };
  while (!st.stop_requested()) {
    if (running.size() < kAtOnce) {
      for (auto& addr : backoff_.TakeDue(kAtOnce - running.size())) start(std::move(addr));
    }
    if (running.empty()) {
      backoff_.WaitDue(st, std::chrono::steady_clock::now() + std::chrono::seconds(5));
      continue;
    }
    void* tag = nullptr;
    bool changed = false;
    const auto got = cq.AsyncNext(&tag, &changed, SysClock::now() + kStep);
    if (got != grpc::CompletionQueue::GOT_EVENT) continue;
    auto it =
        std::find_if(running.begin(), running.end(), [&](const Trial& t) { return &t == tag; });
    if (it == running.end()) continue;
    if (it->call) {  // the call ended: answered, refused or out of time
      finish(it, it->status.ok());
      continue;
    }
    const grpc_connectivity_state now = it->ch->GetState(true);
    if (now == GRPC_CHANNEL_READY) {
      send(*it);
    } else if (now == GRPC_CHANNEL_TRANSIENT_FAILURE || now == GRPC_CHANNEL_SHUTDOWN ||
               SysClock::now() >= it->deadline) {
      finish(it, false);  // refused, reset, or not up within the dial time-out
    } else {
      watch(*it, now);
    }
  }
  // Calls are cancelled and every watch ends within kStep; the queue is drained before it goes.
  for (auto& t : running)
    if (t.ctx) t.ctx->TryCancel();
  cq.Shutdown();
  void* tag = nullptr;
  bool changed = false;
  while (cq.Next(&tag, &changed)) {
  }
}

}  // namespace brask::client
