/*
 * Ranks the providers of a service by what was measured of them and answers with a list for the
 * caller to try in order. A measurement enters through updateData, which adds it to the sliding
 * windows of its address and stores the resulting score in the service's Queue; Find reads that
 * Queue and lets a weighted draw move one address to the front. Queues are made by the discovery
 * callback, so a measurement for a service without one updates the windows but ranks nothing.
 */
#include "brask/client/topk_lb.h"

#include <algorithm>
#include <limits>
#include <random>
#include <set>

#include "brask/client/caller.h"
#include "brask/client/errors.h"
#include "brask/utils/logger.h"
#include "brask/utils/masked.h"
#include "brask/utils/std_logger.h"

namespace brask::client {

namespace {

// Converting a double outside the range of int64_t is undefined, so the bounds are tested first.
// The maximum, 2^63 - 1, has no exact double and rounds up to 2^63, itself out of range; hence >=
// and not >.
int64_t Saturate(double v) {
  constexpr double kMax = static_cast<double>(std::numeric_limits<int64_t>::max());
  constexpr double kMin = static_cast<double>(std::numeric_limits<int64_t>::min());
  if (v >= kMax) return std::numeric_limits<int64_t>::max();
  if (v <= kMin) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);  // toward zero
}

int64_t UnixNanos(base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.WallNow().time_since_epoch())
      .count();
}

}  // namespace

cellCalculator::cellCalculator(int64_t time_per_slice, int64_t win_size)
    : slice_(time_per_slice), win_(win_size), slots_(static_cast<std::size_t>(2 * win_size + 1)) {}

// Moves the ring to the slot of now_ns and empties each slot it enters; within one slice nothing
// moves. With win_ 5 there are 11 slots, and going from slot 9 to slot 1 empties 10, 0 and 1. The
// reset after a long gap is needed because positions repeat after 11 slices, and samples a whole
// turn old would otherwise count as current.
void cellCalculator::Advance(int64_t now_ns) {
  const int64_t size = static_cast<int64_t>(slots_.size());
  // A window without a sample for a whole window length starts empty.
  if (pre_ts_ != 0 && now_ns - pre_ts_ >= slice_ * win_) {
    std::fill(slots_.begin(), slots_.end(), Slot{});
  }
  const int64_t cur = (now_ns / slice_) % size;
  for (int64_t i = cursor_; i != cur;) {
    i = (i + 1) % size;
    slots_[static_cast<std::size_t>(i)] = Slot{};
  }
  cursor_ = cur;
}

int64_t cellCalculator::SyncAndCalc(int64_t now_ns, int32_t code, int64_t dur_ms, int64_t vcpu) {
  {
    std::lock_guard lk(mu_);
    Advance(now_ns);
    Slot& s = slots_[static_cast<std::size_t>(cursor_)];
    ++s.count;
    if (code != 0) ++s.err;
    if (s.lcount == 0) {
      s.max = s.min = dur_ms;
    } else {
      s.max = std::max(s.max, dur_ms);
      s.min = std::min(s.min, dur_ms);
    }
    s.sum += dur_ms;
    ++s.lcount;
    pre_ts_ = now_ns;
    if (vcpu != 0) vcpu_ = vcpu;
  }
  // Calc takes mu_ itself and std::mutex is not recursive, so the block above must end first.
  // Another task's sample may get in between and then counts in this score.
  return Calc(now_ns);
}

// Sums the current slot and the win_ - 1 before it. With vcpu_ 8 and two samples of 10 and 30 ms,
// one of them failed, the average is 20 ms and the error share 0.5, so raw is (800 - 20) x 0.5 =
// 390 and the score 39000. Without samples the score rests on vcpu_ alone.
int64_t cellCalculator::Calc(int64_t now_ns) {
  std::lock_guard lk(mu_);
  Advance(now_ns);
  const int64_t size = static_cast<int64_t>(slots_.size());
  int64_t count = 0, err = 0, sum = 0, lcount = 0;
  for (int64_t i = 0; i < win_; ++i) {
    const Slot& s = slots_[static_cast<std::size_t>((cursor_ - i + size) % size)];
    count += s.count;
    err += s.err;
    sum += s.sum;
    lcount += s.lcount;
  }
  const double health = count == 0 ? 0 : static_cast<double>(err) / static_cast<double>(count);
  const double latency = lcount == 0 ? 0 : static_cast<double>(sum) / static_cast<double>(lcount);
  const double raw = (static_cast<double>(vcpu_) * 100 - latency) * (1 - health);
  return Saturate(100 * raw);
}

// m_ and s_ hold the same items, one for lookup and one for order, so a known address is reset in
// place; a second push_back would list it twice.
void Queue::store(const std::string& addr) {
  std::unique_lock lk(mu_);
  auto it = m_.find(addr);
  if (it != m_.end()) {
    it->second->priority.store(0);
    it->second->state.store(kUnmeasured);
    return;
  }
  auto item = std::make_shared<Item>();
  item->value = addr;
  m_[addr] = item;
  s_.push_back(std::move(item));
}

// The shared lock is enough, as the containers stay unchanged and the item's fields are atomic. A
// late result for an address already removed does not bring it back.
void Queue::update(const std::string& addr, int64_t score, bool failed) {
  std::shared_lock lk(mu_);
  auto it = m_.find(addr);
  if (it == m_.end()) return;
  it->second->priority.store(score);
  it->second->state.store(failed ? kFailed : kMeasured);
  utils::dbgLoggerStd().Printf("fn:update,value:%v,priority:%v\n", addr, score);
}

void Queue::remove(const std::string& addr) {
  std::unique_lock lk(mu_);
  auto it = m_.find(addr);
  if (it == m_.end()) return;
  auto item = it->second;
  m_.erase(it);
  std::erase(s_, item);
}

std::pair<int64_t, bool> Queue::get(const std::string& addr) const {
  std::shared_lock lk(mu_);
  auto it = m_.find(addr);
  if (it == m_.end()) return {0, false};
  return {it->second->priority.load(), true};
}

bool Queue::failed(const std::string& addr) const {
  std::shared_lock lk(mu_);
  auto it = m_.find(addr);
  return it != m_.end() && it->second->state.load() == kFailed;
}

std::vector<std::string> Queue::load(int64_t n, std::size_t* usable) {
  utils::dbgLoggerStd().Printf("fn:load,n:%v\n", n);
  std::vector<std::string> out;
  std::size_t ok = 0;
  if (n == 0) {
    // Exclusive for two reasons: the sort reorders s_ itself, and update, which writes under the
    // shared lock, must not change a score between two comparisons.
    std::unique_lock lk(mu_);
    std::stable_sort(s_.begin(), s_.end(), [](const auto& a, const auto& b) {
      const bool fa = a->state.load() == kFailed, fb = b->state.load() == kFailed;
      if (fa != fb) return fa;
      return a->priority.load() < b->priority.load();
    });
    for (const auto& i : s_) {
      out.push_back(i->value);
      if (i->state.load() != kFailed) ++ok;
    }
    if (usable) *usable = ok;
    return out;
  }
  std::shared_lock lk(mu_);
  std::set<const Item*> chosen;
  // Rank of an entry: not yet measured, then measured with success, then failed.
  auto rank = [](const Item* i) {
    const int st = i->state.load();
    return st == kUnmeasured ? 0 : st == kMeasured ? 1 : 2;
  };
  // Each pass picks the best entry not yet chosen. With U unmeasured, A at 500, B at 900 and F
  // failed at 5000, n = 4 gives U, B, A, F and a usable count of 3. A pass can stop at the first
  // unmeasured entry, since nothing ranks above it.
  for (int64_t k = 0; k < n; ++k) {
    const Item* found = nullptr;
    for (const auto& i : s_) {
      if (chosen.count(i.get())) continue;
      if (rank(i.get()) == 0) {
        found = i.get();
        break;
      }
      if (!found || rank(i.get()) < rank(found) ||
          (rank(i.get()) == rank(found) && i->priority.load() > found->priority.load()))
        found = i.get();
    }
    if (!found) break;
    chosen.insert(found);
    out.push_back(found->value);
    if (rank(found) != 2) ++ok;
  }
  if (usable) *usable = ok;
  return out;
}

std::unique_ptr<topKLB> topKLB::newTopKLB(const conOption& o, std::shared_ptr<serviceDiscovery> sd,
                                          base::Clock& clock, std::function<int()> draw) {
  if (o.timePerSlice <= 0 || o.winSize <= 0 || o.probabilityMatrix.empty()) return nullptr;
  return std::unique_ptr<topKLB>(new topKLB(o, std::move(sd), clock, std::move(draw)));
}

topKLB::topKLB(const conOption& o, std::shared_ptr<serviceDiscovery> sd, base::Clock& clock,
               std::function<int()> draw)
    : opt_(o), sd_(std::move(sd)), clock_(&clock), draw_(std::move(draw)) {
  utils::dbgLoggerStd().Printf("newTopKLB ......\n");
  if (!draw_) {
    // std::function needs a copyable target and a mutex can't be copied, so both are held by
    // shared_ptr. Find runs on several tasks and the generator is not thread-safe, hence the lock;
    // a draw passed in must see to that itself.
    draw_ = [gen = std::make_shared<std::mt19937>(std::random_device{}()),
             mu = std::make_shared<std::mutex>()] {
      std::lock_guard lk(*mu);
      return static_cast<int>(std::uniform_int_distribution<int>(0, 99)(*gen));
    };
  }
  sd_->AddCallback(
      [this](const std::string& svc, const std::string& event,
             const std::vector<std::string>& addrs) { updateAddr(svc, event, addrs); });
}

topKLB::~topKLB() { Stop(); }

// May be called again, or before StartPing, since there is then nothing to join. The probe task
// must not call it, as it would wait for itself.
void topKLB::Stop() {
  ping_.request_stop();
  if (ping_.joinable()) ping_.join();
}

void topKLB::StartPing() {
  if (opt_.pingInterval.count() <= 0) return;  // no usable interval: no probes
  ping_ = std::jthread([this](std::stop_token st) { pingAll(st); });
}

void topKLB::pingAll(std::stop_token st) {
  if (!opt_.client) {
    utils::loggerStd().Println("init error");
    return;
  }
  utils::dbgLoggerStd().Printf("fn:pingAll pingInterval:%v\n", opt_.pingInterval);
  // The client owns this balancer and outlives the task: a reference without ownership.
  Caller caller(std::shared_ptr<Client>(std::shared_ptr<Client>(), opt_.client));
  while (clock_->SleepFor(opt_.pingInterval, st)) {
    for (const auto& [svc, s] : sd_->findAllService()) {
      for (const auto& addr : s->addrs.NextInList(0).second) {
        // Checked before each ping, so a stop waits for the ping in hand and not for the rest of
        // the round.
        if (st.stop_requested()) return;
        const auto start = std::chrono::steady_clock::now();
        auto req = NewReq();
        CallResult r = caller.CallWithAddr("", "ping", addr, req, std::chrono::seconds(1));
        const int64_t dur = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
        opt_.client->updateLb(svc, addr, r.res.GetParam("vcpu").first, r.code, !r.err.ok(), dur);
      }
    }
  }
}

std::shared_ptr<Queue> topKLB::Collector(const std::string& svc) const {
  std::shared_lock lk(collectors_mu_);
  auto it = collectors_.find(svc);
  return it == collectors_.end() ? nullptr : it->second;
}

void topKLB::updateAddr(const std::string& svc, const std::string& event,
                        const std::vector<std::string>& addrs) {
  utils::dbgLoggerStd().Printf("notifyType:%+v,instance:%+v\n", event, utils::PeerList(addrs));
  if (event == "INSTANCEADDED") {
    std::unique_lock lk(collectors_mu_);
    auto& q = collectors_[svc];
    if (!q) q = std::make_shared<Queue>();
    // Filled with collectors_mu_ still held, so other tasks don't see a new queue before its first
    // addresses are in.
    for (const auto& a : addrs) q->store(a);
  } else if (event == "INSTANCEREMOVE") {
    auto q = Collector(svc);
    if (!q) return;
    // The queue stays when its last address goes, so Find then answers an empty list rather than
    // EINVALIDLADDR.
    for (const auto& a : addrs) q->remove(a);
  }
}

void topKLB::updateData(const std::string& svc, const std::string& addr, int32_t code,
                        int64_t dur_ns, int64_t vcpu) {
  std::shared_ptr<cellCalculator> calc;
  {
    std::shared_lock lk(calc_mu_);
    auto it = calcs_.find(addr);
    if (it != calcs_.end()) calc = it->second;
  }
  if (!calc) {
    // Another task may have made the calculator between the two locks, so the slot is looked at
    // again; replacing it would drop that task's samples.
    std::unique_lock lk(calc_mu_);
    auto& slot = calcs_[addr];
    if (!slot) slot = std::make_shared<cellCalculator>(opt_.timePerSlice, opt_.winSize);
    calc = slot;
  }
  const int64_t score = calc->SyncAndCalc(UnixNanos(*clock_), code, dur_ns / 1000000, vcpu);
  // A failed measurement marks the address failed until one succeeds: its score alone (0 when
  // every sample failed) would rank it with the unmeasured ones, first.
  if (auto q = Collector(svc)) q->update(addr, score, code != 0);
}

std::pair<int64_t, bool> topKLB::getData(const std::string& svc, const std::string& addr) const {
  auto q = Collector(svc);
  if (!q) return {0, false};
  return q->get(addr);
}

// Adds up the weights until the total reaches the draw. With weights 60, 20 and 10, a draw of 70
// stops at 80 and gives index 1; a draw of 95 is above the sum of 90 and gives -1, which leaves
// Find's order unchanged.
int topKLB::roulette() {
  const int r = draw_();
  int64_t total = 0;
  for (std::size_t i = 0; i < opt_.probabilityMatrix.size(); ++i) {
    total += opt_.probabilityMatrix[i];
    if (total >= r) return static_cast<int>(i);
  }
  return -1;
}

base::Result<FindResult> topKLB::Find(const LBParams& p) {
  auto& dbg = utils::dbgLoggerStd();
  if (!p.peerIp.empty()) {
    dbg.Println("peerIp not equal to zero");
    auto [score, known] = getData(p.svc, p.peerIp);
    dbg.Printf("fn:Find,peerIp:%v(threshold:%v,load:%v) is not empty\n", p.peerIp, opt_.threshold,
               score);
    // Only a peer the service's collector holds: an unknown one would always score 0.
    if (opt_.threshold != 0 && known && score < opt_.threshold) {
      dbg.Printf("fn:Find,peerIp:%v(threshold:%v,load:%v) is ready\n", p.peerIp, opt_.threshold,
                 score);
      return FindResult{{p.peerIp}, {p.peerIp}};
    }
    dbg.Printf("fn:Find,peerIp:%v(threshold:%v,load:%v) overflow or ignore threshold\n", p.peerIp,
               opt_.threshold, score);
  }
  auto s = sd_->findAll(p.version, p.svc, p.logId, p.log);
  if (!s.ok()) return s.status();
  // Read after findAll, so that a queue the discovery callback makes during that lookup is found.
  auto q = Collector(p.svc);
  if (!q) return EINVALIDLADDR();
  dbg.Printf("fn:Find,nbest:%v\n", p.nbest);
  std::vector<std::string> addrs = q->load(p.nbest);
  if (addrs.empty() && p.log) p.log->Warnw("addrs is empty", "logId", p.logId);
  dbg.Printf("raw addrs:%v\n", utils::PeerList(addrs));
  // The drawn address trades places with the first one: rank 2 turns A, B, C into C, B, A.
  const int rank = roulette();
  dbg.Printf("roulette ix:%v\n", rank);
  // The draw never promotes a failed address (those rank last).
  if (rank >= 0 && static_cast<std::size_t>(rank) < addrs.size() && !q->failed(addrs[rank]))
    std::swap(addrs[0], addrs[rank]);
  // More candidates for the front's attempts, in rank order after the answer, not drawn.
  if (p.nbest > 0 && p.want > p.nbest) {
    // With nbest 3 and want 5, this load normally returns the same three and two more, and the
    // search keeps the repeats out. Scores may move between the two loads, so the list can end up
    // longer than want.
    for (auto& a : q->load(p.want))
      if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(std::move(a));
  }
  dbg.Printf("roulette addrs:%v\n", utils::PeerList(addrs));
  return FindResult{std::move(addrs), {}};
}

}  // namespace brask::client
