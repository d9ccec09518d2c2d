// Consumers, the status report and the placing of flushed spans.
#include "korrin/vrindle/delivery.h"

#include <algorithm>
#include <utility>

#include "base/json.h"
#include "korrin/vrindle/span_batch.h"
#include "korrin/vrindle/spill.h"

namespace korrin::vrindle {
namespace {

// Carries finished spans from the threads that flush them to a Flume agent, with the spill queue
// as the way out. Place puts a span on a consumer's bounded queue; RunConsumer drains that queue,
// gathers a batch and lets sendData serialize it into one event. A send the agent does not take
// leads through MarkDown and SpillSpan to the spill queue, and Probe brings the consumer back on a
// later tick. RunHerder reports on a connection of its own, reading the atomic gauges that the
// placing threads and the consumers add to.
constexpr char kDefaultHost[] = "127.0.0.1";
constexpr char kDefaultPort[] = "4545";
constexpr int64_t kDropNotice = 10000;

// Report adds no quotes around the result, so the escape has to supply them itself.
std::string Quoted(std::string_view s) { return base::JsonEscape(s, false); }
const char* Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

FlumeClient::FlumeClient(Library& lib, std::string host, std::string port,
                         std::chrono::milliseconds timeout)
    : lib_(lib),
      conn_(std::move(host), std::move(port), flume::Connection::Options{timeout, 16384000}) {}

// May return with the connection still closed, either because the back-off is not over or because
// the attempt failed, so callers test IsOpen afterwards. The time is read once, before the
// attempt, and the back-off is told that time however long Connect took.
void FlumeClient::Open() {
  if (conn_.IsOpen()) return;
  const auto now = lib_.clock().Now();
  if (!backoff_.Ready(now)) return;  // the caller finds the connection closed
  if (!conn_.prepared()) {
    base::Status st = conn_.Prepare();
    if (!st.ok()) {
      backoff_.Failed(now);
      lib_.errorfCounted("thrift transport create error : %v.", st);
      return;
    }
  }
  base::Status st = conn_.Connect();
  if (st.ok()) {
    backoff_.Succeeded();
    lib_.ClearRepeats();
    return;
  }
  lib_.errorfCounted("thrift transport open error %v.", st);
  // A connection that is open after all needs nothing more; any other failure is a real one.
  if (conn_.IsOpen()) {
    backoff_.Succeeded();
    return;
  }
  backoff_.Failed(now);
  lib_.errorfCounted("thrift transport error %v.", st);
}

void FlumeClient::Reset() {
  // Has to come before Open, which returns at once on a connection that still counts as open.
  conn_.Close();
  Open();
}

char TypeLetter(int32_t spanType) {
  switch (spanType) {
    case 1:
    case 3:
      return 'c';
    case 2:
    case 4:
      return 's';
    default:
      return '0';
  }
}

// The count belongs to the whole batch, the rest to its first span: three spans led by one of type
// 1 with hierarchy "0" give the trace id, "#", the span id's time part followed by "0", then
// "#c#3".
std::string BatchKey(const Span& first, std::size_t count) {
  std::string k = first.traceId();
  k += '#';
  k += first.spanIdTs();
  k += first.spanIdHierarchy();
  k += '#';
  k += TypeLetter(first.spanType());
  k += '#';
  k += std::to_string(count);
  return k;
}

flume::Event SpanEventBase(const std::string& topic) {
  flume::Event ev;
  ev.headers["k.t"] = topic;
  ev.headers["s.v"] = "1";
  ev.headers["s.n"] = "trace";
  ev.headers["span.ser"] = "false";
  return ev;
}

Consumer::Consumer(Library& lib, const Settings& s, std::string host, std::string port, int index,
                   std::chrono::milliseconds timeout)
    : flumeClient(lib, std::move(host), std::move(port), timeout),
      chSpanBuffer(static_cast<std::size_t>(s.BuffSize)),
      consumerIndex(index),
      lastDeliveryTs(lib.CurrentTimeMillis()) {
  // The cap keeps a huge BatchSize from reserving memory up front; the vector still grows past
  // 4096 when needed. BatchSize must be positive here, since a negative one would turn into an
  // enormous size_t.
  spanBatches.reserve(static_cast<std::size_t>(std::min(s.BatchSize, 4096)));
}

Delivery::Delivery(Library& l, const Settings& s, std::string h, std::string p,
                   std::chrono::milliseconds t)
    : lib(l), settings(s), host(std::move(h)), port(std::move(p)), timeout(t) {}

// The tasks hold this and raw Consumer pointers, so they must have ended before any member goes
// away.
Delivery::~Delivery() { tasks_.StopAndJoin(); }

void Delivery::Start(int cNum) {
  // Host and port count only as a pair: a port without a host is ignored and both defaults apply.
  // The members keep what was given, so the status report shows an empty host in that case.
  const bool given = !host.empty() && !port.empty();
  const std::string agentHost = given ? host : kDefaultHost;
  const std::string agentPort = given ? port : kDefaultPort;

  auto sp = SpillTask::Create(lib, settings, agentHost, agentPort, timeout);
  // When Create fails, spill stays null and the rest starts all the same; Place and SpillSpan test
  // the pointer before they use it.
  if (sp.ok()) {
    spill = std::move(*sp);
    tasks_.Spawn([this](std::stop_token st) { spill->Run(st); });
  }
  // The address is captured by value because Start returns while the task still runs. The client
  // lives inside the task, as FlumeClient is not thread-safe.
  tasks_.Spawn([this, agentHost, agentPort](std::stop_token st) {
    FlumeClient herder(lib, agentHost, agentPort, timeout);
    RunHerder(herder, st);
  });
  for (int i = 0; i < cNum; ++i) {
    if (!given) lib.infof("no flume agent address provided, will use default value - %d.", i);
    consumerClients.push_back(
        std::make_unique<Consumer>(lib, settings, agentHost, agentPort, i, timeout));
  }
  // A second loop, so that no consumer task runs before the vector is complete. The raw pointer
  // stays valid because the vector owns each Consumer through a unique_ptr.
  for (auto& c : consumerClients) {
    Consumer* cp = c.get();
    tasks_.Spawn([this, cp](std::stop_token st) { RunConsumer(*cp, st); });
  }
}

void Delivery::Place(const SpanPtr& span) {
  const std::size_t n = consumerClients.size();
  // A consumer that is down (maybe waiting on its probe) would only hold the span: it is passed
  // over to the next one, and only when every consumer is down does the span go to the spill.
  std::size_t passed = 0;
  for (int i = 0; i < settings.FlushRetryCount && n > 0; ++i) {
    // The clock spreads spans over the consumers, and passed keeps a retry from starting again at
    // those already found down. With 3 consumers, time 1000 and consumer 1 down, 1000 % 3 = 1 is
    // passed over for 2; a retry in the same millisecond starts at 1001 % 3 = 2.
    auto idx = (static_cast<std::size_t>(lib.CurrentTimeMillis()) + passed) % n;
    std::size_t looked = 0;
    // A stale flag does no harm: a span queued on a consumer that has just gone down is spilled by
    // that consumer's own task.
    while (looked < n && consumerClients[idx]->downFlag.load(std::memory_order_relaxed)) {
      ++looked;
      ++passed;
      idx = (idx + 1) % n;
    }
    if (looked >= n) break;
    // Pushes a copy of the pointer, so after a refusal the span is still here for the next try or
    // the spill queue.
    if (consumerClients[idx]->chSpanBuffer.TryPush(span)) {
      flushSuccessGauge.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  // A span id that does not fit the spill record's length byte is not spilled.
  const bool fits = span->spanIdTs().size() + span->spanIdHierarchy().size() <= 255;
  if (settings.SpillEnable && spill && fits && spill->queue().TryPush(span)) {
    flushSpillGauge.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Drop();
}

void Delivery::Drop() {
  flushFailedGauge.fetch_add(1, std::memory_order_relaxed);
  int64_t v = atomicSpanDropCount.fetch_add(1, std::memory_order_relaxed) + 1;
  // v counts this drop too, so drops 1 to 10000 are silent and the 10001st logs and restarts the
  // count. If another thread has changed the counter meanwhile, the exchange fails and a later
  // drop gives the notice, which keeps it to one line per restart. flushFailedGauge is separate
  // and keeps the full number.
  if (v > kDropNotice && atomicSpanDropCount.compare_exchange_strong(v, 0)) {
    lib.infof("%d drop span count = 10000", lib.CurrentTimeMillis());
  }
}

bool SpanQueue::TryPush(SpanPtr span) {
  std::lock_guard lk(mu_);
  if (q_.size() >= cap_) return false;
  q_.push_back(std::move(span));
  // SIZE_MAX means that nobody needs waking. Setting it before the notify gives one wake-up per
  // wait: for a need of 3, the third push notifies and the fourth does not.
  if (q_.size() >= wakeAt_) {
    wakeAt_ = SIZE_MAX;
    cv_.notify_one();
  }
  return true;
}

base::PopStatus SpanQueue::Take(std::vector<SpanPtr>& out, std::size_t want, base::Clock& clock,
                                base::Clock::time_point deadline, std::stop_token st) {
  std::unique_lock lk(mu_);
  // Asking for at most half the capacity leaves room for pushes while the consumer wakes up. A
  // capacity of 100000 with want 200000 gives 50000; a capacity of 1 gives 1 / 2 = 0, which the
  // lower bound lifts to 1.
  const std::size_t need = std::max<std::size_t>(1, std::min(want, cap_ / 2));
  wakeAt_ = need;
  const bool enough = clock.WaitUntil(cv_, lk, deadline, st, [&] { return q_.size() >= need; });
  // After a deadline the need may still be set, and later pushes would then notify with no one
  // waiting.
  wakeAt_ = SIZE_MAX;
  // Tested before the queue is emptied, so on a stop out is left as it was.
  if (st.stop_requested()) return base::PopStatus::kStopped;
  for (auto& sp : q_) out.push_back(std::move(sp));
  q_.clear();
  return enough ? base::PopStatus::kOk : base::PopStatus::kTimeout;
}

std::size_t SpanQueue::size() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

void Delivery::RunConsumer(Consumer& c, std::stop_token st) {
  // Guard surrounds the whole loop: an exception that gets this far is logged and ends this
  // consumer's task, while Flush and the other tasks go on.
  lib.Guard("append data error", [&] {
    lib.infof("consumer %d started.", c.consumerIndex);
    c.flumeClient.Open();
    // Set again after Open, so that time spent connecting does not count towards the linger.
    c.lastDeliveryTs = lib.CurrentTimeMillis();
    base::Clock& clock = lib.clock();
    const base::Clock::duration period = std::chrono::seconds(settings.LingerSec);
    const int64_t lingerMs = static_cast<int64_t>(settings.LingerSec) * 1000;
    base::Clock::time_point nextTick = clock.Now() + period;
    std::vector<SpanPtr> incoming;
    auto sendTest = [&] {
      if (!c.down && (static_cast<int64_t>(c.spanBatches.size()) >= settings.BatchSize ||
                      lib.CurrentTimeMillis() - c.lastDeliveryTs > lingerMs)) {
        sendData(c);
      }
    };
    while (!st.stop_requested()) {
      // A span is sent at once when the batch is full or the last good send lies more than
      // LingerSec back: wake for the span that does either, or for the tick. While the agent
      // is down, wake for every span and spill it at once (a stop finds nothing waiting).
      const int64_t sinceSend = lib.CurrentTimeMillis() - c.lastDeliveryTs;
      std::size_t want = 1;
      base::Clock::time_point deadline = nextTick;
      if (!c.down && sinceSend <= lingerMs) {
        // With BatchSize 100 and 40 spans held, want is 60. With LingerSec 5 and the last good
        // send 2000 ms ago, the wait ends after 3001 ms; the extra millisecond is there because
        // sendTest asks for strictly more than lingerMs. If nothing has come by then, the next
        // round keeps want at 1 and waits for the tick.
        want = static_cast<std::size_t>(
            std::max<int64_t>(1, settings.BatchSize - static_cast<int64_t>(c.spanBatches.size())));
        deadline =
            std::min(deadline, clock.Now() + std::chrono::milliseconds(lingerMs - sinceSend + 1));
      }
      incoming.clear();
      const base::PopStatus r = c.chSpanBuffer.Take(incoming, want, clock, deadline, st);
      if (r == base::PopStatus::kStopped) return;
      for (auto& span : incoming) {  // in arrival order, as if taken one by one
        // Tested for each span, because sendTest may mark the consumer down halfway through
        // incoming; the remaining spans then go to the spill queue.
        if (c.down) {
          SpillSpan(std::move(span));
          continue;
        }
        c.spanBatches.push_back(std::move(span));
        sendTest();
      }
      const auto now = clock.Now();
      if (now < nextTick) continue;
      while (nextTick <= now) nextTick += period;  // missed ticks are skipped
      if (c.down) {
        Probe(c);
        continue;
      }
      if (settings.DeliverEnable) {
        if (c.spanBatches.empty()) {
          lib.infof("sleep %d second, waiting for span arriving - %d.", settings.LingerSec,
                    c.consumerIndex);
          continue;
        }
        lib.infof("sleep %d second, with num = %d - %d.", settings.LingerSec, c.spanBatches.size(),
                  c.consumerIndex);
        sendData(c);
      }
      // After a good send this does nothing, as the batch is empty and lastDeliveryTs is fresh.
      // With DeliverEnable off, the tick sends nothing by itself and the size and linger tests
      // decide.
      sendTest();
    }
  });
}

void Delivery::SpillSpan(SpanPtr span) {
  // Worked out before the pointer is moved from. A span that Place had already queued counts in
  // flushSuccessGauge and again here or in Drop, so the flush gauges can add up to more than the
  // spans flushed.
  const bool fits = span->spanIdTs().size() + span->spanIdHierarchy().size() <= 255;
  if (settings.SpillEnable && spill && fits && spill->queue().TryPush(std::move(span))) {
    flushSpillGauge.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Drop();
}

void Delivery::MarkDown(Consumer& c) {
  // Keeps the log to one line per outage. down is for the consumer's own task, downFlag is the
  // copy that other threads read in Place.
  if (c.down) return;
  c.down = true;
  c.downFlag = true;
  lib.errorf("flume agent does not take spans, they go to the spill files - %d", c.consumerIndex);
}

void Delivery::Probe(Consumer& c) {
  if (!c.flumeClient.IsOpen()) {
    c.flumeClient.Reset();  // backs off while the agent cannot be reached
    if (!c.flumeClient.IsOpen()) return;
  }
  base::Result<flume::AgentStatus> r =
      c.flumeClient.conn().AppendBatch(std::span<const flume::Event>());
  if (!r.ok()) {
    lib.errorfCounted("append batch error : %v\n", r.status());
    c.flumeClient.Reset();
    return;
  }
  // A refusal leaves the connection open and the consumer down, so the next tick asks again
  // without reconnecting.
  if (*r != flume::AgentStatus::kOk) return;
  c.down = false;
  c.downFlag = false;
  // Starts the linger afresh; otherwise the length of the outage would send the first new span off
  // alone instead of letting a batch gather.
  c.lastDeliveryTs = lib.CurrentTimeMillis();
  lib.infof("flume agent takes spans again - %d", c.consumerIndex);
}

void Delivery::sendData(Consumer& c) {
  // Starts as true so that an empty batch or a serialize error does not mark the consumer down:
  // neither says anything about the agent.
  bool taken = true;  // false: the agent did not take the batch
  lib.Guard("sendData", [&] {
    const int64_t begin = lib.CurrentTimeMillis();
    const std::size_t n = c.spanBatches.size();
    if (n == 0) {
      lib.debugf("current bound is 0, will jump over this send.");
      return;
    }
    const Span& first = *c.spanBatches.front();
    flume::Event ev = SpanEventBase(settings.Topic);
    // Characters 8 to 20 of the trace id, hence the minimum length of 8 + 13 = 21. A shorter id
    // gives an empty header, where substr could throw or return too little.
    ev.headers["timestamp"] = first.traceId().size() >= 21 ? first.traceId().substr(8, 13) : "";
    ev.headers["r.k"] = BatchKey(first, n);
    base::Result<std::string> body = SerializeSpans(lib, c.spanBatches);
    if (!body.ok()) {
      lib.Recycle(c.spanBatches);
      lib.errorf("send log serialize error : %v.", body.status());
      return;
    }
    ev.body = std::move(*body);
    // From here on, leaving the lambda without an OK answer, by a return or by an exception, sends
    // the batch to the spill queue.
    taken = false;
    if (!c.flumeClient.IsOpen()) {
      lib.errorfCounted("flume client not open, now reset it");
      // The batch is not retried on the new connection. It is spilled, and this connection is
      // first used by a probe.
      c.flumeClient.Reset();
      return;
    }
    base::Result<flume::AgentStatus> r = c.flumeClient.conn().Append(ev);
    if (!r.ok()) {
      lib.errorfCounted("append batch error : %v\n", r.status());
      c.flumeClient.Reset();
    } else if (*r != flume::AgentStatus::kOk) {
      lib.debugf("cid:%d send %d spans to flume failed, will try again later.", c.consumerIndex, n);
    } else {
      taken = true;
      consumerSendGauge.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
      c.lastDeliveryTs = lib.CurrentTimeMillis();
      lib.debugf("cid:%d send %d items to flume successfully, use %d ms.", c.consumerIndex, n,
                 c.lastDeliveryTs - begin);
    }
  });
  if (taken) {
    // Nothing else empties the batch on this path, so Recycle has to, or the same spans would be
    // sent again.
    lib.Recycle(c.spanBatches);
    return;
  }
  // The agent did not answer in time, or refused: the batch goes to the spill files, and so does
  // what follows until a probe is answered OK.
  MarkDown(c);
  for (auto& span : c.spanBatches) SpillSpan(std::move(span));
  // The moved-from pointers are still in the vector; left there, they would open the next batch
  // and sendData would read the first of them.
  c.spanBatches.clear();
}

void Delivery::RunHerder(FlumeClient& client, std::stop_token st) {
  client.Open();
  base::Clock& clock = lib.clock();
  // Each report takes the counts and the last error with an exchange when it is built, so what
  // happens while a report is being sent (up to the time-out) counts in the next one.
  flushSuccessGauge.store(0);
  flushSpillGauge.store(0);
  flushFailedGauge.store(0);
  consumerSendGauge.store(0);
  (void)lib.TakeRuntimeError();
  while (!st.stop_requested()) {
    // Sleeping comes first, so the first report covers one full interval after the gauges were
    // zeroed. A false return means a stop was asked for.
    if (!clock.SleepFor(std::chrono::seconds(settings.HerderInterval), st)) return;
    flume::Event ev;
    ev.headers["s.n"] = "sdk-herder";
    ev.headers["k.t"] = "sdk-herder";
    ev.headers["r.k"] = std::to_string(lib.CurrentTimeMillis());
    ev.body = Report(true);
    if (!client.IsOpen()) {
      lib.errorfCounted("herder flume client not open, now reset it");
      client.Reset();
      // Back to the sleep: a closed connection costs at most one attempt per interval, and this
      // report is not sent later.
      continue;
    }
    base::Result<flume::AgentStatus> r = client.conn().Append(ev);
    if (!r.ok()) {
      lib.errorfCounted("herder append error : %v\n", r.status());
      client.Reset();
    } else if (*r != flume::AgentStatus::kOk) {
      lib.debugf("herder send 1 items to flume failed.");
    } else {
      lib.debugf("herder send 1 items to flume successfully.");
    }
  }
}

std::string Delivery::Report(bool take) {
  std::string lastError;
  if (take) {
    lastError = lib.TakeRuntimeError();
  } else {
    std::lock_guard lk(lib.log_mu_);
    lastError = lib.runtimeErrorInterpolation_;
  }
  // Reading and zeroing are one atomic step when taking. With a load followed by a store of 0, a
  // span counted between the two would be in no report.
  auto read = [take](std::atomic<int64_t>& g) { return take ? g.exchange(0) : g.load(); };
  const int64_t success = read(flushSuccessGauge), spilled = read(flushSpillGauge),
                failed = read(flushFailedGauge), sent = read(consumerSendGauge);
  std::size_t cap = 0, len = 0;
  for (const auto& c : consumerClients) {
    // Totals over the consumers: 8 queues of 100000 give 800000. Each size is read under that
    // queue's own lock, so len is no single moment's picture while spans are moving.
    cap += c->chSpanBuffer.capacity();
    len += c->chSpanBuffer.size();
  }
  const Settings& s = settings;
  // The text is put together by hand so that sections and keys keep a fixed order. Strings that
  // vary must go through Quoted, or one quote character in them would break the whole report.
  std::string meta = R"("meta": {"schema": "trace", "topic": "trace-v2", "version": "1.1.0"})";
  std::string trace = std::string(R"("trace": { "deliver_enable": )") + Bool(s.DeliverEnable) +
                      R"(, "force_deliver": )" + Bool(s.ForceDeliver) + R"(, "dump_enable": )" +
                      Bool(s.DumpEnable) + R"(, "spill_enable": )" + Bool(s.SpillEnable) +
                      R"(, "flush_retry_count": )" + std::to_string(s.FlushRetryCount) +
                      R"(, "consumer_num": )" + std::to_string(consumerClients.size()) + " }";
  std::string consumer = R"("consumer": { "buffer_size": )" + std::to_string(s.BuffSize) +
                         R"(, "batch_size": )" + std::to_string(s.BatchSize) + R"(, "linger": )" +
                         std::to_string(s.LingerSec) + R"(, "flume_host": )" + Quoted(host) +
                         R"(, "flume_port": )" + Quoted(port) + " }";
  std::string svc = R"("svc": { "bcluster": )" + Quoted(lib.onceBCluster()) + R"(, "idc": )" +
                    Quoted(lib.onceIDC()) + R"(, "ip": )" + Quoted(lib.onceIPRune()) +
                    R"(, "port": )" + Quoted(lib.oncePort()) + R"(, "svn": )" +
                    Quoted(lib.onceServiceName()) + "}";
  std::string parameter = R"("parameter": { )" + trace + ", " + consumer + ", " + svc + " }";
  std::string flush = R"("flush": { "success_gauge": )" + std::to_string(success) +
                      R"(, "spill_gauge": )" + std::to_string(spilled) + R"(, "failed_gauge": )" +
                      std::to_string(failed) + " }";
  std::string consumers = R"("consumers": { "channel_cap": )" + std::to_string(cap) +
                          R"(, "channel_len": )" + std::to_string(len) + R"(, "send_gauge": )" +
                          std::to_string(sent) + " }";
  std::string error = R"("error": )" + Quoted(lastError);
  return "{" + meta + "," + parameter + "," + consumers + "," + flush + "," + error + "}";
}

}  // namespace korrin::vrindle
