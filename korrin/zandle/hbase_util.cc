/*
 * Stores event media in hourly HBase tables through a Thrift gateway and replaces the shared
 * client when the gateway stops answering in time. An upload turns the event's sid into a table
 * name and a row key, then sends each medium through the hub's current client. That client lends
 * one pooled connection to each put, takes it back after success and drops it after a failure. A
 * background round writes a small cell and swaps in a new client if that write runs past its
 * deadline. The client's mutex covers the pool, the descriptors in use and the closed flag, and is
 * not held while connecting or waiting for a reply.
 */
#include "korrin/zandle/hbase_util.h"

#include <openssl/evp.h>
#include <sys/socket.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>

#include <algorithm>
#include <atomic>
#include <charconv>

#include "korrin/internal/flume/thrift_output.h"
#include "korrin/zandle/avro.h"
#include "korrin/zandle/hbase/Hbase.h"
#include "korrin/zandle/log.h"
#include "korrin/zandle/settings.h"
#include "korrin/zandle/state.h"

namespace korrin::zandle {
namespace {

namespace ht = korrin::zandle::hbase_thrift;
using apache::thrift::transport::TTransportException;
using SteadyClock = std::chrono::steady_clock;

// CheckOnce searches error texts for these words to decide on a rebuild, so each timeout path in
// Take and Put must carry them.
constexpr char kDeadlineExceeded[] = "deadline exceeded";
constexpr int32_t kStringLimit = 64 << 20;  // largest text in a gateway reply
constexpr int32_t kContainerLimit = 1 << 20;

// Rounding up keeps the result positive for as long as the deadline lies ahead: 0.2 ms left gives
// 1, while 0.2 ms past gives 0.
std::chrono::milliseconds Remaining(SteadyClock::time_point deadline) {
  const auto left = deadline - SteadyClock::now();
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

}  // namespace

void InstallThriftLogHook() {
  // Thrift's output is set in one place for the whole process (thrift_output.h): lines pass its
  // repeat limit and come here unless the host program gives them a sink of its own.
  flume::RouteThriftOutput();
  flume::OfferThriftSink([](std::string_view line) { lHook(HookLevel::kError, line); });
}

void lHook(HookLevel level, std::string_view line) {
  switch (level) {
    case HookLevel::kPanic:
    case HookLevel::kFatal:
    case HookLevel::kError:
      LogErrorLine(line);
      break;
    case HookLevel::kInfo:
      // The line is passed as an argument, not as the format, so a percent sign in it stays
      // literal.
      infof("%s", line);
      break;
    case HookLevel::kDebug:
      debugf("%s", line);
      break;
    case HookLevel::kWarning:
    case HookLevel::kTrace:
      break;
  }
}

// ---- HbaseClient ----------------------------------------------------------------------------

struct HbaseClient::Conn {
  std::shared_ptr<apache::thrift::transport::TSocket> socket;
  std::shared_ptr<apache::thrift::transport::TTransport> transport;
  std::unique_ptr<ht::HbaseClient> rpc;
  // A copy of the descriptor, so that the key in busy_fds_ can be erased whatever state the socket
  // is in by then.
  int fd = -1;
};

// A bad address does not fail construction: it is kept in address_error_, and Take reports it on
// each put.
HbaseClient::HbaseClient(Options options) : options_(std::move(options)) {
  InstallThriftLogHook();
  std::string_view a = options_.zk_hosts;
  // Only the first entry of a comma-separated list is used: "gw:9095,other:9096" gives host gw and
  // port 9095.
  if (const auto comma = a.find(','); comma != std::string_view::npos) a = a.substr(0, comma);
  const auto colon = a.rfind(':');
  if (colon == std::string_view::npos) {
    host_ = std::string(a);
  } else {
    host_ = std::string(a.substr(0, colon));
    const std::string_view p = a.substr(colon + 1);
    int port = 0;
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    // The check on end rejects trailing text: "90x" parses as 90 but stops before the x. An empty
    // port or one too large for an int is caught by ec.
    if (ec != std::errc() || end != p.data() + p.size() || port <= 0 || port > 65535) {
      address_error_ = "invalid gateway address " + options_.zk_hosts;
    }
    port_ = port;
  }
  if (host_.empty()) address_error_ = "invalid gateway address " + options_.zk_hosts;
}

HbaseClient::~HbaseClient() { Close(); }

// Reuses the connection returned last, or opens a new one without the lock so that a slow connect
// does not hold up other puts. On null, *error says why.
std::unique_ptr<HbaseClient::Conn> HbaseClient::Take(SteadyClock::time_point deadline,
                                                     base::Status* error) {
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      *error = base::Status("hbase client is closed");
      return nullptr;
    }
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      // Registered under the same lock that checked closed_, so Close either refuses this put or
      // finds its descriptor.
      busy_fds_.insert(c->fd);
      return c;
    }
  }
  if (!address_error_.empty()) {
    *error = base::Status(address_error_);
    return nullptr;
  }
  auto c = std::make_unique<Conn>();
  c->socket = std::make_shared<apache::thrift::transport::TSocket>(host_, port_);
  // At least 1 ms, because TSocket takes a connect timeout of 0 as no limit.
  c->socket->setConnTimeout(
      static_cast<int>(std::max<std::int64_t>(1, Remaining(deadline).count())));
  c->transport = std::make_shared<apache::thrift::transport::TBufferedTransport>(c->socket);
  // Strict reads and bounded sizes: a reply that is no Thrift message fails at once instead of
  // being read as a gigantic method name.
  c->rpc =
      std::make_unique<ht::HbaseClient>(std::make_shared<apache::thrift::protocol::TBinaryProtocol>(
          c->transport, kStringLimit, kContainerLimit, /*strict_read=*/true,
          /*strict_write=*/true));
  try {
    c->transport->open();
  } catch (const apache::thrift::TException& e) {
    // A connect timeout is recognised by its text or by the spent deadline, and then gets the same
    // prefix as a timed-out call.
    const bool late = Remaining(deadline).count() <= 0;
    *error = base::Status(std::string(e.what()).find("timed out") != std::string::npos || late
                              ? std::string(kDeadlineExceeded) + ": " + e.what()
                              : std::string(e.what()));
    return nullptr;
  }
  c->fd = c->socket->getSocketFD();
  std::lock_guard lk(mu_);
  // Close may have run during the connect, when this descriptor was not yet in busy_fds_ to be
  // shut down, so the flag is checked again.
  if (closed_) {
    c->transport->close();
    *error = base::Status("hbase client is closed");
    return nullptr;
  }
  busy_fds_.insert(c->fd);
  return c;
}

void HbaseClient::Give(std::unique_ptr<Conn> conn) {
  std::lock_guard lk(mu_);
  busy_fds_.erase(conn->fd);
  if (closed_) {
    conn->transport->close();
    return;
  }
  idle_.push_back(std::move(conn));
}

// Connecting and calling share one time budget: with 2 s given and 300 ms spent on the connect,
// the socket timeouts are set to 1700 ms.
base::Status HbaseClient::Put(const std::string& table, const std::string& row,
                              const std::string& family, const std::string& qualifier,
                              const std::string& value, SteadyClock::time_point deadline) {
  auto left = Remaining(deadline);
  if (left.count() <= 0) return base::Status(kDeadlineExceeded);
  base::Status error;
  std::unique_ptr<Conn> conn = Take(deadline, &error);
  if (!conn) return error;
  left = Remaining(deadline);
  if (left.count() <= 0) {
    // Nothing has been sent on this connection, so it can go back to the pool.
    Give(std::move(conn));
    return base::Status(kDeadlineExceeded);
  }
  // Set for every put, since a pooled connection still carries the timeouts of its previous one.
  conn->socket->setRecvTimeout(static_cast<int>(left.count()));
  conn->socket->setSendTimeout(static_cast<int>(left.count()));

  ht::Mutation m;
  m.isDelete = false;
  m.column = family + ":" + qualifier;
  m.value = value;
  m.writeToWAL = true;
  std::string reason;
  try {
    conn->rpc->mutateRow(table, row, {m}, {});
    Give(std::move(conn));
    return base::Status();
  } catch (const ht::IOError& e) {
    reason = e.message;
  } catch (const ht::IllegalArgument& e) {
    reason = e.message;
  } catch (const TTransportException& e) {
    reason = (e.getType() == TTransportException::TIMED_OUT || Remaining(deadline).count() <= 0)
                 ? std::string(kDeadlineExceeded) + ": " + e.what()
                 : std::string(e.what());
  } catch (const apache::thrift::TException& e) {
    reason = e.what();
  }
  // After a failure the connection's state is unknown: drop it.
  {
    // The descriptor leaves the set before the socket is closed. Once closed, its number may be
    // given to another socket, which Close would then shut down.
    std::lock_guard lk(mu_);
    busy_fds_.erase(conn->fd);
  }
  // An error while closing is swallowed so that the caller gets the reason of the failed put.
  try {
    conn->transport->close();
  } catch (const apache::thrift::TException&) {
  }
  return base::Status(reason);
}

// May be called more than once, as the destructor does after an explicit call: the second time the
// idle list is already empty.
void HbaseClient::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    idle.swap(idle_);
    // Puts in flight fail at their next read or write; their owners close the sockets.
    for (int fd : busy_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& c : idle) {
    try {
      c->transport->close();
    } catch (const apache::thrift::TException&) {
    }
  }
}

// ---- HbaseHub -------------------------------------------------------------------------------

HbaseHub::HbaseHub(HbaseClient::Options client_options, Options options)
    : client_options_(std::move(client_options)),
      options_(options),
      client_(std::make_shared<HbaseClient>(client_options_)) {}

// The loop looks at the stop token only while sleeping, so the join waits for a round under way,
// its put included.
HbaseHub::~HbaseHub() {
  check_task_.request_stop();
  if (check_task_.joinable()) check_task_.join();
}

// The caller's copy keeps a client alive through its puts even when a rebuild replaces it
// meanwhile.
std::shared_ptr<HbaseClient> HbaseHub::client() const {
  std::lock_guard lk(mu_);
  return client_;
}

void HbaseHub::StartCheckTask() {
  check_task_ = std::jthread([this](std::stop_token st) {
    // Sleeps first, so the first check comes one full period after the start.
    while (options_.clock->SleepFor(options_.check_period, st)) {
      Catch("hbase check", [&] { CheckOnce(); });
    }
  });
}

void HbaseHub::CheckOnce() {
  const auto c = client();
  if (!c) {
    errorf("hbase client is not init well.");
    return;
  }
  const auto settings = GetSettings();
  const auto wall = options_.clock->WallNow().time_since_epoch();
  const std::string table =
      HourName(std::chrono::duration_cast<std::chrono::seconds>(wall).count());
  // The hour name follows the configured clock, but the deadline runs on the real steady clock.
  const base::Status st = c->Put(table, table, settings->COLUMN_FAMILY, settings->QUALIFIER, "hell",
                                 SteadyClock::now() + options_.check_deadline);
  // Other failures keep the client, since Put has already dropped the connection concerned.
  if (st.ok() || st.text().find(kDeadlineExceeded) == std::string::npos) return;
  errorf("hbase check put into %s failed : %v, rebuild hbase client", table, st.text());
  auto fresh = std::make_shared<HbaseClient>(client_options_);
  std::shared_ptr<HbaseClient> old;
  {
    std::lock_guard lk(mu_);
    old = std::exchange(client_, std::move(fresh));
  }
  // Closed after the swap, so an upload that fails here finds the new client on its next call.
  old->Close();
}

namespace {
std::atomic<HbaseHub*> g_hub{nullptr};
}  // namespace

HbaseClient::Options SharedHbaseOptions() {
  // Integer division: 5 clients give a queue of 2, and 1 gives 0.
  return {ZkHosts(), GetSettings()->HBASE_INTERVAL, ConsumerClientNum() / 2};
}

// Concurrent first callers wait in call_once until the hub is stored. Settings changed later do
// not reach it.
std::unique_ptr<hbaseUtil> NewHbaseUtil() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Lives to process end with its check task, like the senders that use it.
    auto* hub = new HbaseHub(SharedHbaseOptions(), {&LibraryClock()});
    hub->StartCheckTask();
    g_hub.store(hub);
  });
  return std::make_unique<hbaseUtil>(g_hub.load());
}

// ---- hbaseUtil ------------------------------------------------------------------------------

hbaseUtil::hbaseUtil(HbaseHub* hub) : hub_(hub), hasher_(EVP_MD_CTX_new()) {}
hbaseUtil::~hbaseUtil() { EVP_MD_CTX_free(hasher_); }

std::string hbaseUtil::RowKey(std::string_view sid) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Initialising again discards the previous digest, which lets one context serve every key.
  EVP_DigestInit_ex(hasher_, EVP_md5(), nullptr);
  EVP_DigestUpdate(hasher_, sid.data(), sid.size());
  EVP_DigestFinal_ex(hasher_, digest, &n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  key.reserve(8 + sid.size());
  // Four digest bytes give eight digits, high half first: 0x28 becomes "28".
  for (int i = 0; i < 4; ++i) {
    key.push_back(kHex[digest[i] >> 4]);
    key.push_back(kHex[digest[i] & 0xF]);
  }
  key.append(sid);
  return key;
}

base::Status hbaseUtil::UploadMedia(EventData& ev) {
  // Fetched once, so all media of one event go through the same client.
  const std::shared_ptr<HbaseClient> client = hub_ ? hub_->client() : nullptr;
  if (!client) {
    errorf("hbase client is not init well.");
    return base::Status("hbase client is not init well");
  }
  const std::string table = ParseSidTs2SaveName(ev.Sid);
  if (table.empty()) {
    errorf("parse event sid error : invalid sid : %s", ev.Sid);
    return base::Status("parse event sid error : invalid sid : " + ev.Sid);
  }
  debugf("parse event sid to table name : %s", table);
  const std::string row = RowKey(ev.Sid);
  const auto settings = GetSettings();
  // Each medium gets this time afresh: a LingerSec of 1 allows 2 s per put.
  const auto timeout = std::chrono::seconds(2 * static_cast<std::int64_t>(settings->LingerSec));
  for (const auto& m : ev.Medias) {
    if (!m) continue;
    buffer_.clear();
    buffer_.append(m->Header);
    buffer_.push_back('\n');
    buffer_.append(m->Data.view());
    const base::Status st = client->Put(table, row, settings->COLUMN_FAMILY, settings->QUALIFIER,
                                        buffer_, SteadyClock::now() + timeout);
    if (!st.ok()) {
      errorfCounted("error with hbase put : %v", st.text());
      return base::Status("error with hbase put : " + st.text());
    }
    debugf("upload a event to hbase successful");
    gauges().consumerHBaseSendGauge.fetch_add(1);
    // Replaced only after a successful put, so a failed medium keeps its bytes. The length leaves
    // out the header and line feed.
    m->Data = SharedBytes::Copy(std::to_string(m->Data.size()));
  }
  return base::Status();
}

}  // namespace korrin::zandle
