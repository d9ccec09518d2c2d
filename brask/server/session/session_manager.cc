/*
 * Keeps a bounded table of sessions, ends those that are deleted or not read in time, and reports
 * the load. SetSessionData takes a slot in now_lic_ and puts one shared entry into the map m_ and
 * the recency list l_; reads renew its deadline and move it to the front. DealTimeout sweeps the
 * list from the back and hands expired entries through out_ to DelElement, which runs their
 * callbacks. Whoever takes an entry out of the map ends that session and gives the slot back.
 * Start logs in and begins reporting; Closeout stops the reports, logs out and waits for the slots
 * to empty.
 */
#include "brask/server/session/session_manager.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "base/format.h"
#include "base/stop_bound.h"

namespace brask::server {

using std::chrono::nanoseconds;

// Shared by the map, the list and the out_ queue, so it lives until the last of them and any
// running callback lets go. Tag, data and callback are const and can therefore be read without a
// lock after the entry has left the table.
struct SessionManager::Entry {
  Entry(SessionTag t, SessionData d, SessionCallback cb, int64_t deadline)
      : tag(std::move(t)), data(std::move(d)), callback(std::move(cb)), deadtime(deadline) {}
  const SessionTag tag;
  const SessionData data;
  const SessionCallback callback;
  std::atomic<int64_t> deadtime;      // clock ticks since the clock's epoch; renewed on every read
  bool in_list = false;               // guarded by l_mu_
  std::list<EntryPtr>::iterator pos;  // guarded by l_mu_; valid while in_list
};

namespace {

// The bare tick count fits an atomic integer, which lets the sweep read a deadline under l_mu_
// while a read renews it under m_mu_.
int64_t Ticks(base::Clock::time_point t) { return t.time_since_epoch().count(); }

void DefaultFatal(const SessionLog& log, const std::string& text) {
  log.Errorw(text);
  StdLine(text);
  // _Exit runs no destructors or exit handlers, which keeps static objects alive under tasks that
  // are still running. It need not flush open streams either, hence the flush first.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

const CallBackExceptionPtr& CallBackSessionTimeOut() {
  // Never deleted, so the reference stays valid to the very end of the process, even for a
  // callback that runs while static objects are being destroyed.
  static const CallBackExceptionPtr* v = new CallBackExceptionPtr(
      std::make_shared<CallBackExceptionImpl>("brask-server", "session timeout"));
  return *v;
}

// ---- options ----

SessionManagerOpt WithSessionManagerTaskSize(int n) {
  return [n](SessionManagerOptions& o) { o.task_size = n; };
}
SessionManagerOpt WithSessionManagerTaskChannelSize(int n) {
  return [n](SessionManagerOptions& o) { o.task_channel_size = n; };
}
SessionManagerOpt WithSessionManagerBc(const ReportIdentity& bc) {
  return [bc](SessionManagerOptions& o) { o.bc = bc; };
}
SessionManagerOpt WithSessionManagerMaxLic(int32_t n) {
  return [n](SessionManagerOptions& o) { o.max_lic = n; };
}
SessionManagerOpt WithSessionManagerBestLic(int32_t n) {
  return [n](SessionManagerOptions& o) { o.best_lic = n; };
}
SessionManagerOpt WithSessionManagerTimeout(nanoseconds d) {
  return [d](SessionManagerOptions& o) { o.timeout = d; };
}
SessionManagerOpt WithSessionManagerRollTime(nanoseconds d) {
  return [d](SessionManagerOptions& o) { o.roll_timeout = d; };
}
SessionManagerOpt WithSessionManagerReportInterval(int32_t ms) {
  return [ms](SessionManagerOptions& o) { o.report_interval = std::chrono::milliseconds(ms); };
}
SessionManagerOpt WithSessionManagerReporter(std::shared_ptr<LbReporter> r) {
  return [r](SessionManagerOptions& o) { o.reporter = r; };
}
SessionManagerOpt WithSessionManagerReporterv2(std::shared_ptr<PendralReporter> r) {
  return [r](SessionManagerOptions& o) { o.reporterv2 = r; };
}
SessionManagerOpt WithSessionManagerLogger(brask::utils::Logger* logger) {
  return [logger](SessionManagerOptions& o) { o.logger = logger; };
}
SessionManagerOpt WithSessionManagerStrategy(int strategy) {
  return [strategy](SessionManagerOptions& o) { o.strategy = strategy; };
}
SessionManagerOpt WithSessionManagerWave(int wave) {
  return [wave](SessionManagerOptions& o) { o.wave = wave; };
}
SessionManagerOpt WithSessionManagerAuthFilterWin(nanoseconds d) {
  return [d](SessionManagerOptions& o) { o.auth_filter_win = d; };
}
// Keeps the address only; the clock must outlive the manager.
SessionManagerOpt WithSessionManagerClock(base::Clock& clock) {
  return [c = &clock](SessionManagerOptions& o) { o.clock = c; };
}
SessionManagerOpt WithSessionManagerFatal(FatalFn fatal) {
  return [fatal](SessionManagerOptions& o) { o.fatal = fatal; };
}
SessionManagerOpt WithSessionManagerStop(std::stop_token stop) {
  return [stop](SessionManagerOptions& o) { o.stop = stop; };
}
// Replaces the asked capacity whatever it was, so with several of these in one UpdateOTF call the
// last one counts.
SessionManagerOptOTF WithSessionManagerMaxLicOTF(int32_t max_lic) {
  return [max_lic](int32_t& expect) { expect = max_lic; };
}

// ---- construction ----

namespace {

bool Enabled(const std::shared_ptr<LbReporter>& r) { return r && r->able(); }
bool Enabled(const std::shared_ptr<PendralReporter>& r) { return r && r->able(); }

// Settings that would make a task spin, a deletion hang or the ramp divide by zero.
base::Status Validate(const SessionManagerOptions& o) {
  // Builds the error from the configuration key, not the field name: a timeout of 0 gives "fc.ttl
  // -> 0s is invalid, it must be above 0". The checks return at the first bad setting.
  auto bad = [](const char* key, const std::string& value, const char* want) {
    return base::Status(base::Sprintf("fc.%s -> %s is invalid, it must be %s", key, value, want));
  };
  if (o.max_lic < 0) return bad("max", std::to_string(o.max_lic), "0 or more");
  if (o.timeout <= nanoseconds::zero())
    return bad("ttl", base::FormatDuration(o.timeout), "above 0");
  if (o.roll_timeout <= nanoseconds::zero())
    return bad("roll", base::FormatDuration(o.roll_timeout), "above 0");
  if (o.task_size <= 0) return bad("tasksize", std::to_string(o.task_size), "above 0");
  if (o.task_channel_size < 0)
    return bad("taskchsize", std::to_string(o.task_channel_size), "0 or more");
  // Matters only with an enabled reporter, because Start launches the report task, and with it the
  // ticker of this interval, in that case alone.
  if ((Enabled(o.reporter) || Enabled(o.reporterv2)) && o.report_interval <= nanoseconds::zero())
    return bad("report", base::FormatDuration(o.report_interval), "above 0");
  if (o.strategy == ReportOnIdles && o.auth_filter_win <= nanoseconds::zero())
    return bad("filterwin", base::FormatDuration(o.auth_filter_win), "above 0");
  return base::Status();
}

}  // namespace

base::Result<std::shared_ptr<SessionManager>> NewSessionManager(
    const std::vector<SessionManagerOpt>& opts) {
  SessionManagerOptions o;
  for (const auto& opt : opts) opt(o);
  // Must come before the constructor, which converts max_lic to size_t for its queue sizes: -1
  // would turn into an enormous capacity.
  if (auto st = Validate(o); !st.ok()) return st;
  std::shared_ptr<SessionManager> s(new SessionManager(std::move(o)));
  s->Init();
  return s;
}

// The queue bounds follow the starting capacity: max_lic 8 and task_channel_size 10 give 80 places
// for delayed deletions, and out_ has 80 as well. UpdateOTF changes max_lic_ later but not these
// bounds. The update queue holds a single task, see UpdateDelay. The ramp in getAuthInfo counts
// from this moment.
SessionManager::SessionManager(SessionManagerOptions opts)
    : opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : base::Clock::Real()),
      log_(opts_.logger),
      async_delete_task_(static_cast<std::size_t>(opts_.max_lic) *
                         static_cast<std::size_t>(opts_.task_channel_size)),
      async_update_task_(1),
      out_(10 * static_cast<std::size_t>(opts_.max_lic)),
      max_lic_(opts_.max_lic),
      filter_base_ts_(clock_.Now()) {}

// Starts the tasks once the object is fully built, since they use its members through this. Only
// DealTimeout follows the stop token; the others end when their queue is closed and Pop yields
// nothing.
void SessionManager::Init() {
  tasks_.Spawn([this](std::stop_token st) { DealTimeout(st); });
  tasks_.Spawn([this](std::stop_token) { DelElement(); });
  log_.Debugw("SessionManager -> about to call infront()");
  log_.Errorw(
      base::Sprintf("taskSize:%v,taskChannelSize:%v\n", opts_.task_size, opts_.task_channel_size));
  // Several workers share the deletion queue, so a slow session callback holds up one worker and
  // not all delayed deletions. They may therefore finish in another order than they were queued.
  for (int i = 0; i < opts_.task_size; ++i) {
    tasks_.Spawn([this](std::stop_token) { DeleteWorker(); });
  }
  tasks_.Spawn([this](std::stop_token) { UpdateWorker(); });
}

SessionManager::~SessionManager() {
  // The queues have to be closed before the join: the workers waiting in Pop ignore the stop
  // token, and StopAndJoin would wait for them for ever. stop_ also ends the drain loop in
  // Closeout.
  stop_.request_stop();
  ctx_report_.request_stop();
  async_delete_task_.Close();
  async_update_task_.Close();
  out_.Close();
  tasks_.StopAndJoin();
}

// ---- the table ----

void SessionManager::LogSix(const char* msg, const SessionTag& tag, base::Clock::time_point) {
  // Leaves early because the two wall times below are costly to format. Deadlines are kept on the
  // clock's Now() scale, so the deadTime shown is worked out afresh as wall time plus the timeout.
  if (!log_.DebugOn()) return;
  const auto wall = clock_.WallNow();
  log_.Debugw(
      msg, {{"tag", tag},
            {"now", FormatWallTime(wall)},
            {"deadTime",
             FormatWallTime(wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                       opts_.timeout))},
            {"timeout", opts_.timeout},
            {"NowLic", now_lic_.load()},
            {"MaxLic", max_lic_.load()}});
}

base::Status SessionManager::SetSessionData(const SessionTag& tag, SessionData data,
                                            SessionCallback callback) {
  // Takes the slot first and checks afterwards, so that two callers racing for the last slot
  // cannot both get it. With max 2 and 2 in use the count goes to 3, is put back to 2, and the
  // error reads "now:2,max:2".
  const int32_t now_lic = now_lic_.fetch_add(1) + 1;
  const int32_t max_lic = max_lic_.load();
  if (now_lic > max_lic) {
    const int32_t after = now_lic_.fetch_sub(1) - 1;
    // The slot was returned above, where its new count was needed for the text. The call with 0
    // just wakes a shrinking UpdateOTF that may have seen the count one too high.
    GiveBack(0);
    log_.Errorw("SetSessionData failed,lack of license", {{"NowLic", after}, {"MaxLic", max_lic}});
    return base::Status(base::Sprintf("lack of license -> now:%v,max:%v", after, max_lic));
  }
  const auto now = clock_.Now();
  LogSix("SetSessionData", tag, now);
  auto e = std::make_shared<Entry>(tag, std::move(data), std::move(callback),
                                   Ticks(now + opts_.timeout));
  {
    // Where both locks are held, m_mu_ is taken before l_mu_; the other order could deadlock
    // against this method.
    std::unique_lock mk(m_mu_);
    // A duplicate tag leaves the stored session untouched, deadline included. The new data is
    // dropped without its callback being run, and the slot goes back.
    if (m_.count(tag) != 0) {
      mk.unlock();
      now_lic_.fetch_sub(1);
      GiveBack(0);
      LogSix("SetSessionData,tag is already stored", tag, now);
      return base::Status(base::Sprintf("handle:%v is already stored", tag));
    }
    // List and map change under both locks, so nobody finds an entry in the map that has not been
    // listed yet. The front of the list is the most recently used end.
    std::lock_guard lk(l_mu_);
    l_.push_front(e);
    e->pos = l_.begin();
    e->in_list = true;
    m_.emplace(tag, e);
  }
  return base::Status();
}

base::Result<SessionData> SessionManager::GetSessionData(const SessionTag& tag) {
  EntryPtr e;
  {
    std::lock_guard mk(m_mu_);
    auto it = m_.find(tag);
    if (it != m_.end()) {
      // The deadline is not tested here: a session past its time that the sweep has not yet taken
      // is returned and renewed. With a timeout of 15s and a sweep every 5s, a read after 17s can
      // still save it.
      e = it->second;
      // Renewed under the map lock, so that the expiry check (also under it) never ends a
      // session that a read has just handed out.
      e->deadtime.store(Ticks(clock_.Now() + opts_.timeout));
    }
  }
  if (!e) {
    return base::Status(base::Sprintf(
        "sessionData -> %v,sessionDataOk ->%v,can't get the value of sessionTag %s from map",
        "<nil>", false, tag));
  }
  // Done after the map lock is released. The entry may have been deleted or unlisted meanwhile,
  // which InFront notices by in_list; the local pointer keeps it alive for the return.
  InFront(*e);
  return e->data;
}

void SessionManager::EndSession(const EntryPtr& e, const CallBackExceptions& exceptions,
                                const char* fn) {
  // Called with neither table lock held, so a callback may use the manager again. Exceptions are
  // caught because one that escaped would skip GiveBack and lose the slot for good.
  if (e->callback) {
    try {
      e->callback(e->tag, e->data, exceptions);
    } catch (const std::exception& ex) {
      log_.Errorw("session callback failed",
                  {{"sessionTag", e->tag}, {"fn", fn}, {"err", ex.what()}});
    } catch (...) {
      log_.Errorw("session callback failed", {{"sessionTag", e->tag}, {"fn", fn}});
    }
  }
  // Comes after the callback, so a count of 0 in Closeout means that the callbacks of the ended
  // sessions have returned.
  GiveBack(1);
}

void SessionManager::DelSessionData(const SessionTag& tag, CallBackExceptions exceptions) {
  if (log_.InfoOn()) {
    log_.Infow(base::Sprintf("DelSessionData ->timestamp:%v,sessionTag:%v",
                             FormatWallTime(clock_.WallNow()), tag));
  }
  EntryPtr e;
  {
    std::lock_guard mk(m_mu_);
    auto it = m_.find(tag);
    if (it != m_.end()) {
      // Removing the entry under m_mu_ decides who ends the session. If a deletion and the sweep
      // meet, one of them finds the tag and the other does not, so the callback runs once and one
      // slot is returned.
      e = std::move(it->second);
      m_.erase(it);
    }
  }
  // An unknown or already ended tag has no callback to run and no slot to give back.
  if (!e) {
    LogSix("DelSessionData,can't take tag", tag, clock_.Now());
    return;
  }
  Unlist(*e);
  EndSession(e, exceptions, "DelSessionData");
}

void SessionManager::DelSessionDataDelay(const SessionTag& tag, CallBackExceptions exceptions) {
  // Does the work of DelSessionData on a deletion worker instead of the caller's thread. Tag and
  // exceptions are copied into the task, since the caller's may be gone when it runs. The lookup
  // happens then too, so it ends whatever session holds the tag at that time.
  async_delete_task_.Push([this, tag, exceptions = std::move(exceptions)] {
    if (log_.InfoOn()) {
      log_.Infow(base::Sprintf("DelSessionDataDelay ->timestamp:%v,sessionTag:%v",
                               FormatWallTime(clock_.WallNow()), tag));
    }
    EntryPtr e;
    {
      std::lock_guard mk(m_mu_);
      auto it = m_.find(tag);
      if (it == m_.end()) return;
      e = std::move(it->second);
      m_.erase(it);
    }
    Unlist(*e);
    EndSession(e, exceptions, "DelSessionDataDelay");
  });
}

// Counts slots without a session and does not test the limit. Each must come back through
// DecrLicBy, or Closeout waits for it until its deadline.
void SessionManager::IncrLicBy(int32_t n) { now_lic_.fetch_add(n); }
void SessionManager::DecrLicBy(int32_t n) { GiveBack(n); }

void SessionManager::GiveBack(int32_t n) {
  // The count changes outside lic_mu_, so a waiter could test the old value and fall asleep just
  // after the notification. Passing through the lock once makes it either see the new count or be
  // asleep already. Callers must not hold lic_mu_.
  now_lic_.fetch_sub(n);
  { std::lock_guard lk(lic_mu_); }  // a waiter checks under lic_mu_: no lost wake-up
  lic_cv_.notify_all();
}

// ---- the manager's tasks ----

void SessionManager::InFront(Entry& e) {
  std::lock_guard lk(l_mu_);
  // splice relinks the node without copying it, so e.pos stays valid. An entry the sweep has taken
  // off is left alone; the sweep itself puts it back if it was renewed.
  if (e.in_list && e.pos != l_.begin()) l_.splice(l_.begin(), l_, e.pos);
}

void SessionManager::Unlist(Entry& e) {
  std::lock_guard lk(l_mu_);
  // After a sweep has popped the entry, pos points at an erased node, so in_list has to be tested
  // before the erase.
  if (!e.in_list) return;
  l_.erase(e.pos);
  e.in_list = false;
}

void SessionManager::DealTimeout(std::stop_token st) {
  log_.Infow(base::Sprintf("SessionManager rollTimeout:%v -> about to call dealtimeout()",
                           base::FormatDuration(opts_.roll_timeout)));
  base::Ticker ticker(clock_, opts_.roll_timeout);
  // Looks at the table once per roll_timeout, so a session can outlive its deadline by up to one
  // roll. With a timeout of 15s and a roll of 5s, one last read at 1s is due at 16s: the tick at
  // 15s leaves it and the tick at 20s takes it.
  while (ticker.Wait(st)) {
    log_.Infow("SessionManager -> in dealtimeout.pos:timer.C");
    const int64_t now = Ticks(clock_.Now());
    for (;;) {
      EntryPtr e;
      {
        // The list runs from most to least recently used, so the sweep takes entries from the back
        // and stops at the first one still in time. The lock is taken anew for each entry, which
        // lets other callers in between.
        std::lock_guard lk(l_mu_);
        if (l_.empty()) break;
        e = l_.back();
        if (now <= e->deadtime.load()) break;  // expiry is strictly after the deadline
        log_.Warnw(base::Sprintf("dealtimeout ->timestamp:%v,sessionTag:%v,NowLic:%v,MaxLic:%v",
                                 FormatWallTime(clock_.WallNow()), e->tag, now_lic_.load(),
                                 max_lic_.load()));
        // Only the list is changed here. Taking m_mu_ now would reverse the lock order, so the map
        // is dealt with after l_mu_ is released, and the entry may be read or deleted in the gap.
        l_.pop_back();
        e->in_list = false;
      }
      // Runs in that gap with no lock held, so the hook may read or delete the very session.
      if (opts_.after_unlist) opts_.after_unlist(e->tag);
      bool expired = false;
      {
        std::lock_guard mk(m_mu_);
        auto it = m_.find(e->tag);
        // The tag alone is not enough: the session may have been deleted and the tag stored again
        // in the gap. That is a different entry with its own deadline and must stay.
        if (it != m_.end() && it->second == e) {
          // Tested a second time with a fresh clock value, because a read in the gap renews the
          // deadline but cannot move an unlisted entry to the front.
          if (Ticks(clock_.Now()) > e->deadtime.load()) {
            m_.erase(it);
            expired = true;
          } else {
            // Read since it was taken off the list: it lives on, as the most recent entry.
            std::lock_guard lk(l_mu_);
            if (!e->in_list) {
              l_.push_front(e);
              e->pos = l_.begin();
              e->in_list = true;
            }
          }
        } else {
          log_.Warnw(base::Sprintf("can't take of tag:%v of sessionDataNode", e->tag));
        }
      }
      if (expired && !out_.Push(e)) return;  // closed: the manager is going away
    }
  }
}

void SessionManager::DelElement() {
  log_.Debugw("SessionManager -> about to call delelement()");
  const CallBackExceptions timeout_cause = {CallBackSessionTimeOut()};
  // One task runs the timeout callbacks one after another, so a slow one delays later ones but not
  // the sweep's own thread. The loop ends when out_ is closed and Pop yields nothing.
  while (auto e = out_.Pop()) {
    log_.Infow("begin call node.callback", {{"sessionTag", (*e)->tag}, {"fn", "delement"}});
    if ((*e)->callback) {
      // Any exception is logged and dropped; otherwise it would end this task before GiveBack and
      // no later expired session would get its callback.
      try {
        (*e)->callback((*e)->tag, (*e)->data, timeout_cause);
      } catch (...) {
        log_.Errorw("session callback failed", {{"sessionTag", (*e)->tag}, {"fn", "delement"}});
      }
    }
    log_.Infow("end call node.callback", {{"sessionTag", (*e)->tag}, {"fn", "delement"}});
    GiveBack(1);
  }
}

void SessionManager::DeleteWorker() {
  while (auto f = async_delete_task_.Pop()) {
    log_.Infow("SessionManager taskDelete -> taskUpdate.f()");
    (*f)();
  }
}

void SessionManager::UpdateWorker() {
  log_.Debugw("SessionManager -> about to call infront()");
  while (auto f = async_update_task_.Pop()) {
    log_.Infow("SessionManager taskUpdate -> taskUpdate.f()");
    (*f)();
  }
}

// ---- reporting ----

base::Status SessionManager::Fatal(const std::string& text) {
  // An injected handler replaces the default entirely, with its log entry and its line on standard
  // error. Since it may return, callers hand back the error status and do not go on.
  if (opts_.fatal) {
    opts_.fatal(text);
  } else {
    DefaultFatal(log_, text);
  }
  return base::Status(text);  // reached only when an injected handler returns
}

void SessionManager::UpdateDelay() {
  // Nothing reports the load: an update would only write a debug line, not worth a task's turn
  // on every session start and end.
  if (!Enabled(opts_.reporter) && !Enabled(opts_.reporterv2)) return;
  // Never waits for a place. With one update already queued another can be dropped, because Update
  // reads the counts when it runs and so covers this change too.
  if (!async_update_task_.TryPush([this] { (void)Update(); })) {
    log_.Debugw("throw update task away");
  }
}

base::Status SessionManager::Update() {
  // Set by LoginOut. An update still in the queue must not announce load for a server that has
  // just logged out.
  if (logout_.load()) return base::Status("logout called");
  switch (opts_.strategy) {
    case ReportOnTime:
    case ReportOnAuthorization: {
      const int32_t max = max_lic_.load();
      // Free slots: a capacity of 8 with 3 in use gives 5.
      const int32_t idle = max - now_lic_.load();
      log_.Debugw(base::Sprintf(
          "SessionManager -> s.reporter.update(totalInst:%v, idleInst:%v, bestInst:%v)", max, idle,
          opts_.best_lic));
      if (!opts_.reporter) return base::Status();
      return opts_.reporter->Update(max, idle, opts_.best_lic);
    }
    case ReportOnIdles:
      if (!opts_.reporterv2) return base::Status();
      // The reporter gets the function and not the figures, so they are read at the moment it
      // calls.
      return opts_.reporterv2->report([this] { return getAuthInfo(); });
    default:
      return Fatal(base::Sprintf("the strategy->%v is illegal", opts_.strategy));
  }
}

AuthInfo SessionManager::getAuthInfo() {
  const int32_t max = max_lic_.load();
  int32_t idle = max - now_lic_.load();
  // Ramps the idle count up after construction, so that a fresh server is not offered its full
  // load at once. With a window of 10s, after 2.5s a server with 8 free slots reports 2, as 0.25 *
  // 8 = 2; fractions are cut off, so 7 free slots give 1. Once the window is over the flag is
  // cleared and the true count goes out.
  if (filter_valid_.load()) {
    const auto elapsed = clock_.Now() - filter_base_ts_;
    // A window of 0 or less switches the ramp off, which also keeps zero out of the division
    // below.
    if (elapsed > opts_.auth_filter_win || opts_.auth_filter_win <= nanoseconds::zero()) {
      filter_valid_.store(false);
    } else {
      const double share =
          static_cast<double>(elapsed.count()) / static_cast<double>(opts_.auth_filter_win.count());
      idle = static_cast<int32_t>(std::trunc(share * static_cast<double>(idle)));
    }
  }
  return AuthInfo{max, idle, opts_.best_lic};
}

base::Status SessionManager::Start() {
  if (started_.exchange(true)) return base::Status();  // runs once
  log_.Infow("about to call fc delay task");
  if (Enabled(opts_.reporter)) {
    const int32_t max = max_lic_.load();
    auto st = opts_.reporter->Login(opts_.bc.service, max, max - now_lic_.load(), opts_.best_lic,
                                    {{"bc", opts_.bc.BcJson()}});
    // Has to be tested before the fatal branch: a log-in cut short by the process's own stop would
    // otherwise count as a failure and end the process in the middle of an orderly shutdown.
    if (!st.ok() && opts_.stop.stop_requested()) {
      // The stop came while the log-in waited: nothing is reported, the stop runs next.
      log_.Warnw("s.reporter.Login given up: the process stops", {{"err", st.text()}});
      return base::Status();
    }
    if (!st.ok()) {
      log_.Errorw("s.reporter.Login fail", {{"err", st.text()}});
      return Fatal("s.reporter.Login fail");
    }
  }
  if (Enabled(opts_.reporter) || Enabled(opts_.reporterv2)) {
    // Set before the task exists. The other way round, a Closeout in between would find it false,
    // skip the wait and log out while the first report may be under way. The task starts after the
    // log-in, so no report comes before it.
    reporting_.store(true);
    tasks_.Spawn([this](std::stop_token) { Report(); });
  }
  return base::Status();
}

void SessionManager::Report() {
  log_.Debugw("SessionManager -> about to call report.");
  // Every strategy stops on Closeout's signal (or destruction) and says so, so that Closeout
  // waits only as long as the task takes to end.
  std::stop_callback on_stop(stop_.get_token(), [this] { ctx_report_.request_stop(); });
  const std::stop_token st = ctx_report_.get_token();
  switch (opts_.strategy) {
    case ReportOnTime: {
      base::Ticker ticker(clock_, opts_.report_interval);
      // Reports at once and then on each tick. The test covers a Closeout that came before this
      // task got to run.
      if (!st.stop_requested()) (void)Update();
      while (ticker.Wait(st)) {
        const int32_t max = max_lic_.load();
        log_.Debugw(base::Sprintf("SessionManager -> s.update(s.MaxLic:%v, idle:%v, s.BestLic:%v)",
                                  max, max - now_lic_.load(), opts_.best_lic));
        (void)Update();
      }
      break;
    }
    case ReportOnAuthorization: {
      base::Ticker ticker(clock_, opts_.report_interval);
      // Reports when the slots in use have moved by at least wave since the last report. With wave
      // 3 and a milepost of 2, counts of 3 and 4 stay silent, 5 is reported and becomes the new
      // milepost, and then a fall to 2 is reported. There is no report at the start, as the log-in
      // carried the first figures.
      int32_t milepost = now_lic_.load();
      while (ticker.Wait(st)) {
        const int32_t now_lic = now_lic_.load();
        // Widened to 64 bits so that the difference of two int32_t values cannot overflow.
        if (std::abs(static_cast<int64_t>(now_lic) - milepost) >= opts_.wave) {
          const int32_t max = max_lic_.load();
          log_.Debugw(base::Sprintf(
              "SessionManager -> lastMilepost:%v,s.update(s.MaxLic:%v, idleInst:%v, s.BestLic:%v)",
              milepost, max, max - now_lic, opts_.best_lic));
          (void)Update();
          milepost = now_lic;
        }
      }
      break;
    }
    case ReportOnIdles: {
      base::Ticker ticker(clock_, opts_.report_interval);
      auto auth = [this] { return getAuthInfo(); };
      // Calls the reporter directly, without Update and its logout test; the stop token ends this
      // loop before Closeout logs out.
      if (opts_.reporterv2 && !st.stop_requested()) (void)opts_.reporterv2->report(auth);
      while (ticker.Wait(st)) {
        if (opts_.reporterv2) (void)opts_.reporterv2->report(auth);
      }
      break;
    }
    default:
      (void)Fatal(base::Sprintf("the strategy->%v is illegal", opts_.strategy));
      return;
  }
  log_.Infow("closeOut notice stop reporting");
  // Tells Closeout that this task sends no more reports, so it comes after the loops and never
  // inside them.
  ctx_close_out_.request_stop();
  log_.Infow("fn:sessionManager,report exit");
}

// ---- capacity changes and shutdown ----

base::Status SessionManager::UpdateOTF(std::chrono::steady_clock::time_point deadline,
                                       const std::vector<SessionManagerOptOTF>& opts,
                                       std::stop_token st) {
  // Its destructor writes the line on every way out of the method, errors included.
  struct Exiting {
    ~Exiting() { StdLine("fn:UpdateOTF,action-exiting\n"); }
  } exiting;
  {
    // The options read and rewrite the asked capacity under the lock, so two callers at once
    // cannot lose each other's change.
    std::lock_guard lk(lic_mu_);
    int32_t expect = expect_max_lic_.load();
    for (const auto& opt : opts) opt(expect);
    expect_max_lic_.store(expect);
  }
  lic_cv_.notify_all();  // other shrinking callers re-read the asked capacity

  const int32_t expect = expect_max_lic_.load();
  // Growing takes effect at once: from 8 to 12, the next SetSessionData may already use slot 9.
  if (expect > max_lic_.load()) {
    StdLine(base::Sprintf("fn:UpdateOTF,action-expand:set %v to maxLic(current:%v)\n", expect,
                          max_lic_.load()));
    max_lic_.store(expect);
  }
  if (expect_max_lic_.load() >= max_lic_.load()) return base::Status();

  // Shrink: wait until the slots in use fit the new capacity (equal is enough).
  std::unique_lock lk(lic_mu_);
  for (;;) {
    const int32_t want = expect_max_lic_.load();
    // Tested before the stop and the deadline, so a shrink that already fits succeeds even when
    // time is up. From 8 to 4 with 6 in use, it waits until two slots are given back. Until then
    // max_lic_ stays 8 and new sessions are still admitted, and after a cancel or timeout it is
    // unchanged.
    if (now_lic_.load() <= want) {
      StdLine(base::Sprintf("fn:UpdateOTF,action-shrink:set %v to maxLic(current:%v)\n", want,
                            max_lic_.load()));
      max_lic_.store(want);
      return base::Status();
    }
    if (st.stop_requested()) return base::Status("context canceled");
    // The deadline is on the steady clock, not on the injected one, so a test clock does not move
    // it.
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Status("context deadline exceeded");
    }
    // The asked capacity is read again on every wake-up, because another UpdateOTF may have
    // changed it. The loop then sorts out whether the count, the stop or the deadline ended the
    // wait.
    lic_cv_.wait_until(lk, st, deadline, [&] { return now_lic_.load() <= expect_max_lic_.load(); });
  }
}

base::Status SessionManager::LoginOut(const std::string& log_id) {
  log_.Debugw("SessionManager -> enter s.reporter.LoginOut()", {{"logId", log_id}});
  // Set before the reporter is told, so that updates starting from now on are turned away.
  logout_.store(true);
  base::Status result;
  switch (opts_.strategy) {
    case ReportOnTime:
    case ReportOnAuthorization:
      log_.Debugw("SessionManager -> s.reporter.LoginOut()",
                  {{"strategy", "ReportOnTime、ReportOnAuthorization"}, {"logId", log_id}});
      if (opts_.reporter) result = opts_.reporter->LoginOut();
      break;
    case ReportOnIdles:
      log_.Debugw("SessionManager -> s.reporterv2.offline()",
                  {{"strategy", "ReportOnIdles"}, {"logId", log_id}});
      // The result is dropped, so under this strategy LoginOut reports success.
      if (opts_.reporterv2) (void)opts_.reporterv2->offline();
      break;
    default:
      return Fatal(base::Sprintf("the strategy->%v is illegal", opts_.strategy));
  }
  log_.Debugw("SessionManager -> leave s.reporter.LoginOut()");
  return result;
}

void SessionManager::Closeout() {
  // The nanoseconds within the current second, 0 to 999999999, serve to tell one closeout's log
  // entries from another's. A value of 5 gives "closeout@15", the 1 being fixed text.
  const auto since_second =
      std::chrono::duration_cast<nanoseconds>(clock_.WallNow().time_since_epoch()).count() %
      1000000000;
  const std::string log_id = base::Sprintf("closeout@%d%d", 1, since_second);
  log_.Infow("notice report stop reporting", {{"logId", log_id}});
  ctx_report_.request_stop();
  {
    // A local wait: the stop's shared deadline is kept for the logout's requests (without this,
    // under strategies 0 and 1 the wait would use it all up and the alive nodes stay).
    base::StopBound::Paused local_wait;
    // No report task: nothing to wait for. Otherwise SleepFor returns false when the task's
    // signal came first; it comes as soon as a report in progress has ended.
    if (!reporting_.load() ||
        !clock_.SleepFor(std::chrono::seconds(3), ctx_close_out_.get_token())) {
      log_.Infow("already stop reporting", {{"logId", log_id}});
    } else {
      // The shutdown goes on regardless after the three seconds; a stuck report must not keep the
      // server from logging out.
      log_.Errorw("can't receive stop reporting signal", {{"logId", log_id}});
    }
  }
  // Logs out before waiting for the sessions, so the load reporter knows about the shutdown while
  // the open ones run out. A failed log-out is logged and does not stop the drain.
  if (Enabled(opts_.reporter) || Enabled(opts_.reporterv2)) {
    log_.Debugw("SessionManager -> about to call s.LoginOut()");
    if (base::Status st = LoginOut(log_id); !st.ok()) {
      log_.Errorw("s.LoginOut fail", {{"err", st.text()}, {"logId", log_id}});
    }
  }
  log_.Debugw("SessionManager -> about to deal lic");
  // Closeout ends no session itself; it waits for deletions and expiry. An unread session goes
  // after its timeout plus at most about one roll: with 15s and 5s that is 20s, inside the 30s
  // allowed here.
  const auto deadline = clock_.Now() + 2 * opts_.timeout;
  log_.Infow("sessionManager check lic", {{"timeout", opts_.timeout}, {"logId", log_id}});
  for (;;) {
    auto fields = [&](const char* msg) {
      log_.Infow(msg, {{"timeout", opts_.timeout},
                       {"NowLic", now_lic_.load()},
                       {"MaxLic", max_lic_.load()},
                       {"logId", log_id}});
    };
    if (clock_.Now() > deadline) {
      fields("sessionManager timeout");
      return;
    }
    if (now_lic_.load() == 0) {
      fields("sessionManager exit");
      return;
    }
    fields("sessionManager wait");
    // Polls every 100ms on the injected clock; the destructor's stop request breaks the sleep and
    // ends the drain early.
    if (!clock_.SleepFor(std::chrono::milliseconds(100), stop_.get_token())) return;
  }
}

}  // namespace brask::server
