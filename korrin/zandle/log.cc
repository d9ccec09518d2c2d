/*
 * Formats messages with a common prefix, hands them to the logger found in the settings and keeps
 * the latest error text in one process-wide string. The error functions store that text first,
 * under a mutex, and call the logger after releasing it, so the text is kept even with no logger
 * installed. Repeated errors can pass through a shared limiter that holds lines back, and Catch
 * turns exceptions into errors logged the same way.
 */
#include "korrin/zandle/log.h"

#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "base/repeat_limit.h"
#include "korrin/zandle/settings.h"
#include "korrin/zandle/state.h"

namespace korrin::zandle {
namespace {

constexpr std::string_view kPrefix = "zandle - ";

std::mutex& ErrMu() {
  // Allocated once and not deleted, so logging still works while static objects are destroyed at
  // exit.
  static std::mutex* mu = new std::mutex();
  return *mu;
}
std::string& ErrText() {  // runtimeErrorInterpolation; guarded by ErrMu()
  static std::string* s = new std::string();
  return *s;
}

std::string Prefixed(std::string_view format) {
  std::string f(kPrefix);
  f.append(format);
  return f;
}

std::string StackText() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  char** syms = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    char addr[32];
    std::snprintf(addr, sizeof addr, "%p", frames[i]);
    out += "\t";
    // backtrace_symbols returns null when it runs out of memory; the raw address stands in then.
    out += syms ? syms[i] : addr;
    out += "\n";
  }
  std::free(syms);
  return out;
}

// The installed logger, or null; without a lock, as every Flush logs.
std::shared_ptr<CustomLogInterface> CurrentLogger() {
  thread_local ThreadSnapshot<Settings> settings;
  const Settings& s = settings.Get(SettingsVersion(), [] { return GetSettings(); });
  // Returns an owning copy, so the logger outlives the call even if the settings change meanwhile.
  return s.Logger;
}

}  // namespace

void LogDebug(std::string_view format, std::span<const base::FmtArg> args) {
  if (auto logger = CurrentLogger()) logger->Debugf(Prefixed(format), args);
}

void LogInfo(std::string_view format, std::span<const base::FmtArg> args) {
  if (auto logger = CurrentLogger()) logger->Infof(Prefixed(format), args);
}

namespace {

base::RepeatLimit& Repeats() {
  static auto* r = new base::RepeatLimit();
  return *r;
}

void LogLeftOut(CustomLogInterface& logger, std::string_view format, std::int64_t left) {
  // The format goes in as an argument, so its own verbs are printed and not expanded.
  const base::FmtArg args[] = {base::FmtArg(left), base::FmtArg(format)};
  logger.Errorf(Prefixed("%d more lines like \"%s\" left out"), args);
}

}  // namespace

void LogError(std::string_view format, std::span<const base::FmtArg> args) {
  const std::string f = Prefixed(format);
  std::string text = base::SprintfArgs(f, args.data(), args.size());
  {
    std::lock_guard lk(ErrMu());
    ErrText() = std::move(text);
  }
  auto s = GetSettings();
  if (s->Logger) s->Logger->Errorf(f, args);
}

void LogErrorCounted(std::string_view format, std::span<const base::FmtArg> args) {
  const std::string f = Prefixed(format);
  std::string text = base::SprintfArgs(f, args.data(), args.size());
  {
    std::lock_guard lk(ErrMu());
    ErrText() = std::move(text);
  }
  auto s = GetSettings();
  if (!s->Logger) return;
  // A negative result drops the line, 0 logs it, and a positive count is reported before it.
  const std::int64_t left = Repeats().Admit(format, LibraryClock().Now());
  if (left < 0) return;  // counted; logged with the next line of its kind
  if (left > 0) LogLeftOut(*s->Logger, format, left);
  s->Logger->Errorf(f, args);
}

void ClearRepeats() {
  // Clears before looking for a logger, so without one the held counts are dropped.
  const auto pending = Repeats().Clear();
  auto s = GetSettings();
  if (!s->Logger) return;
  for (const auto& [format, left] : pending) LogLeftOut(*s->Logger, format, left);
}

void LogErrorLine(std::string_view line) {
  {
    std::lock_guard lk(ErrMu());
    ErrText() = std::string(line);
  }
  auto s = GetSettings();
  if (s->Logger) {
    // Passed through %s so that a percent sign in the line stays literal.
    const base::FmtArg arg[] = {base::FmtArg(line)};
    s->Logger->Errorf("%s", arg);
  }
}

std::string RuntimeErrorInterpolation() {
  std::lock_guard lk(ErrMu());
  return ErrText();
}

void ClearRuntimeErrorInterpolation() {
  std::lock_guard lk(ErrMu());
  ErrText().clear();
}

bool Catch(std::string_view site, const std::function<void()>& fn) {
  std::string what;
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  try {
    // Sits outside the first try because logging may throw as well.
    errorf("Error occur [%v] at [%s] with \n%s", what, site, StackText());
  } catch (...) {
    // The logger itself failed; nothing more can be reported.
  }
  return false;
}

}  // namespace korrin::zandle
