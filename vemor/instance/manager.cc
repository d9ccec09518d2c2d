#include "vemor/instance/manager.h"
#include "vemor/instance/manager_testing.h"

#include <charconv>
#include <limits>
#include <utility>

#include "base/format.h"
#include "brask/server/session/session_report.h"
#include "brask/utils/logger.h"
#include "vemor/instance/secrets.h"

namespace vemor::instance {

namespace {

// Where a deletion callback runs, as far as its wait for the session's worker goes: on a release
// task it waits itself; on a task that releases with the record in hand it leaves the reclaim to
// the worker's end; anywhere else (the session manager's expiry task) it hands the wait to a
// reclaim task.
enum class CallbackTask { kOther, kRelease, kReleaser };
thread_local CallbackTask t_callback_task = CallbackTask::kOther;

// How often the watch task looks for handed reclaims past their deadline.
constexpr std::chrono::milliseconds kWatchPeriod{1000};

std::mutex g_addr_mu;
std::string g_svc_addr;  // guarded by g_addr_mu
std::string g_svc_port;  // guarded by g_addr_mu

// A whole number as the request gives it: an optional sign and decimal digits, nothing else.
std::optional<int64_t> ParseWhole(const std::string& s) {
  std::string_view v = s;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || (v.size() != s.size() && v.front() == '-')) return std::nullopt;
  int64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return out;
}

std::string Param(const StrMap& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

std::string DataTypeToString(int64_t t) {
  switch (t) {
    case 0:
      return "text";
    case 1:
      return "audio";
    case 2:
      return "image";
    case 3:
      return "video";
    default:
      return "invalid data type";
  }
}

std::string svcAddr() {
  std::lock_guard lk(g_addr_mu);
  return g_svc_addr;
}

std::string svcPort() {
  std::lock_guard lk(g_addr_mu);
  return g_svc_port;
}

Manager::Manager() : counters_(&AppCcr()) {}

Manager::~Manager() {
  (void)Fini();  // idempotent: a second call finds no record
  if (delChan) delChan->Close();
  if (reclaimChan_) reclaimChan_->Close();  // the reclaims still queued run first
  release_tasks_.StopAndJoin();
  reclaim_tasks_.StopAndJoin();
}

base::Result<std::shared_ptr<ServiceInst>> Manager::NewInst() {
  auto inst = std::make_shared<ServiceInst>();
  inst->mngr = this;
  CodeErr st =
      inst->Init(action, InstTools{tool_.log, options_.settings, options_.hooks, options_.clock});
  if (!st.ok()) return st.ToStatus();
  return inst;
}

CodeErr Manager::Init(int lic, int delThr, ActionTable act, PoolTools tool, PoolOptions options) {
  if (lic < 0 || !tool.cache) {
    if (tool.log) {
      tool.log->Errorw("instManager initialize fail", "errInfo",
                       lic < 0 ? "instance count below 0" : "no session manager");
    }
    return {frame::kInvalidParaValue, frame::ErrorInvalidParaValue};
  }
  tool_ = std::move(tool);
  log_ = LogHandle(tool_.log);
  if (!tool_.set_lb_type)
    tool_.set_lb_type = [](const std::string& v) { brask::server::SetLbType(v); };
  options_ = std::move(options);
  if (options_.counters) counters_ = options_.counters;
  if (options_.clock == nullptr) options_.clock = &base::Clock::Real();
  action = std::move(act);
  {
    std::lock_guard lk(instMutex);
    instCaches.clear();
    free_n_.store(0);
    for (int i = 0; i < lic; ++i) {
      auto r = NewInst();
      if (!r.ok()) {
        for (auto& [inst, free] : instCaches) inst->Fini(options_.worker_stop_wait);
        instCaches.clear();
        free_n_.store(0);
        log().Errorw("instManager initialize fail", "errInfo", r.status().text());
        return CodeErr::FromStatus(r.status());
      }
      instCaches.emplace(*r, true);
      free_n_.fetch_add(1, std::memory_order_release);
    }
  }
  delChan = std::make_unique<base::Chan<std::string>>(5 * static_cast<std::size_t>(lic));
  // At least one release task: with none, released sessions would only ever expire and
  // releasing tasks would wait for ever once the queue is full.
  for (int i = 0; i < std::max(delThr, 1); ++i) {
    release_tasks_.Spawn([this](std::stop_token) { asyncRelease(); });
  }
  reclaimChan_ = std::make_unique<base::Chan<Reclaim>>(std::numeric_limits<std::size_t>::max());
  {
    std::lock_guard lk(g_addr_mu);
    g_svc_addr = tool_.ip;
    g_svc_port = std::to_string(tool_.port);
  }
  return {};
}

std::size_t Manager::Fini() {
  std::map<std::shared_ptr<ServiceInst>, bool> all;
  {
    std::lock_guard lk(instMutex);
    finished_ = true;
    all.swap(instCaches);
    free_n_.store(0);
  }
  if (all.empty()) return 0;
  // Without the pool lock: a release task inside the deletion callback takes it after its wait.
  // Every worker is told to stop before any is waited for, so hung workers share one bound.
  for (auto& [inst, free] : all) inst->BeginFini();
  const base::Clock::time_point deadline = options_.clock->Now() + options_.worker_stop_wait;
  std::size_t abandoned = 0;
  for (auto& [inst, free] : all) {
    const std::string hdl = inst->context();
    if (!inst->FiniUntil(deadline)) {
      ++abandoned;
      log().Errorw("instManager fini, worker still running, instance abandoned", "hdl", hdl,
                   "waitMs", static_cast<int64_t>(options_.worker_stop_wait.count()));
    }
  }
  abandoned_ += abandoned;
  return abandoned;
}

InstResult Manager::Acquire(const std::string& handle, const StrMap& param) {
  std::lock_guard lk(instMutex);
  if (free_n_.load(std::memory_order_relaxed) == 0) return Refuse();  // no walk when none is free
  for (auto& [inst, free] : instCaches) {
    if (!free) continue;
    free = false;
    free_n_.fetch_sub(1, std::memory_order_release);
    // Set before the store: a callback for this handle (an expiry right after the store) waits
    // for the pool lock and then finds the record's session complete.
    inst->set_context(handle);
    inst->ccr_appid = Param(param, "appid");
    base::Status st = tool_.cache->SetSessionData(handle, usrData{inst}, CCReportCallBack);
    if (!st.ok()) {
      free = true;
      free_n_.fetch_add(1, std::memory_order_release);
      inst->set_context("");
      inst->ccr_appid.clear();
      log().Errorw("sessMngr SetSessionData fail", "hdl", handle, "errNum",
                   frame::kLicenseNotEnough, "errInfo", st.text());
      return {nullptr, frame::kLicenseNotEnough, frame::Error::New(st.text())};
    }
    tool_.cache->UpdateDelay();
    counters_->appCcrInc(inst->ccr_appid);
    return {inst, 0, frame::Error()};
  }
  return Refuse();
}

InstResult Manager::Refuse() {
  log().Errorw("instManager acquire fail, service license not enough", "errNum",
               frame::kLicenseNotEnough);
  return {nullptr, frame::kLicenseNotEnough, frame::ErrorInstNotEnouth};
}

InstResult Manager::Query(const std::string& handle) {
  auto r = tool_.cache->GetSessionData(handle);
  if (r.ok()) {
    if (const auto* ud = std::any_cast<usrData>(&*r); ud && ud->inst) return {ud->inst, 0, {}};
  }
  InstResult res{nullptr, frame::kInvalidInstHdl, frame::ErrorInvalidInstHdl};
  if (isHistory(handle)) res = {nullptr, frame::kInstNotActive, frame::ErrorInstNotActive};
  log().Errorw("instManager query inst fail", "hdl", handle, "errNum", res.errNum);
  return res;
}

CodeErr Manager::Release(const std::string& handle, const ServiceInst* inst) {
  setHistory(handle);
  if (!delChan) return {};
  if (inst != nullptr) {
    // The deletion runs here; its callback reclaims an ended worker's record at once and leaves
    // a running one's to the worker's end, so nothing waits on this task.
    const CallbackTask was = t_callback_task;
    t_callback_task = CallbackTask::kReleaser;
    tool_.cache->DelSessionData(handle);
    t_callback_task = was;
    return {};
  }
  delChan->Push(handle);
  return {};
}

void Manager::setHistory(const std::string& handle) {
  std::lock_guard lk(hisMutex);
  hisSess[static_cast<std::size_t>(hisIndex)] = handle;
  hisIndex = (hisIndex + 1) % static_cast<int64_t>(hstSessionSize);
}

bool Manager::isHistory(const std::string& handle) {
  std::lock_guard lk(hisMutex);
  for (const auto& h : hisSess) {
    if (h == handle) return true;
  }
  return false;
}

void Manager::asyncRelease() {
  t_callback_task = CallbackTask::kRelease;
  while (auto h = delChan->Pop()) tool_.cache->DelSessionData(*h);
}

void Manager::asyncReclaim() {
  while (auto r = reclaimChan_->Pop()) {
    RunReclaim(*r);
    std::lock_guard lk(reclaim_mu_);
    --reclaim_pending_;
  }
}

bool Manager::HandOver(const Reclaim& r) {
  {
    // One task per reclaim in progress: a reclaim never waits behind another one's worker.
    std::lock_guard lk(reclaim_mu_);
    if (++reclaim_pending_ > reclaim_tasks_n_) {
      ++reclaim_tasks_n_;
      reclaim_tasks_.Spawn([this](std::stop_token) { asyncReclaim(); });
    }
  }
  if (reclaimChan_->TryPush(r)) return true;
  std::lock_guard lk(reclaim_mu_);
  --reclaim_pending_;
  return false;
}

bool Manager::HandToWorker(const Reclaim& r) {
  const ServiceInst* key = r.inst.get();
  {
    std::lock_guard lk(hand_mu_);
    handed_[key] = r;
  }
  // The watch task starts with the first reclaim handed over.
  std::call_once(watch_once_,
                 [this] { reclaim_tasks_.Spawn([this](std::stop_token st) { asyncWatch(st); }); });
  ++stuck_;
  // The worker's end runs the reclaim (the record outlives it: the worker holds it).
  if (r.inst->OnWorkerEnd([this, key] { WorkerReclaimed(key); })) return true;
  --stuck_;
  std::lock_guard lk(hand_mu_);
  handed_.erase(key);
  return false;
}

void Manager::WorkerReclaimed(const ServiceInst* key) {
  Reclaim r;
  {
    std::lock_guard lk(hand_mu_);
    auto it = handed_.find(key);
    if (it == handed_.end()) return;
    r = std::move(it->second);
    handed_.erase(it);
  }
  --stuck_;
  r.inst->resetExcp();
  (void)cacheRelease(r.handle, r.inst);
  counters_->appCcrDec(r.appid);
  log().Infow("Call SessCallBack", "hdl", r.handle);
  // Given back last, as the session manager does after a callback; the report follows it.
  tool_.cache->DecrLicBy(1);
  tool_.cache->UpdateDelay();
}

void Manager::asyncWatch(std::stop_token st) {
  const auto period =
      std::clamp(options_.worker_stop_wait, std::chrono::milliseconds(1), kWatchPeriod);
  // Ticks on a fixed grid: a clock that jumps past a reclaim's deadline while this task is between
  // two sleeps still wakes it at the next tick, not one period after it looked.
  base::Ticker ticker(*options_.clock, period);
  while (ticker.Wait(st)) {
    const base::Clock::time_point now = options_.clock->Now();
    std::vector<Reclaim> late;
    {
      std::lock_guard lk(hand_mu_);
      for (auto it = handed_.begin(); it != handed_.end();) {
        if (it->second.deadline > now) {
          ++it;
          continue;
        }
        // Still running: its end now only brings the record back; otherwise the reclaim has run
        // or is running on the worker's task (it removes its entry).
        std::weak_ptr<ServiceInst> weak = it->second.inst;
        const std::string handle = it->second.handle;
        if (!it->second.inst->OnWorkerEnd([this, handle, weak] {
              auto back = weak.lock();
              if (!back) return;
              Returned(handle, back);
              --stuck_;
              log().Infow("Call SessCallBack, worker ended late, instance back", "hdl", handle);
            })) {
          ++it;
          continue;
        }
        late.push_back(std::move(it->second));
        it = handed_.erase(it);
      }
    }
    for (const Reclaim& r : late) GiveUp(r);
  }
}

void Manager::GiveUp(const Reclaim& r) {
  counters_->appCcrDec(r.appid);
  log().Errorw("Call SessCallBack, worker did not stop in time, instance left out of the pool",
               "hdl", r.handle, "waitMs", static_cast<int64_t>(options_.worker_stop_wait.count()));
  if (r.holds_slot) {
    tool_.cache->DecrLicBy(1);
    tool_.cache->UpdateDelay();
  }
}

CodeErr Manager::cacheRelease(const std::string&, const std::shared_ptr<ServiceInst>& inst) {
  std::lock_guard lk(instMutex);
  auto it = instCaches.find(inst);
  if (it != instCaches.end() && !it->second) {
    it->second = true;
    free_n_.fetch_add(1, std::memory_order_release);
  }
  return {};
}

void Manager::Returned(const std::string& handle, const std::shared_ptr<ServiceInst>& inst) {
  inst->resetExcp();
  (void)cacheRelease(handle, inst);
  tool_.cache->UpdateDelay();
}

void Manager::SessCallBack(const std::string& handle, const std::shared_ptr<ServiceInst>& inst) {
  // Taking the pool lock first lets an Acquire that is still storing this session finish (the
  // lock is held for a moment only; nothing waits under it).
  // The id counted at Acquire (the first request's "appid" header, which the session start
  // also records): a session that never started is not left counted.
  Reclaim r;
  r.handle = handle;
  r.inst = inst;
  {
    std::lock_guard lk(instMutex);
    r.appid = inst->ccr_appid;
  }
  {
    // A session start still running on its request task completes first (it starts no plug-in
    // call); a start that comes later finds the handle cleared and does nothing.
    std::lock_guard start(inst->start_mu());
    inst->OfferOnceTrig();  // a one-shot worker still waiting for its start runs its course
    inst->set_context("");
    inst->setAlive(false);
  }
  // The worker is told at once; the wait for it is bounded: a worker stuck in a plug-in call must
  // not hold this task and with it every later reclaim.
  inst->RequestStop();
  r.deadline = options_.clock->Now() + options_.worker_stop_wait;
  if (t_callback_task == CallbackTask::kReleaser && inst->worker_running()) {
    // The slot stays taken until the worker has brought the record back (or been given up on).
    tool_.cache->IncrLicBy(1);
    r.holds_slot = true;
    if (HandToWorker(r)) return;
    tool_.cache->DecrLicBy(1);  // it has just ended: the record comes back here
    r.holds_slot = false;
  } else if (t_callback_task == CallbackTask::kOther && reclaimChan_) {
    // Not a release task (the expiry task): the wait goes to a reclaim task, the slot with it.
    tool_.cache->IncrLicBy(1);
    r.holds_slot = true;
    if (HandOver(r)) return;
    tool_.cache->DecrLicBy(1);  // the pool is being destroyed: reclaim here
    r.holds_slot = false;
  }
  RunReclaim(r);
}

void Manager::RunReclaim(const Reclaim& r) {
  ++stuck_;
  std::weak_ptr<ServiceInst> weak = r.inst;
  const std::string& handle = r.handle;
  // A worker that has ended needs no wait (and no late hand-over made for it).
  const bool ended =
      !r.inst->worker_running() || r.inst->WaitWorkerUntil(r.deadline, [this, handle, weak] {
        auto late = weak.lock();
        if (!late) return;
        Returned(handle, late);
        --stuck_;
        log().Infow("Call SessCallBack, worker ended late, instance back", "hdl", handle);
      });
  if (!ended) {
    GiveUp(r);
    return;
  }
  --stuck_;
  r.inst->resetExcp();
  (void)cacheRelease(handle, r.inst);
  if (!r.holds_slot) tool_.cache->UpdateDelay();
  counters_->appCcrDec(r.appid);
  log().Infow("Call SessCallBack", "hdl", handle);
  if (r.holds_slot) {
    // Given back last, as the session manager does after a callback; the report follows it.
    tool_.cache->DecrLicBy(1);
    tool_.cache->UpdateDelay();
  }
}

CodeErr Manager::UpdateLic(const StrMap& param) {
  tool_.set_lb_type(Param(param, "lbType"));
  auto lic = ParseWhole(Param(param, "authzNo"));
  auto tm = ParseWhole(Param(param, "timeout"));
  if (!lic || !tm) return {frame::kInvalidParaValue, frame::ErrorInvalidParaValue};
  // Any caller may send these: the instance count is bounded, the wait is cut to its maximum.
  if (*lic < 0 || *lic > kMaxInstances) {
    log().Errorw("UpdateLic authzNo out of range", "authzNo", *lic, "max", kMaxInstances);
    return {frame::kInvalidParaValue, frame::ErrorInvalidParaValue};
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::clamp<int64_t>(
                                             *tm, 0, static_cast<int64_t>(kMaxUpdateWait.count())));
  const auto capacity = [](int64_t n) {
    return std::vector<brask::server::SessionManagerOptOTF>{
        brask::server::WithSessionManagerMaxLicOTF(static_cast<int32_t>(n))};
  };
  {
    // At most one capacity change waits: a later one replaces its target and deadline and
    // returns at once, so that no number of updates can hold the request tasks.
    std::lock_guard lk(lic_mu_);
    if (lic_pending_) {
      lic_target_ = *lic;
      lic_deadline_ = deadline;
      ++lic_gen_;
      // Hands the new target to the waiting change (the session manager wakes it); growing
      // takes effect at once, shrinking is left to the waiter.
      (void)tool_.cache->UpdateOTF(std::chrono::steady_clock::now(), capacity(*lic));
      return {};
    }
    lic_pending_ = true;
    lic_target_ = *lic;
    lic_deadline_ = deadline;
  }
  CodeErr result;
  for (;;) {
    int64_t target;
    std::chrono::steady_clock::time_point until;
    uint64_t gen;
    {
      std::lock_guard lk(lic_mu_);
      target = lic_target_;
      until = lic_deadline_;
      gen = lic_gen_;
    }
    base::Status st = tool_.cache->UpdateOTF(until, capacity(target));
    result =
        st.ok() ? GrowPool(target) : CodeErr{frame::kCapacityUpdate, frame::Error::New(st.text())};
    std::lock_guard lk(lic_mu_);
    if (lic_gen_ == gen) {
      lic_pending_ = false;
      return result;
    }
  }
}

CodeErr Manager::GrowPool(int64_t lic) {
  std::lock_guard lk(instMutex);
  if (finished_) return {};
  while (instCaches.size() < static_cast<std::size_t>(lic)) {
    auto r = NewInst();
    if (!r.ok()) {
      log().Errorw("UpdateLic initialize inst fail", "errInfo", r.status().text());
      return {frame::kInvalidParaValue, frame::Error::New(r.status().text())};
    }
    instCaches.emplace(*r, true);
    free_n_.fetch_add(1, std::memory_order_release);
  }
  return {};
}

std::vector<TagRequest> Manager::CatchCallBack() {
  std::vector<TagRequest> out;
  std::lock_guard lk(instMutex);
  for (const auto& [inst, free] : instCaches) {
    if (free) continue;
    ServiceInst::CatchTags t = inst->CatchTag();
    TagRequest tr;
    tr.Sid = Param(t.header, "sid");
    tr.Param = std::move(t.params);
    for (auto& e : t.datas) {
      TagData d;
      d.Typ = DataTypeToString(e.Desc ? static_cast<int64_t>(e.Desc->dataType) : -1);
      if (e.Desc) d.Desc = MaskSecrets(e.Desc->attribute);
      if (e.data) d.Data = std::move(*e.data);
      tr.DataList.push_back(std::move(d));
    }
    out.push_back(std::move(tr));
  }
  return out;
}

std::size_t TEST_Peer::size(const Manager& m) {
  std::lock_guard lk(m.instMutex);
  return m.instCaches.size();
}

std::size_t TEST_Peer::free_count(const Manager& m) {
  std::lock_guard lk(m.instMutex);
  std::size_t n = 0;
  for (const auto& [inst, free] : m.instCaches) n += free ? 1 : 0;
  return n;
}

std::size_t TEST_Peer::release_queue_capacity(const Manager& m) {
  return m.delChan ? m.delChan->capacity() : 0;
}

std::size_t TEST_Peer::stuck_count(const Manager& m) { return m.stuck_.load(); }

std::size_t TEST_Peer::abandoned_count(const Manager& m) { return m.abandoned_.load(); }

void CCReportCallBack(const brask::server::SessionTag& sessionTag,
                      const brask::server::SessionData& svcData,
                      const brask::server::CallBackExceptions&) {
  const auto* ud = std::any_cast<usrData>(&svcData);
  if (ud == nullptr || !ud->inst || ud->inst->mngr == nullptr) return;
  ud->inst->mngr->SessCallBack(sessionTag, ud->inst);
}

int PoolCtrl::MeterCtrl(const std::string& hdl, const std::string& key, int count) {
  InstResult r = pool_.Query(hdl);
  if (r.inst && meter_) meter_(r.inst->TaskAttr(), key, count);
  return r.errNum;
}

int PoolCtrl::TraceCtrl(const std::string& hdl, const std::string& key, const std::string& value) {
  InstResult r = pool_.Query(hdl);
  if (r.inst) r.inst->WrapperTraceTag(key, value);
  return r.errNum;
}

}  // namespace vemor::instance
