/*
 * Runs a gRPC server whose handler turns each request into a JSON record, picks an answer by
 * operation and builds the reply from it. The public methods and the handler meet in Impl:
 * scripts, records, sink and the stop flag are shared under one mutex. Scripts can change while
 * the server runs, and a call uses the one in place when it arrives. Stopping first wakes stalled
 * calls and then shuts the server down.
 */
#include "tests/peers/brask_peer/brask_peer.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "brask/utils/rpc.h"

namespace peers {

// Is both the call handler and the owner of the server. ~BraskPeer stops the server before this
// object is freed, so no call runs on a dead handler.
struct BraskPeer::Impl final : brask::utils::BraskCallServer {
  grpc::Status Call(grpc::ServerContext* ctx, brask::utils::ReqData* req,
                    brask::utils::ResData* res) override {
    nlohmann::json rec;
    rec["op"] = req->Op;
    rec["params"] = nlohmann::json::object();
    for (const auto& [k, v] : req->Param) rec["params"][k] = v;
    rec["data"] = nlohmann::json::array();
    rec["desc"] = nlohmann::json::array();
    for (const auto& d : req->Data) {
      // A null item counts as size 0 and gets an empty description, so "data" and "desc" keep the
      // same length and an index means the same item in both.
      rec["data"].push_back(d ? d->Data.size() : 0);
      nlohmann::json desc = nlohmann::json::object();
      if (d)
        for (const auto& [k, v] : d->Desc) desc[k] = v;
      rec["desc"].push_back(std::move(desc));
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string trace;
    if (req->S) {
      rec["handle"] = req->S->H;
      // Hex, because the trace may hold arbitrary bytes and dump() throws on invalid UTF-8. Byte
      // 0x4f becomes "4f". The unsigned type matters: a negative char would index outside kHex.
      for (unsigned char c : req->S->T) {
        trace += kHex[c >> 4];
        trace += kHex[c & 15];
      }
    }
    rec["trace"] = trace;
    rec["peer"] = ctx->peer();
    // What is left of the caller's time-out on arrival, in ms (-1: none).
    const auto left = ctx->deadline() - std::chrono::system_clock::now();
    rec["budget_ms"] = ctx->deadline() == std::chrono::system_clock::time_point::max()
                           ? -1
                           : std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    Answer a;
    {
      std::lock_guard lk(mu);
      // Recorded before the stall and the refusal, so refused calls count as well. The sink runs
      // with mu held, which keeps its lines in the order of Calls(), but it must not call a method
      // of the peer that takes mu.
      calls.push_back(rec.dump());
      if (sink) sink(calls.back());
      auto it = scripts.find(req->Op);
      if (it == scripts.end()) it = scripts.find("");
      if (it != scripts.end()) {
        // Copied, so the rest of the call needs no lock and a later Script() does not change it.
        // The search goes from the operation's own script to the "" script to a plain echo.
        a = it->second;
      } else {
        a.echo = true;
      }
    }
    if (a.stall.count() > 0) {
      std::unique_lock lk(mu);
      // wait_for releases mu while it waits, so other calls go on. A stall cut short by Stop()
      // still continues to its scripted answer or refusal.
      cv.wait_for(lk, a.stall, [&] { return stopping; });
    }
    if (a.refuse) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "refused by the peer");
    res->Code = a.code;
    res->ErrorInfo = a.error;
    res->S.emplace();
    res->S->Sess["PeerAddr"] = address;
    if (a.echo) {
      for (const auto& [k, v] : req->Param) res->Param[k] = v;
      res->Param["op"] = req->Op;
      for (const auto& d : req->Data) res->Data.push_back(d);
    }
    // Applied after the echo, so scripted values win: a request with a=1 and a script with a=2
    // answers a=2. Scripted data items follow the echoed ones.
    for (const auto& [k, v] : a.params) res->Param[k] = v;
    for (const auto& bytes : a.data) {
      auto d = std::make_shared<brask::utils::DataMeta>();
      d->Data = bytes;
      res->Data.push_back(std::move(d));
    }
    return grpc::Status::OK;
  }

  std::unique_ptr<grpc::Service> service;
  std::unique_ptr<grpc::Server> server;
  std::string address;
  int port = 0;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;                         // guarded by mu
  std::map<std::string, Answer> scripts;         // guarded by mu
  std::vector<std::string> calls;                // guarded by mu
  std::function<void(const std::string&)> sink;  // guarded by mu
};

BraskPeer::BraskPeer(const std::string& host, int port) : impl_(std::make_unique<Impl>()) {
  grpc::ServerBuilder b;
  b.AddListeningPort(host + ":" + std::to_string(port), grpc::InsecureServerCredentials(),
                     &impl_->port);
  b.SetMaxReceiveMessageSize(64 << 20);
  b.SetMaxSendMessageSize(64 << 20);
  impl_->service = brask::utils::RegisterBraskCallServer(b, impl_.get());
  // gRPC writes the bound port into impl_->port here, so the address is put together afterwards.
  // When the start fails, server stays null and ok() is false.
  impl_->server = b.BuildAndStart();
  impl_->address = host + ":" + std::to_string(impl_->port);
}

BraskPeer::~BraskPeer() { Stop(); }

bool BraskPeer::ok() const { return impl_->server && impl_->port > 0; }
int BraskPeer::port() const { return impl_->port; }
std::string BraskPeer::addr() const { return impl_->address; }

void BraskPeer::Script(const std::string& op, Answer a) {
  std::lock_guard lk(impl_->mu);
  impl_->scripts[op] = std::move(a);
}

std::vector<std::string> BraskPeer::Calls() const {
  std::lock_guard lk(impl_->mu);
  return impl_->calls;
}

void BraskPeer::SetRecordSink(std::function<void(const std::string&)> sink) {
  std::lock_guard lk(impl_->mu);
  impl_->sink = std::move(sink);
}

std::size_t BraskPeer::CallCount() const {
  std::lock_guard lk(impl_->mu);
  return impl_->calls.size();
}

void BraskPeer::Stop() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopping) return;
    // Set under mu, so a call about to stall either sees the flag or is already waiting when
    // notify_all() comes. Calls still running after the one second below are cancelled.
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  if (impl_->server) {
    impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    impl_->server->Wait();
  }
}

bool LoadScript(const std::string& json_text, BraskPeer& peer) {
  nlohmann::json j = nlohmann::json::parse(json_text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  // Values of the wrong type make the JSON library throw, which becomes false. Operations handled
  // before the bad one stay scripted in the peer.
  try {
    for (const auto& [op, s] : j.items()) {
      Answer a;
      a.code = s.value("code", 0);
      a.error = s.value("error", "");
      if (s.contains("params"))
        for (const auto& [k, v] : s["params"].items()) a.params[k] = v.get<std::string>();
      if (s.contains("data"))
        for (const auto& d : s["data"]) a.data.push_back(d.get<std::string>());
      a.stall = std::chrono::milliseconds(s.value("stall_ms", 0));
      a.refuse = s.value("refuse", false);
      a.echo = s.value("echo", false);
      peer.Script(op, std::move(a));
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace peers
