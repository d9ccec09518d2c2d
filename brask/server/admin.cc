/*
 * Answers admin calls and keeps the process-wide tables they read. Cmdserver decodes the query,
 * then the headers, checks the method and hands the command name to cmdServerRouter, which tries
 * the built-in commands before the table filled by AddAdminCommand. Health checkers sit in a
 * second table with its own lock, and reportFlag decides whether "health" reaches them.
 * Registration takes a table's lock exclusively and lookups share it, so components may register
 * while calls are running.
 */
#include "brask/server/admin.h"
#include "brask/server/admin_testing.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <vector>

#include "base/format.h"

namespace brask::server {
namespace {

// Set during static initialisation, so the uptime counts from program start. It is wall-clock
// time: a clock adjustment shifts the reported uptime.
const std::chrono::system_clock::time_point kBaseTime = std::chrono::system_clock::now();

struct Checkers {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<HealthChecker>> list;  // guarded by mu
};
// The table is not deleted, so it stays usable while other static objects are destroyed at exit.
Checkers& AdminCheckList() {
  // Process-wide: components register their checks before and apart from the one admin service.
  static Checkers* c = new Checkers();
  return *c;
}

// A JSON object whose members are all texts.
base::Result<std::map<std::string, std::string>> DecodeTexts(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a syntax error gives a discarded value, which has to be tested before the
  // value is used.
  if (j.is_discarded()) {
    if (text.empty()) return base::Status("unexpected end of JSON input");
    return base::Status("invalid JSON text");
  }
  if (!j.is_object()) return base::Status("JSON text is not an object");
  std::map<std::string, std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    // One value of another type fails the whole text: {"cmd":1} gives: value of "cmd" is not a
    // text.
    if (!it.value().is_string()) return base::Status("value of \"" + it.key() + "\" is not a text");
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

std::string UserName() {
  std::vector<char> buf(16384);
  passwd pw{}, *res = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr) return "";
  // pw_name points into buf, so the name is copied into the returned string before buf goes away.
  return res->pw_name ? res->pw_name : "";
}

// Counts the threads of the process, one directory entry each, skipping "." and "..". Gives -1
// when the directory can't be opened.
long LiveTasks() {
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  long n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

struct Commands {
  std::shared_mutex mu;
  std::map<std::string, AdminCommand> list;  // guarded by mu
};
Commands& ExtraCommands() {
  // Process-wide: components register their commands before and apart from the one admin service.
  static Commands* c = new Commands();
  return *c;
}

}  // namespace

void AddAdminCommand(const std::string& name, AdminCommand fn) {
  Commands& c = ExtraCommands();
  std::unique_lock lk(c.mu);
  c.list[name] = std::move(fn);
}

void AddHealthChecker(const std::string& name, std::shared_ptr<HealthChecker> checker) {
  Checkers& c = AdminCheckList();
  std::unique_lock lk(c.mu);
  c.list[name] = std::move(checker);
}

void TEST_ClearHealthCheckers() {
  Checkers& c = AdminCheckList();
  std::unique_lock lk(c.mu);
  c.list.clear();
}

std::atomic<int64_t>& reportFlag() {
  // Process-wide: the admin command sets it and every load reporter of the process reads it.
  static std::atomic<int64_t> f{-1};
  return f;
}

std::string HealthReport() {
  std::map<std::string, base::Status> results;
  {
    // The checks run while the shared lock is held, so a checker must not register checkers
    // itself, and a slow one holds up registration.
    Checkers& c = AdminCheckList();
    std::shared_lock lk(c.mu);
    for (const auto& [name, checker] : c.list)
      results[name] = checker ? checker->Check() : base::Status();
  }
  std::string out = "health staus:";
  // A null checker was stored as a default Status and so prints like a healthy one, "<nil>".
  for (const auto& [name, st] : results) out += "\n" + name + "\tcheck: " + st.ToString();
  return out;
}

std::string StatusReport() {
  double up = std::chrono::duration<double>(std::chrono::system_clock::now() - kBaseTime).count();
  long tid = static_cast<long>(syscall(SYS_gettid));
  return base::Sprintf("pid:\t\t%v\nuser:\t\t%v\nuptime:\t\t%vs\ngoroutineid:\t%v\ngoroutines:\t%v",
                       static_cast<int64_t>(getpid()), UserName(), up,
                       static_cast<int64_t>(tid > 0 ? tid : -1), static_cast<int64_t>(LiveTasks()));
}

std::string cmdServerRouter(const std::string& cmd,
                            const std::map<std::string, std::string>& query) {
  // Both -1 (no report yet) and 1 lead to the report; 0 alone suppresses it, and then no checker
  // runs.
  if (cmd == "health") return reportFlag().load() != 0 ? HealthReport() : "report error";
  if (cmd == "status") return StatusReport();
  if (cmd == "query") return "query method not defined";
  AdminCommand fn;
  {
    Commands& c = ExtraCommands();
    std::shared_lock lk(c.mu);
    // Copies the function, so that replacing the command meanwhile does not disturb the run below.
    if (auto it = c.list.find(cmd); it != c.list.end()) fn = it->second;
  }
  if (fn) return fn(query);  // outside the lock: a command may take long
  return "don't support the cmd";
}

namespace {

// An error text echoes at most 1 KiB of what the client sent (cut at a character boundary), so
// that a large bad query still comes back as a readable text.
std::string CutEcho(const std::string& text) {
  constexpr std::size_t kMax = 1024;
  if (text.size() <= kMax) return text;
  // text[cut] is the first byte dropped. While it is a continuation byte (10xxxxxx) the cut moves
  // back: with a two-byte character at 1023..1024, cut goes from 1024 to 1023 and the whole
  // character is left out.
  std::size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace

base::Result<std::string> Cmdserver(const brask::utils::Request& req) {
  auto query = DecodeTexts(req.Query);
  if (!query.ok())
    return base::Status("query:" + CutEcho(req.Query) + ",err:" + CutEcho(query.status().text()));
  auto headers = DecodeTexts(req.Headers);
  if (!headers.ok())
    return base::Status("headers:" + CutEcho(req.Headers) +
                        ",err:" + CutEcho(headers.status().text()));
  std::string method;
  if (auto it = headers->find("method"); it != headers->end()) method = it->second;
  // toupper is undefined for negative values, hence the unsigned char parameter.
  std::transform(method.begin(), method.end(), method.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  if (method != "GET") return base::Status("don't support the method");
  std::string cmd;
  // Without "cmd" the name stays empty and is routed like any other; an unknown name gives a
  // successful body, not a failure.
  if (auto it = query->find("cmd"); it != query->end()) cmd = it->second;
  return cmdServerRouter(cmd, *query);
}

}  // namespace brask::server
