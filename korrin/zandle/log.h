#pragma once
// The library's logging: debugf/infof/errorf put "zandle - " in front of the format and call the
// installed logger, if any. errorf also keeps the formatted message as the last error
// (runtimeErrorInterpolation), logger or not, for the status report.
// Catch runs a function and stops any exception below it, logging it with the site and a stack
// trace; it never lets one escape. All functions are thread-safe.
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/format.h"

namespace korrin::zandle {

void LogDebug(std::string_view format, std::span<const base::FmtArg> args);
void LogInfo(std::string_view format, std::span<const base::FmtArg> args);
void LogError(std::string_view format, std::span<const base::FmtArg> args);

template <typename... Args>
void debugf(std::string_view format, const Args&... args) {
  const base::FmtArg list[] = {base::FmtArg(args)..., base::FmtArg("")};
  LogDebug(format, std::span<const base::FmtArg>(list, sizeof...(Args)));
}
template <typename... Args>
void infof(std::string_view format, const Args&... args) {
  const base::FmtArg list[] = {base::FmtArg(args)..., base::FmtArg("")};
  LogInfo(format, std::span<const base::FmtArg>(list, sizeof...(Args)));
}
template <typename... Args>
void errorf(std::string_view format, const Args&... args) {
  const base::FmtArg list[] = {base::FmtArg(args)..., base::FmtArg("")};
  LogError(format, std::span<const base::FmtArg>(list, sizeof...(Args)));
}

// errorf for failures that repeat while a peer is away (transport errors, store failures): the
// line is logged once, then at most once per 10 s (library clock) with the count of lines of the
// same format left out; every one still becomes the last error. ClearRepeats marks a change of
// state (a connection works again): the counts held back are logged and the next line of every
// format goes out at once.
void LogErrorCounted(std::string_view format, std::span<const base::FmtArg> args);
template <typename... Args>
void errorfCounted(std::string_view format, const Args&... args) {
  const base::FmtArg list[] = {base::FmtArg(args)..., base::FmtArg("")};
  LogErrorCounted(format, std::span<const base::FmtArg>(list, sizeof...(Args)));
}
void ClearRepeats();

// Logs a ready-made line at error level without the prefix; it becomes the last error too.
void LogErrorLine(std::string_view line);

// The last message logged by errorf (with its "zandle - " prefix); "" when none.
std::string RuntimeErrorInterpolation();
// Clears the last error (the status report does this at the start of each period).
void ClearRuntimeErrorInterpolation();

// The fault catcher: runs fn; an exception thrown below it is logged as
// "Error occur [<what>] at [<site>] with \n<stack>" and swallowed. True when fn returned normally.
bool Catch(std::string_view site, const std::function<void()>& fn);

}  // namespace korrin::zandle
