#include "korrin/zandle/delivery.h"

#include <algorithm>
#include <thread>

#include "base/clock.h"
#include "korrin/zandle/avro.h"
#include "korrin/zandle/flume_client.h"
#include "korrin/zandle/hbase_util.h"
#include "korrin/zandle/log.h"
#include "korrin/zandle/s3_util.h"
#include "korrin/zandle/settings.h"
#include "korrin/zandle/spill.h"
#include "korrin/zandle/status_report.h"

namespace korrin::zandle {

constexpr std::size_t kBatchMediumBytes = 1048576;

MediaStore ChooseStore(const EventData& ev, bool recent) {
  const auto source = ev.Tags.find("source");
  if (source != ev.Tags.end() && source->second == "olvex") {
    debugf(recent ? "tag.source=olvex will send media data to hbase"
                  : "tag.source=olvex will send media data to oss");
    return recent ? MediaStore::kHbase : MediaStore::kS3;
  }
  if (ev.Medias.size() >= 2 ||
      (ev.Medias.size() == 1 && ev.Medias[0] && ev.Medias[0]->Data.size() >= kBatchMediumBytes)) {
    debugf("tag.source=!olvex will send media data to oss by batch");
    return MediaStore::kS3Batch;
  }
  debugf(recent ? "tag.source=!olvex will send media data to hbase"
                : "tag.source=!olvex will send media data to oss");
  return recent ? MediaStore::kHbase : MediaStore::kS3;
}

base::Result<std::int64_t> SidTime(std::string_view sid) {
  const std::string_view digits = sid.size() >= 25 ? sid.substr(14, 11) : sid.substr(0, 0);
  std::int64_t ms = 0;
  bool ok = !digits.empty();
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      ok = false;
      break;
    }
    ms = ms * 16 + d;
  }
  if (!ok) return base::Status("parsing \"" + std::string(digits) + "\": invalid syntax");
  return ms;
}

std::shared_ptr<EventData> CopyWithMedia(const EventData& ev) {
  auto copy = std::make_shared<EventData>();
  copy->Type = ev.Type;
  copy->Sid = ev.Sid;
  copy->Uid = ev.Uid;
  copy->Syncid = ev.Syncid;
  copy->Sub = ev.Sub;
  copy->Timestamp = ev.Timestamp;
  copy->Name = ev.Name;
  copy->Endpoint = ev.Endpoint;
  copy->Tags = ev.Tags;
  copy->Outputs = ev.Outputs;
  copy->Descs = ev.Descs;
  copy->Medias.reserve(ev.Medias.size());
  for (const auto& m : ev.Medias) {
    copy->Medias.push_back(m ? std::make_shared<Medium>(*m) : nullptr);
  }
  return copy;
}

// ---- Sender ---------------------------------------------------------------------------------

// One sender task: takes events from its queue into its list, sends a batch at BatchSize events
// or on each LingerSec tick. A second task ticks by putting a wake-up (null) into the queue.
// Sender i of the N first ticks (i+1)/N of a period after the start, then once a period, so
// that the probes of senders that find the agent down are spread over the period.
class Sender {
 public:
  // peers: all the senders of the delivery, this one among them; they outlive its tasks.
  Sender(int index, const std::vector<std::unique_ptr<Sender>>* peers, std::string host,
         std::string port, std::shared_ptr<EventQueue> spill,
         std::shared_ptr<std::atomic<int>> down_count, std::chrono::milliseconds timeout,
         base::WaitGroup* wg)
      : index_(index),
        peers_(peers),
        spill_(std::move(spill)),
        down_count_(std::move(down_count)),
        wg_(wg) {
    const auto settings = GetSettings();
    batch_size_ = std::max(1, settings->BatchSize);
    if (host.empty() || port.empty()) {
      infof("no flume agent address provided, will use default - %d", index);
      host = "127.0.0.1";
      port = "4545";
    }
    flume_ = std::make_unique<FlumeClient>(std::move(host), std::move(port), timeout);
    delay_ms_ = static_cast<std::int64_t>(settings->DelayTime) * 86400000;
    hbase_ = NewHbaseUtil();
    s3_ = NewS3Util();
    queue_ =
        std::make_shared<EventQueue>(static_cast<std::size_t>(std::max(0, settings->BuffSize)));
    events_.reserve(static_cast<std::size_t>(batch_size_));
    batch_.resize(static_cast<std::size_t>(batch_size_));
    for (auto& e : batch_) e.headers = {{"k.t", settings->Topic}, {"s.v", "1"}, {"s.n", "event"}};
    linger_ = std::chrono::seconds(std::max(1, settings->LingerSec));  // a zero period would spin
    spill_enable_ = settings->SpillEnable;
  }
  ~Sender() { Stop(); }

  // Starts the task and its ticker, once every peer has been made.
  void Begin() {
    wg_->Add(1);
    task_ = std::jthread([this] { Run(); });
    ticker_ = std::jthread([this](std::stop_token st) { Tick(st); });
  }

  const std::shared_ptr<EventQueue>& queue() const { return queue_; }
  std::shared_ptr<const SenderGate> gate() const { return gate_; }
  // True while its agent does not answer: it holds no events then.
  bool down() const { return down_flag_; }
  // Thread-safe: a send or a probe waiting on the agent fails now, and so does every later one.
  void Interrupt() { flume_->conn().Interrupt(); }
  // Thread-safe: a sender that is down probes the agent at once, not at its next tick (a peer
  // found the agent back).
  void ProbeNow() {
    if (!down_flag_) return;
    woken_ = true;
    if (!tick_pending_.exchange(true) && !queue_->TryPush(nullptr)) tick_pending_ = false;
  }

  // Asks the task to drain and end; does not wait.
  void RequestStop() {
    stop_ = true;
    queue_->TryPush(nullptr);  // wakes a waiting task; a full queue wakes it anyway
  }
  // Stops a live task after it has drained, waiting for it; returns at once for one that ended.
  void Stop() {
    RequestStop();
    if (task_.joinable()) task_.join();
    ticker_.request_stop();
    if (ticker_.joinable()) ticker_.join();
  }
  bool ended() const { return ended_; }
  // For a stop whose bound ran out while this sender is still inside a send or a store: hands
  // over what it holds and has not delivered, as flushed and oldest first (the batch in hand as
  // copies made before its media were stored, then the events not yet begun). From here on the
  // task delivers and spills nothing more; an event may reach the spill file twice, none is
  // lost.
  std::vector<std::shared_ptr<EventData>> TakeOver() {
    std::lock_guard lk(held_mu_);
    taken_over_ = true;
    std::vector<std::shared_ptr<EventData>> out;
    for (auto& h : inflight_) {
      if (!h.settled) out.push_back(h.copy);
      h.settled = true;
    }
    for (std::size_t j = claimed_; j < events_.size(); ++j) {
      if (events_[j]) out.push_back(std::move(events_[j]));
    }
    return out;
  }
  // After a bounded stop: ends the ticker; joins the task only when it has ended.
  void Reap() {
    ticker_.request_stop();
    if (ticker_.joinable()) ticker_.join();
    if (ended_ && task_.joinable()) task_.join();
  }

 private:
  void Tick(std::stop_token st) {
    auto& clock = LibraryClock();
    const std::chrono::nanoseconds period = linger_;
    const auto count = static_cast<std::int64_t>(std::max<std::size_t>(1, peers_->size()));
    auto next = clock.Now() + period * (index_ + 1) / count;
    while (clock.SleepUntil(next, st)) {
      if (!tick_pending_.exchange(true) && !queue_->TryPush(nullptr)) tick_pending_ = false;
      const auto now = clock.Now();
      next += period;
      if (next <= now) next += ((now - next) / period + 1) * period;  // skip missed ticks
    }
  }

  void Run() {
    struct Done {
      Sender* s;
      ~Done() {
        s->ended_ = true;
        s->wg_->Done();
      }
    } done{this};
    Catch("append event error", [&] {
      infof("consumer task %d started", index_);
      flume_->Open();
      while (!stop_) {
        auto item = queue_->Pop();
        if (!item) break;
        if (*item == nullptr) {
          tick_pending_ = false;
          const bool woken = woken_.exchange(false);
          if (stop_) break;
          if (down_) {
            Probe(!woken);
          } else if (!events_.empty()) {
            debugf("sleep %d second, with metric queue size = %d - %d", linger_.count(),
                   events_.size(), index_);
            SendData(false);
          } else {
            debugf("sleep %d second, wait for metric arriving - %d", linger_.count(), index_);
          }
        } else if (down_) {
          // The agent does not answer: the event waits in the spill file, not in memory.
          SpillFor(std::move(*item), kSpillWait);
          continue;
        } else {
          debugf("consumer consume a event to buffer queue");
          std::lock_guard lk(held_mu_);
          events_.push_back(std::move(*item));
        }
        if (!down_ && events_.size() >= static_cast<std::size_t>(batch_size_)) {
          debugf("event queue >= batch size, will try to send data");
          SendData(false);
        }
        if (down_) SpillList();  // a failed send leaves nothing behind in the list
      }
      debugf("==========consumer exit==========");
      // Drain what the queue held when the stop came (Flush may go on filling it).
      for (std::size_t n = queue_->size(); n > 0; --n) {
        auto item = queue_->TryPop();
        if (!item) break;
        std::lock_guard lk(held_mu_);
        if (*item) events_.push_back(std::move(*item));
      }
      if (down_) SpillList();  // never sent to an agent that does not answer
      while (!events_.empty()) SendData(true);
      flume_->Close();
      debugf("consumer task %d ended", index_);
    });
  }

  // Offers an event to the spill queue; while draining after a failure it waits for room.
  bool Spill(std::shared_ptr<EventData> ev, bool wait) {
    if (!spill_enable_ || !spill_) return false;
    const bool taken = wait ? spill_->Push(std::move(ev)) : spill_->TryPush(std::move(ev));
    if (taken) gauges().flushSpillGauge.fetch_add(1);
    return taken;
  }

  // Offers an event to the spill queue, waiting at most `wait` for room; a drop is counted.
  bool SpillFor(std::shared_ptr<EventData> ev, std::chrono::milliseconds wait) {
    if (!spill_enable_ || !spill_) {
      gauges().flushFailedGauge.fetch_add(1);
      return false;
    }
    auto& real = base::Clock::Real();
    if (spill_->PushUntil(std::move(ev), real, real.Now() + wait)) {
      gauges().flushSpillGauge.fetch_add(1);
      return true;
    }
    gauges().flushFailedGauge.fetch_add(1);
    errorfCounted("spill queue full, event dropped - %d", index_);
    return false;
  }

  // Hands what the list holds to the spill queue (not while a stop has taken it over).
  void SpillList() {
    std::vector<std::shared_ptr<EventData>> rest;
    {
      std::lock_guard lk(held_mu_);
      if (taken_over_) return;
      for (auto& ev : events_)
        if (ev) rest.push_back(std::move(ev));
      events_.clear();
    }
    for (auto& ev : rest) SpillFor(std::move(ev), kSpillWait);
  }

  void MarkDown() {
    gate_->store(kGateDown);
    if (!down_) {
      down_ = true;
      down_flag_ = true;
      down_count_->fetch_add(1);
      errorf("flume agent does not take events, they go to the spill file - %d", index_);
    }
  }
  // wake_peers: the other senders that are down probe at once, so that all find the agent back
  // (and the spill task sends) within a fraction of a period. A sender that a peer woke does not
  // wake the others again.
  void MarkUp(bool wake_peers = true) {
    gate_->store(0);
    if (down_) {
      down_ = false;
      down_flag_ = false;
      if (wake_peers) {
        for (const auto& p : *peers_)
          if (p.get() != this) p->ProbeNow();
      }
      // The last sender to find the agent back starts a read-back of the spill file at once.
      if (down_count_->fetch_sub(1) == 1 && spill_) spill_->TryPush(nullptr);
      infof("flume agent takes events again - %d", index_);
    }
  }

  // While down, on each tick (own: not woken by a peer): an empty batch asks whether the agent
  // answers again.
  // The ticks pace the probes: the connection's backoff (which grows to a whole period) would
  // skip every other tick and a peer's wake-up.
  void Probe(bool own) {
    if (!flume_->Usable()) {
      flume_->ResetNow();
      if (!flume_->Usable()) return;
    }
    const auto reply = flume_->conn().AppendBatch(std::span<const flume::Event>());
    if (reply.ok() && *reply == flume::AgentStatus::kOk) {
      MarkUp(own);
      return;
    }
    if (!reply.ok()) {
      errorfCounted("append batch error : %v - %d", reply.status().text(), index_);
      if (!stop_) flume_->Reset();
    }
  }

  // Marks a copy of the batch in hand as delivered or in the spill queue.
  void Settle(std::size_t k) {
    std::lock_guard lk(held_mu_);
    if (k < inflight_.size()) inflight_[k].settled = true;
  }
  bool Settled(std::size_t k) {
    std::lock_guard lk(held_mu_);
    return taken_over_ || k >= inflight_.size() || inflight_[k].settled;
  }

  // One batch of at most BatchSize events from the front of the list. Each event is claimed
  // under held_mu_ before it is touched, so that a stop that takes over (TakeOver) finds every
  // event either claimed, with a copy as flushed, or untouched.
  void SendData(bool draining) {
    std::size_t bound;
    {
      std::unique_lock lk(held_mu_);
      if (taken_over_ || given_up_) {
        // Taken over: what came later waits in the spill file (when the spill task still takes
        // it). Given up while draining: the rest wait unstored in the spill file.
        std::vector<std::shared_ptr<EventData>> rest;
        for (auto& ev : events_)
          if (ev) rest.push_back(std::move(ev));
        events_.clear();
        const bool wait = !taken_over_;
        lk.unlock();
        for (auto& ev : rest) Spill(std::move(ev), wait);
        return;
      }
      bound = std::min(events_.size(), static_cast<std::size_t>(batch_size_));
      claimed_ = 0;
      inflight_.clear();
    }
    Catch("send event logs error", [&] {
      debugf("try to send data to flume");
      const std::int64_t begin = CurrentTimeMillis();
      debugf("current send batch bound = %d", bound);
      // The events as they were before their media were stored, and whether each was spilled.
      std::vector<std::shared_ptr<EventData>> before;
      std::vector<bool> spilled;
      std::size_t filled = 0;         // batch_ keeps all BatchSize events, fixed headers and all
      std::vector<std::size_t> held;  // the index in inflight_ of each event in before
      bool abandoned = false;         // a stop took over: it has the batch
      for (std::size_t i = 0; i < bound; ++i) {
        debugf("prepare a flume event to send");
        std::shared_ptr<EventData> original;
        std::size_t k = 0;
        {
          std::lock_guard lk(held_mu_);
          if (taken_over_) {
            abandoned = true;
            break;
          }
          claimed_ = i + 1;
          if (!given_up_) {
            original = CopyWithMedia(*events_[i]);
            k = inflight_.size();
            inflight_.push_back({original, false});
          }
        }
        EventData& ev = *events_[i];
        if (given_up_) {  // a store failed while draining: the rest wait unstored on disk
          Spill(events_[i], true);
          continue;
        }
        const auto sid_time = SidTime(ev.Sid);
        if (!sid_time.ok()) {
          errorf("parse sid timestamp error : %v", sid_time.status().text());
          Settle(k);  // it can never be sent
          continue;
        }
        const bool recent = CurrentTimeMillis() - *sid_time < delay_ms_;
        debugf("event timestamp tag = %v", recent);
        bool was_spilled = false;
        base::Status stored;
        switch (ChooseStore(ev, recent)) {
          case MediaStore::kHbase:
            stored = hbase_->UploadMedia(ev);
            break;
          case MediaStore::kS3:
            stored = s3_->UploadMedia(ev);
            break;
          case MediaStore::kS3Batch:
            stored = s3_->UploadMediaByBatch(ev);
            break;
        }
        if (!stored.ok()) {
          errorfCounted("hbase/oss error with %v, will check spill", stored.text());
          if (!Settled(k)) was_spilled = Spill(original, false);
          if (was_spilled) Settle(k);
          if (draining) given_up_ = true;
        }
        auto bytes = Serialize(ev);
        if (!bytes.ok()) {
          errorf("flush serialize error : %v", bytes.status().text());
          Settle(k);
          continue;
        }
        flume::Event& fe = batch_[filled++];
        fe.body.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        fe.headers["timestamp"] = std::to_string(ev.Timestamp);
        fe.headers["r.k"] = ev.Sid;
        fe.headers["flush.ts"] = std::to_string(CurrentTimeMillis());
        before.push_back(std::move(original));
        spilled.push_back(was_spilled);
        held.push_back(k);
      }
      bool sent = false;
      if (abandoned) {
        return;  // the stop has written the batch to the spill file
      } else if (filled == 0) {
        sent = true;  // nothing left to send
      } else if (flume_->Usable()) {
        gate_->store(std::max<std::int64_t>(kGateDown + 1, CurrentTimeMillis()));
        const auto reply =
            flume_->conn().AppendBatch(std::span<const flume::Event>(batch_.data(), filled));
        if (!reply.ok()) {
          errorfCounted("append batch error : %v - %d", reply.status().text(), index_);
          flume_->Reset();
          infof("reset event queue size due to flume client not open for OOM - %d", index_);
        } else if (*reply != flume::AgentStatus::kOk) {
          errorfCounted("send %d events to flume failed : %v, will try again later - %d", filled,
                        "<nil>", index_);
          infof("reset event queue size due to flume client not open for OOM - %d", index_);
        } else {
          sent = true;
          gauges().consumerSendGauge.fetch_add(static_cast<std::int64_t>(filled));
          infof("send %d events to flume successfully, use %d ms - %d", filled,
                CurrentTimeMillis() - begin, index_);
        }
      } else {
        errorfCounted("flume client not open, now reset it - %d", index_);
        flume_->Reset();
        infof("reset event queue size due to flume client not open for OOM - %d", index_);
      }
      if (filled > 0) {
        // A refusal marks the sender down as a time-out or a broken connection does: the
        // sender then asks the agent on its own ticks, and takes events again once it says OK.
        if (sent) {
          MarkUp();
        } else {
          MarkDown();
        }
      }
      if (!sent) {
        // The agent did not take the batch: what is not in the spill file yet goes there at
        // once, and later events go there too until the agent answers again (MarkDown).
        for (std::size_t k = 0; k < before.size(); ++k) {
          if (spilled[k] || Settled(held[k])) continue;
          const bool taken = draining ? Spill(before[k], true) : SpillFor(before[k], kSpillWait);
          if (taken) Settle(held[k]);
        }
        if (draining) given_up_ = true;
      } else {
        for (std::size_t k : held) Settle(k);
      }
    });
    std::lock_guard lk(held_mu_);
    events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(bound));
    claimed_ = 0;
    inflight_.clear();
  }

  static constexpr std::chrono::milliseconds kSpillWait{1000};
  const int index_;
  const std::vector<std::unique_ptr<Sender>>* peers_;  // not owned
  std::shared_ptr<EventQueue> spill_;
  std::shared_ptr<std::atomic<int>> down_count_;  // senders that are down, shared
  base::WaitGroup* wg_;
  int batch_size_ = 100;
  std::chrono::seconds linger_{5};
  bool spill_enable_ = true;
  std::unique_ptr<FlumeClient> flume_;
  std::unique_ptr<hbaseUtil> hbase_;
  std::unique_ptr<s3Util> s3_;
  std::int64_t delay_ms_ = 0;
  std::shared_ptr<EventQueue> queue_;
  struct Held {
    std::shared_ptr<EventData> copy;  // as flushed, before its media were stored
    bool settled;                     // delivered, in the spill queue, or never sendable
  };
  // The task changes events_ only under held_mu_ (a stop's TakeOver reads it); it reads its own
  // claimed events without the lock.
  std::mutex held_mu_;
  std::vector<std::shared_ptr<EventData>> events_;  // taken, not yet sent (eventQueue)
  std::size_t claimed_ = 0;     // guarded by held_mu_: events_[0, claimed_) are in the task's hands
  std::vector<Held> inflight_;  // guarded by held_mu_: copies of the claimed events of the batch
  bool taken_over_ = false;     // guarded by held_mu_
  std::vector<flume::Event> batch_;  // reused for every batch (evBatches)
  bool given_up_ = false;            // draining after a failed send or store
  std::shared_ptr<SenderGate> gate_ = std::make_shared<SenderGate>(0);  // read by Flush
  bool down_ = false;                   // the task's own: the last send or probe failed
  std::atomic<bool> down_flag_{false};  // down_, for Stop
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> tick_pending_{false};  // a tick is in the queue
  std::atomic<bool> woken_{false};         // the next tick was asked for by a peer (ProbeNow)
  std::jthread task_;
  std::jthread ticker_;
};

// ---- Delivery -------------------------------------------------------------------------------

Delivery::Delivery(Options options) : options_(options) {
  // The spill task first, so that the senders can hand it what they cannot deliver.
  auto spill = SpillTask::Start(options.flume_host, options.flume_port, options.max_spill_bytes,
                                &spill_wg_, down_count_, options.flume_timeout);
  if (spill.ok()) spill_ = std::move(*spill);  // else spilling is off (Start logged why)
  const auto spill_queue = spill_ ? spill_->queue() : nullptr;
  for (int i = 0; i < options.consumer_num; ++i) {
    senders_.push_back(std::make_unique<Sender>(i, &senders_, options.flume_host,
                                                options.flume_port, spill_queue, down_count_,
                                                options.flume_timeout, &wg_));
  }
  for (auto& s : senders_) s->Begin();  // a sender reaches its peers: all are made by now
}

Delivery::~Delivery() {
  Stop();
  // Joins senders that were still busy when Stop returned, all before any is freed: a sender
  // wakes its peers.
  for (auto& s : senders_) s->Stop();
  senders_.clear();
  spill_.reset();
}

Queues Delivery::queues() const {
  Queues q;
  for (const auto& s : senders_) {
    q.senders.push_back(s->queue());
    q.gates.push_back(s->gate());
  }
  if (spill_) q.spill = spill_->queue();
  return q;
}

void Delivery::Stop() {
  std::lock_guard lk(stop_mu_);
  if (stopped_) return;
  stopped_ = true;
  for (auto& s : senders_) s->RequestStop();  // in index order; each drains at once
  // A sender whose agent does not answer holds no events: its probe is cut at once. A send in
  // progress gets stop_grace; then it is cut too, and the batch goes to the spill file.
  for (auto& s : senders_)
    if (s->down()) s->Interrupt();
  const auto grace = std::min(options_.stop_grace, options_.stop_bound);
  bool ended = wg_.WaitFor(grace);
  if (!ended) {
    for (auto& s : senders_)
      if (!s->ended()) s->Interrupt();
    ended = wg_.WaitFor(options_.stop_bound - grace);
  }
  if (!ended) {
    // Some sender is still inside a send or a store (a peer that answers slowly or not at all).
    // It hands over the batch it holds and its list; they and what waits in its queue go to the
    // spill file, so that a later start sends them.
    std::int64_t busy = 0, held = 0, spilled = 0, lost = 0;
    auto& real = base::Clock::Real();
    const auto deadline = real.Now() + options_.spill_stop_bound;
    auto spill = [&](std::shared_ptr<EventData> ev) {
      if (spill_ && spill_->queue()->PushUntil(std::move(ev), real, deadline)) return true;
      ++lost;
      return false;
    };
    for (auto& s : senders_) {
      if (s->ended()) continue;
      ++busy;
      for (auto& ev : s->TakeOver()) held += spill(std::move(ev)) ? 1 : 0;
      while (auto item = s->queue()->TryPop()) {
        if (*item) spilled += spill(std::move(*item)) ? 1 : 0;
      }
    }
    gauges().flushSpillGauge.fetch_add(held + spilled);
    errorf(
        "%d senders still busy after %d ms at stop, %d held and %d queued events spilled, %d "
        "dropped",
        busy, options_.stop_bound.count(), held, spilled, lost);
  }
  if (spill_) {
    spill_->RequestStop();  // last: it writes what the senders handed it
    // A read-back send in flight ends now (its record stays) when the agent is down; otherwise
    // the task gets stop_grace to hand the agent what the spill file could not take.
    const auto grace = down_count_->load() == 0
                           ? std::min(options_.stop_grace, options_.spill_stop_bound)
                           : std::chrono::milliseconds(0);
    bool ended = grace.count() > 0 && spill_wg_.WaitFor(grace);
    if (!ended) spill_->Interrupt();
    if (!ended && !spill_wg_.WaitFor(options_.spill_stop_bound - grace)) {
      errorf("spill task still busy after %d ms at stop", options_.spill_stop_bound.count());
    }
    spill_->Reap();
  }
  for (auto& s : senders_) s->Reap();
}

// ---- Init / Fini ----------------------------------------------------------------------------

namespace {
std::atomic<int> g_init{0};  // atomicInitInteger: never cleared
std::mutex g_delivery_mu;
Delivery* g_delivery = nullptr;  // guarded by g_delivery_mu; lives to process end
}  // namespace

base::Status Init(const std::string& flumeHost, const std::string& flumePort, int consumerNum,
                  const std::string& s3AccessKey, const std::string& s3SecretKey,
                  const std::string& s3Endpoint, const std::string& hbaseZKHosts) {
  int expected = 0;
  if (!g_init.compare_exchange_strong(expected, 1)) {
    infof("already init vrindle, ignore this operation");
    return base::Status();
  }
  (void)InitS3Info(s3AccessKey, s3SecretKey, s3Endpoint);  // logged there
  SetZkHosts(hbaseZKHosts);
  const auto settings = GetSettings();
  if (settings->DumpEnable && !settings->DumpDir.empty()) {
    infof("mkdir dumpdir");
    const base::Status made = MakeDirs(settings->DumpDir, 0755);
    if (!made.ok()) {
      errorf("mkdir dumpdir err : %v", made.text());
      return made;
    }
  }
  SetConsumerClientNum(consumerNum);
  auto* d = new Delivery({flumeHost, flumePort, consumerNum});
  InstallQueues(d->queues());
  {
    std::lock_guard lk(g_delivery_mu);
    g_delivery = d;
  }
  StartStatusReport(flumeHost, flumePort);  // on the address as given, without a default
  return base::Status();
}

void Fini() {
  Catch("finish", [] {
    Delivery* d;
    {
      std::lock_guard lk(g_delivery_mu);
      d = g_delivery;
    }
    if (d) d->Stop();
  });
}

void TEST_ResetInit() {
  Delivery* d;
  {
    std::lock_guard lk(g_delivery_mu);
    d = g_delivery;
    g_delivery = nullptr;
  }
  if (d) d->Stop();
  delete d;
  InstallQueues({});
  g_init = 0;
}

}  // namespace korrin::zandle
