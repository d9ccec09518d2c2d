/*
 * Runs an in-process Thrift server on a loopback port that plays a message queue for tests. Start
 * picks one of two processors: a Handler that keeps a queue per topic in memory, or one that reads
 * a call and drops the connection. Serving happens on a background thread, and StartReport carries
 * the result of listening back to Start, which blocks until it arrives. The counts object is
 * shared by StandIn, the handler and the report, so a test can watch and steer a running server.
 * Stop must end that thread before the server objects are released.
 */
#include "tests/peers/metering_service/stand_in.h"

#include <thrift/TProcessor.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>

#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "MTRMessageService.h"

namespace metering_peer {
namespace {

using apache::thrift::TProcessor;
using apache::thrift::protocol::TProtocol;

class Handler : public MTRMessageServiceIf {
 public:
  Handler(const StandIn::Options& o, std::shared_ptr<StandIn::Counts> counts)
      : options_(o), counts_(std::move(counts)) {}

  // Returns the topic's queue length after the push, so the first message on an empty topic yields
  // 1 although consumeWithOffset finds it at offset 0.
  int64_t produce(const MTRMessage& msg, const bool flush) override {
    // Checked before anything is written or queued: a refused message leaves a trace only in the
    // rejected count.
    if (counts_->reject) {
      ++counts_->rejected;
      MTRRPCException e;
      e.id = MTRRPCErrorCode::MTR_PRODUCE_FAILURE;
      e.msg = "stand-in failure";
      throw e;
    }
    std::lock_guard lk(mu_);
    if (!options_.record_path.empty()) {
      nlohmann::ordered_json line = {
          {"topic", msg.topic},   {"body", msg.body}, {"protocol", static_cast<int>(msg.protocol)},
          {"key", msg.key},       {"flag", msg.flag}, {"tag", msg.tag},
          {"offset", msg.offset}, {"flush", flush}};
      // Opened for append on each call and closed at the end of this block, so the line is in the
      // file before the caller gets its answer.
      std::ofstream out(options_.record_path, std::ios::app);
      // Indent -1 keeps each record on one line. The replace handler substitutes invalid UTF-8 in
      // a body, where the default handler would throw.
      out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    }
    topics_[msg.topic].push_back(msg);
    return static_cast<int64_t>(topics_[msg.topic].size());
  }

  void consume(MTRMessage& ret, const std::string& topic, const std::string&) override {
    std::lock_guard lk(mu_);
    auto it = topics_.find(topic);
    // NoData does not return, so the iterator is known to be valid below.
    if (it == topics_.end() || it->second.empty()) NoData();
    ret = it->second.front();
    // The group argument is ignored: a message taken by one group is gone for the others, and the
    // offsets of the remaining messages drop by one.
    it->second.pop_front();
  }

  void consumeWithOffset(MTRMessage& ret, const std::string& topic, const int64_t offset) override {
    std::lock_guard lk(mu_);
    auto it = topics_.find(topic);
    if (it == topics_.end() || offset < 0 ||
        static_cast<std::size_t>(offset) >= it->second.size()) {
      NoData();
    }
    ret = it->second[static_cast<std::size_t>(offset)];
  }

  void reConsumeByDate(MTRMessage& ret, const std::string& topic, const std::string&,
                       const std::string&) override {
    // Takes no lock here because consumeWithOffset locks mu_, which is not recursive. The dates
    // are ignored and the oldest message still queued is returned without being removed.
    consumeWithOffset(ret, topic, 0);
  }

  void showTopicInfo(std::string& ret, const std::string& topic) override {
    std::lock_guard lk(mu_);
    // Uses find rather than operator[], so asking about an unknown topic reports 0 without
    // creating it.
    auto it = topics_.find(topic);
    ret = topic + ": " + std::to_string(it == topics_.end() ? 0 : it->second.size());
  }

  int64_t createTopic(const std::string& topic) override {
    std::lock_guard lk(mu_);
    // operator[] inserts an empty queue if the topic is new and leaves the messages of an existing
    // one alone.
    topics_[topic];
    return 0;
  }
  int64_t deleteTopic(const std::string& topic) override {
    std::lock_guard lk(mu_);
    // Gives 1 if the topic existed and 0 if not.
    return static_cast<int64_t>(topics_.erase(topic));
  }
  int64_t createGroup(const std::string&, const std::string&) override { return 0; }
  int64_t deleteGroup(const std::string&, const std::string&) override { return 0; }

  void fetchMonitorInfo(std::vector<MTRMonitorInfo>& ret) override {
    std::lock_guard lk(mu_);
    for (const auto& [topic, q] : topics_) {
      MTRMonitorInfo info;
      info.group = "stand-in";
      info.diff = std::to_string(q.size());
      info.tps = "0";
      info.topic = topic;
      ret.push_back(info);
    }
  }

 private:
  [[noreturn]] static void NoData() {
    MTRRPCException e;
    e.id = MTRRPCErrorCode::MTR_CONSUME_NO_MORE_DATA;
    e.msg = "no more data";
    throw e;
  }

  // A reference to the StandIn's own options_, so the StandIn has to outlive serving; its
  // destructor ensures that through Stop.
  const StandIn::Options& options_;
  const std::shared_ptr<StandIn::Counts> counts_;
  // The threaded server runs each connection on its own thread, so handler methods can overlap.
  std::mutex mu_;
  std::map<std::string, std::deque<MTRMessage>> topics_;  // guarded by mu_
};

// Reads one whole call and ends the connection without an answer.
class CloseAfterCall : public TProcessor {
 public:
  bool process(std::shared_ptr<TProtocol> in, std::shared_ptr<TProtocol>, void*) override {
    std::string name;
    apache::thrift::protocol::TMessageType type;
    int32_t seq = 0;
    in->readMessageBegin(name, type, seq);
    in->skip(apache::thrift::protocol::T_STRUCT);
    in->readMessageEnd();
    in->getTransport()->readEnd();
    // False makes the server's loop for this connection stop and close it.
    return false;
  }
};

// The outcome of starting to serve: "" once the socket listens, or why serving ended first; and
// the count of connections accepted.
class StartReport : public apache::thrift::server::TServerEventHandler {
 public:
  explicit StartReport(std::shared_ptr<StandIn::Counts> counts) : counts_(std::move(counts)) {}
  void preServe() override { Report(""); }
  void* createContext(std::shared_ptr<TProtocol>, std::shared_ptr<TProtocol>) override {
    ++counts_->connections;
    return nullptr;
  }
  void Report(const std::string& what) {
    std::lock_guard lk(mu_);
    // A promise accepts one value only. After a good start the "" from preServe has been
    // delivered, and the later "serving ended" is dropped here.
    if (done_) return;
    done_ = true;
    p_.set_value(what);
  }
  std::future<std::string> Outcome() { return p_.get_future(); }

 private:
  const std::shared_ptr<StandIn::Counts> counts_;
  std::mutex mu_;
  bool done_ = false;  // guarded by mu_
  std::promise<std::string> p_;
};

}  // namespace

struct StandIn::Impl {
  std::shared_ptr<apache::thrift::transport::TServerSocket> socket;
  std::shared_ptr<apache::thrift::server::TThreadedServer> server;
};

StandIn::StandIn(Options options) : options_(std::move(options)) {}

StandIn::~StandIn() { Stop(); }

base::Status StandIn::Start() {
  using namespace apache::thrift;
  impl_ = std::make_unique<Impl>();
  // Port 0 lets the system choose a free port, which is known only once the socket listens.
  impl_->socket = std::make_shared<transport::TServerSocket>("127.0.0.1", 0);
  std::shared_ptr<TProcessor> processor;
  if (options_.close_after_call) {
    processor = std::make_shared<CloseAfterCall>();
  } else {
    processor =
        std::make_shared<MTRMessageServiceProcessor>(std::make_shared<Handler>(options_, counts_));
  }
  impl_->server = std::make_shared<server::TThreadedServer>(
      processor, impl_->socket, std::make_shared<transport::TBufferedTransportFactory>(),
      std::make_shared<protocol::TBinaryProtocolFactory>());
  // Set before the thread starts, so the first call already sees the chosen behaviour.
  counts_->reject = options_.fail_produce;
  auto report = std::make_shared<StartReport>(counts_);
  std::future<std::string> outcome = report->Outcome();
  impl_->server->setServerEventHandler(report);
  // The lambda holds its own shared pointers to the server and the report, so both live as long as
  // the thread uses them.
  serve_ = std::thread([server = impl_->server, report] {
    try {
      server->serve();
      report->Report("serving ended");
    } catch (const std::exception& e) {
      report->Report(e.what());
    }
  });
  // Blocks until preServe reports "" or serve() ends early with a reason; any non-empty text means
  // failure.
  if (std::string failed = outcome.get(); !failed.empty()) {
    serve_.join();
    impl_.reset();
    return base::Status("stand-in did not start: " + failed);
  }
  port_ = impl_->socket->getPort();
  return {};
}

void StandIn::Stop() {
  // impl_ is set only between a successful Start and Stop, so repeated calls and a Stop after a
  // failed Start do nothing.
  if (!impl_) return;
  impl_->server->stop();
  if (serve_.joinable()) serve_.join();
  impl_.reset();
}

}  // namespace metering_peer
