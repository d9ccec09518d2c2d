/*
 * Moves metering records from callers to the message service. Set packs a record as JSON and
 * offers it to a bounded queue without waiting; producer threads take records from that queue and
 * send them, each over its own connection, which it repairs after a failed send. Init must build
 * the queue and the connections before Run starts the threads, and Fini gives the queue time to
 * drain before it stops them. Set reads the queue pointer without a lock, so a replaced queue is
 * kept rather than freed.
 */
#include "calc/core.h"

#include <algorithm>

#include "base/json.h"
#include "calc/internal/rmq_adapter/client.h"
#include "calc/internal/rmq_adapter/transport.h"

namespace calc {
namespace {

constexpr char kProtocolVersion[] = "2.0";
constexpr std::size_t kBufferSize = 100000;

class ThriftLink final : public Link {
 public:
  rmq_adapter::Error Open(const std::string& host, const std::string& port,
                          std::chrono::milliseconds timeout) override {
    // The client uses the buffer and the buffer uses the socket, so they are dropped in that order
    // before the old socket is replaced. The member order gives the same sequence on destruction.
    client_.reset();
    buffered_.reset();
    socket_ = std::make_unique<rmq_adapter::Socket>(host, port, timeout);
    buffered_ = std::make_unique<rmq_adapter::BufferedTransport>(*socket_, kBufferSize);
    client_ = rmq_adapter::NewMTRMessageServiceClientFactory(*buffered_, factory_);
    return socket_->Open();
  }
  rmq_adapter::Error Close() override {
    if (!socket_) return {};
    return socket_->Close();
  }
  // Stays true after Close and after a failed Open, so it tells whether Open was called, not
  // whether the connection is up.
  bool HasSocket() const override { return socket_ != nullptr; }
  rmq_adapter::Error Produce(const rmq_adapter::MTRMessage& msg, bool flush) override {
    if (!client_) return rmq_adapter::Error::Transport(rmq_adapter::kTransportNotOpen, "no socket");
    return client_->Produce(&msg, flush).error;
  }

 private:
  const rmq_adapter::BinaryProtocolFactory factory_{false, true};  // lenient read, strict write
  std::unique_ptr<rmq_adapter::Socket> socket_;
  std::unique_ptr<rmq_adapter::BufferedTransport> buffered_;
  std::unique_ptr<rmq_adapter::MTRMessageServiceClient> client_;
};

}  // namespace

std::unique_ptr<Link> NewThriftLink() { return std::make_unique<ThriftLink>(); }

// RMQConn

rmq_adapter::Error RMQConn::connect(const std::string& host, const std::string& port,
                                    std::chrono::milliseconds timeout) {
  host_ = host;
  port_ = port;
  timeout_ = timeout;
  return link_->Open(host, port, timeout);
}

rmq_adapter::Error RMQConn::reconnect() {
  // The old socket is closed first. connect then gets references to this object's own members, so
  // its assignments leave them unchanged.
  fini();
  return connect(host_, port_, timeout_);
}

void RMQConn::fini() {
  if (!link_->HasSocket()) return;
  rmq_adapter::Error e = link_->Close();
  if (!e.ok()) {
    if (auto* l = log_()) l->Error("rmq fini failed", {{"error", e.text()}});
  }
}

rmq_adapter::Error RMQConn::produce(const std::string& topic, const std::string& data) {
  rmq_adapter::MTRMessage msg;
  msg.Topic = topic;
  msg.Body.assign(data.begin(), data.end());
  msg.Protocol = rmq_adapter::MTRProtocol::PERSONALIZED;
  rmq_adapter::Error last;
  // Up to three sends on the same connection with no pause in between; reconnecting is left to the
  // caller. A warning is due after each failure, numbered 0, 1 and 2.
  for (int i = 0; i < 3; ++i) {
    last = link_->Produce(msg, true);
    if (last.ok()) return last;
    WarnRetry(i);
  }
  return last;
}

// Callers take a negative result as "write no line" and a positive one as the number of lines left
// out so far. Without a limiter or a clock the result is 0, which lets the line through.
int64_t RetryLines::Admit(std::string_view kind) const {
  if (!limit || !clock) return 0;
  return limit->Admit(kind, clock->Now());
}

void RMQConn::WarnRetry(int attempt) {
  static constexpr char kRetry[] = "retry when producing message to rmq";
  const int64_t left = retries_.Admit(kRetry);
  if (left < 0) return;  // counted; the next line written carries the count
  auto* l = log_();
  if (!l) return;
  if (left > 0) {
    l->Warn(kRetry, {{"retry count", attempt}, {"left out", left}});
  } else {
    l->Warn(kRetry, {{"retry count", attempt}});
  }
}

// Producer

Producer::Producer(std::shared_ptr<Queue> q, std::string topic, std::unique_ptr<RMQConn> conn,
                   base::Clock& clock, LogRef log, RetryLines lines)
    : q_(std::move(q)),
      topic_(std::move(topic)),
      rmqInst_(std::move(conn)),
      clock_(clock),
      log_(std::move(log)),
      lines_(lines) {}

Producer::~Producer() {
  isStop_ = true;
  task_ = {};  // requests stop and joins
}

void Producer::Start() {
  isStop_ = false;
  task_ = std::jthread([this](std::stop_token st) { run(st); });
}

void Producer::fini() {
  isStop_ = true;
  // Joined before the connection is closed, since the thread may still be inside produce; fini
  // therefore waits for a send in progress.
  task_ = {};
  rmqInst_->fini();
}

void Producer::run(std::stop_token st) {
  while (!isStop_ && !st.stop_requested()) {
    std::string msg;
    if (held_) {
      msg = std::move(*held_);
      held_.reset();
    } else if (q_->Pop(msg, st) != base::PopStatus::kOk) {
      return;  // stopped (or the queue closed)
    }
    if (isStop_) {
      held_ = std::move(msg);  // a stopped producer never sends
      return;
    }
    rmq_adapter::Error e = rmqInst_->produce(topic_, msg);
    if (e.ok()) {
      backoff_.Succeeded();
      continue;
    }
    static constexpr char kSendError[] = "send message to rmq error";
    if (const int64_t left = lines_.Admit(kSendError); left >= 0) {
      if (auto* l = log_(); l && left > 0) {
        l->Error(kSendError, {{"error", e.text()}, {"left out", left}});
      } else if (l) {
        l->Error(kSendError, {{"error", e.text()}});
      }
    }
    // Never wait on a full queue: keep the message and send it first after the repair.
    if (!q_->TryPush(msg)) held_ = std::move(msg);
    // An error from repair means that the producer is stopping, so the thread ends.
    if (!repair(st).ok()) return;
  }
}

rmq_adapter::Error Producer::repair(std::stop_token st) {
  // A service that takes the connection and rejects every produce is waited for like one that
  // refuses the connection: every attempt after a failure comes after the back-off.
  rmq_adapter::Error last;
  auto pause = backoff_.Failed(clock_.Now());
  // The flag is tested again after the sleep so that a stop during the pause does not start
  // another connection attempt.
  while (!isStop_ && clock_.SleepFor(pause, st) && !isStop_) {
    last = rmqInst_->reconnect();
    if (last.ok()) {
      static constexpr char kReconnected[] = "reconnect success";
      if (const int64_t left = lines_.Admit(kReconnected); left >= 0) {
        if (auto* l = log_(); l && left > 0) {
          l->Info(kReconnected, {{"left out", left}});
        } else if (l) {
          l->Info(kReconnected);
        }
      }
      return last;
    }
    pause = backoff_.Failed(clock_.Now());
  }
  // last is still ok when the stop came before a reconnect was tried; run needs an error to end,
  // so one is made here.
  if (last.ok()) return rmq_adapter::Error::Plain("producer stopped");
  return last;
}

// CalcCore

CalcCore::CalcCore(LinkFactory links, base::Clock& clock, LogRef log)
    : links_(std::move(links)), clock_(clock), log_(std::move(log)) {}

// Stops the producers without the wait for the queue that Fini makes; after Fini the list is
// empty.
CalcCore::~CalcCore() {
  for (auto& p : producer_) p->fini();
}

std::shared_ptr<Queue> CalcCore::queue() {
  std::lock_guard lk(q_mu_);
  return q_;
}

void CalcCore::Replace(std::shared_ptr<Queue> q) {
  std::lock_guard lk(q_mu_);
  if (q_) {
    // Callers may still be offering to the old queue, so it stays allocated; what it holds is
    // dropped (nobody will send it).
    while (q_->TryPop()) {
    }
    retired_.push_back(q_);
  }
  q_ = q;
  // Pairs with the acquire load in Set: a caller that sees the pointer also sees the finished
  // queue.
  current_.store(q.get(), std::memory_order_release);
}

std::optional<CalcError> CalcCore::Init(int64_t qsize, int64_t pnumber, const std::string& topic,
                                        const std::vector<std::string>& hosts,
                                        std::chrono::nanoseconds timeout) {
  qSize_ = qsize;
  producerNumber_ = pnumber;
  // A negative size is clamped because the cast would wrap it to a huge one. The queue is
  // installed before the checks below, so a failed Init also replaces the old one.
  auto q = std::make_shared<Queue>(static_cast<std::size_t>(std::max<int64_t>(qsize, 0)));
  Replace(q);
  if (qsize < 0) return MakeError(CalcHostsOrTopicError, "queue_size can not less than 0");
  if (hosts.empty() || topic.empty()) return MakeError(CalcHostsOrTopicError);
  // Every entry is checked before any connection is opened.
  std::vector<std::pair<std::string, std::string>> addrs;
  for (const std::string& h : hosts) {
    const std::size_t colon = h.find(':');
    if (colon == std::string::npos) return MakeError(CalcHostsOrTopicError);
    std::string port = h.substr(colon + 1);
    // "H1:1" gives host H1 and port 1; text after a second colon is dropped, so "h:1:2" also gives
    // port 1.
    port = port.substr(0, port.find(':'));
    addrs.emplace_back(h.substr(0, colon), port);
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  // Each host gets pnumber producers, all on the same queue: a pnumber of 2 with two hosts opens
  // four connections. Zero or less opens none and still succeeds.
  for (int64_t i = 0; i < pnumber; ++i) {
    for (const auto& [host, port] : addrs) {
      auto conn = std::make_unique<RMQConn>(links_(), log_, RetryLines{&retry_lines_, &clock_});
      rmq_adapter::Error e = conn->connect(host, port, ms);
      if (!e.ok()) {
        if (auto* l = log_())
          l->Error("connect to rmq failed when calc init", {{"error", e.text()}});
        // Producers already built stay in the list, not started, until Fini or the destructor
        // closes them.
        return MakeError(CalcServerConnectFailed);
      }
      producer_.push_back(std::make_unique<Producer>(q, topic, std::move(conn), clock_, log_,
                                                     RetryLines{&retry_lines_, &clock_}));
    }
  }
  return std::nullopt;
}

void CalcCore::Run() {
  for (auto& p : producer_) p->Start();
}

int64_t CalcCore::Fini() {
  std::shared_ptr<Queue> q = queue();
  const auto start = clock_.Now();
  base::Ticker tick(clock_, std::chrono::seconds(1));
  while (true) {
    tick.Wait();
    const std::size_t n = q ? q->size() : 0;
    if (auto* l = log_()) l->Info("wait for queue clean up", {{"queue size", int64_t(n)}});
    if (n == 0) {
      if (auto* l = log_()) l->Info("queue have been cleaned when sdk finish");
      break;
    }
    if (clock_.Now() - start >= std::chrono::seconds(10)) {
      if (auto* l = log_()) l->Info("wait for timeout when sdk finish");
      break;
    }
  }
  for (auto& p : producer_) {
    if (auto* l = log_()) l->Info("producer finish");
    p->fini();
  }
  producer_.clear();
  // Read after the joins, because until then a producer whose send fails may put its record back.
  // The result is the number of records left in the queue.
  return q ? static_cast<int64_t>(q->size()) : 0;
}

// With appid A, channel C, funcs F and count 1 at second 1700000000 the result is
// {"appid":"A","ver":"2.0","uid":"","subs":[{"sub":"C","funcs":[{"func":"F","time":1700000000,"cnt":1}]}]}.
// The quotes around the three strings come from AppendJsonString, not from the literals here.
std::string CalcCore::packMessage(const std::string& appid, const std::string& subid,
                                  const std::string& channel, const std::string& funcs,
                                  int64_t count) {
  (void)subid;  // "uid" is always empty in these records
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch()).count();
  std::string m;
  m.reserve(96 + appid.size() + channel.size() + funcs.size());
  m += "{\"appid\":";
  base::AppendJsonString(m, appid, false);
  m += ",\"ver\":\"";
  m += kProtocolVersion;
  m += "\",\"uid\":\"\",\"subs\":[{\"sub\":";
  base::AppendJsonString(m, channel, false);
  m += ",\"funcs\":[{\"func\":";
  base::AppendJsonString(m, funcs, false);
  m += ",\"time\":";
  m += std::to_string(now);
  m += ",\"cnt\":";
  m += std::to_string(count);
  m += "}]}]}";
  return m;
}

std::optional<CalcError> CalcCore::Set(const std::string& appid, const std::string& subid,
                                       const std::string& channel, const std::string& funcs,
                                       int64_t cnt) {
  std::string msg = packMessage(appid, subid, channel, funcs, cnt);
  if (auto* l = log_(); l && l->Enabled(logger::Level::kDebug)) {
    l->Debug("meter message", {{"msg", msg}});
  }
  Queue* q = current_.load(std::memory_order_acquire);
  // A null queue and a full one both give CalcQueueFull. The move must stay below the debug line,
  // which still reads msg.
  if (!q || !q->TryPush(std::move(msg))) return MakeError(CalcQueueFull);
  return std::nullopt;
}

}  // namespace calc
