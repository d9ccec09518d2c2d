// client_probe: drives the framework client from outside, one result line per call.
//
//   client_probe [flags] <command> [-n N] [-retry R] [-hashkey K] [<command> …]
//   flags (before the first command): -c file  -name client-name  -m mode (0 native, 1 centre,
//     2 custom)  -p project  -g group  -s service  -u companion-url  -timeout ms (default 3000)
//     -lb name  -cat category  -ext k=v,…   (the remote balancer's name, category and extras)
//     -protect   calls go through CallWrapper with a fallback answering code 7777 and the
//                parameter "fallback" = "fallback:" + the reason (the pair is configured first)
//     -parallel N  each repetition of a command runs on N tasks at once (N lines)
//   commands:
//     call svc op [k=v…]                    one-shot call through load balancing
//     addr svc op ip:port [k=v…]            call to a fixed address
//     session state svc op handle [k=v…]    session call (0 create, 1 continue, 2 once)
//     hashaddr key svc                      the address the hash key maps to
//   -n repeats the command, -retry and -hashkey set the caller's retries and hash key.
// Each result: "code=<code> err=<error or <nil>> peer=<answer's PeerAddr, or the address found>
// params=<k=v,… sorted>". Exit status 0 once every command ran, 1 when the client cannot be
// built (the error on standard error), 2 for bad usage.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "brask/client/caller.h"
#include "brask/client/client.h"

namespace {

using brask::client::CallResult;

struct Command {
  std::string word;
  std::vector<std::string> args;  // positional
  std::map<std::string, std::string> params;
  int n = 1;
  int64_t retry = 0;
  std::string hashkey;
};

int Positional(const std::string& word) {
  if (word == "call") return 2;
  if (word == "addr") return 3;
  if (word == "session") return 4;
  if (word == "hashaddr") return 2;
  return -1;
}

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr,
               "client_probe: %s\nusage: client_probe [-c file -name n -m mode -p -g -s -u "
               "-timeout ms -lb name -cat category -ext k=v,…] <command> [-n N] "
               "[-retry R] [-hashkey K] …\n",
               why.c_str());
  std::exit(2);
}

long Number(const std::string& flag, const std::string& v) {
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0') Usage(flag + " needs a number, not \"" + v + "\"");
  return n;
}

std::string Line(const CallResult& r) {
  std::string params;
  if (r.res.GetRes()) {
    std::map<std::string, std::string> sorted(r.res.GetRes()->Param.begin(),
                                              r.res.GetRes()->Param.end());
    for (const auto& [k, v] : sorted) params += (params.empty() ? "" : ",") + k + "=" + v;
  }
  return "code=" + std::to_string(r.code) + " err=" + r.err.ToString() +
         " peer=" + r.res.GetPeerIp().first + " params=" + params;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  std::string cfg, name, prj, group, svc, url, lbname, cat;
  std::map<std::string, std::string> ext;
  int mode = 0;
  long timeout_ms = 3000;
  bool protect = false;
  int parallel = 1;
  std::size_t i = 0;
  for (; i < a.size() && Positional(a[i]) < 0; i += 2) {
    if (a[i] == "-protect") {
      protect = true;
      --i;  // no value
      continue;
    }
    if (i + 1 >= a.size()) Usage("flag " + a[i] + " needs a value");
    const std::string& f = a[i];
    const std::string& v = a[i + 1];
    if (f == "-c")
      cfg = v;
    else if (f == "-name")
      name = v;
    else if (f == "-m")
      mode = static_cast<int>(Number(f, v));
    else if (f == "-p")
      prj = v;
    else if (f == "-g")
      group = v;
    else if (f == "-s")
      svc = v;
    else if (f == "-u")
      url = v;
    else if (f == "-timeout")
      timeout_ms = Number(f, v);
    else if (f == "-lb")
      lbname = v;
    else if (f == "-parallel")
      parallel = static_cast<int>(Number(f, v));
    else if (f == "-cat")
      cat = v;
    else if (f == "-ext") {
      std::size_t from = 0;
      while (from <= v.size()) {
        std::size_t comma = v.find(',', from);
        std::string kv =
            v.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        std::size_t eq = kv.find('=');
        if (eq == std::string::npos || eq == 0) Usage("-ext wants k=v,…, not \"" + v + "\"");
        ext[kv.substr(0, eq)] = kv.substr(eq + 1);
        if (comma == std::string::npos) break;
        from = comma + 1;
      }
    } else
      Usage("unknown flag " + f);
  }
  std::vector<Command> cmds;
  while (i < a.size()) {
    Command c;
    c.word = a[i++];
    const int npos = Positional(c.word);
    if (npos < 0) Usage("unknown command " + c.word);
    for (int k = 0; k < npos; ++k, ++i) {
      if (i >= a.size()) Usage(c.word + " needs " + std::to_string(npos) + " arguments");
      c.args.push_back(a[i]);
    }
    while (i < a.size() && Positional(a[i]) < 0) {
      const std::string& t = a[i];
      if (t == "-n" || t == "-retry" || t == "-hashkey") {
        if (i + 1 >= a.size()) Usage(t + " needs a value");
        if (t == "-n")
          c.n = static_cast<int>(Number(t, a[i + 1]));
        else if (t == "-retry")
          c.retry = Number(t, a[i + 1]);
        else
          c.hashkey = a[i + 1];
        i += 2;
      } else if (auto eq = t.find('='); eq != std::string::npos && eq > 0) {
        c.params[t.substr(0, eq)] = t.substr(eq + 1);
        ++i;
      } else {
        Usage("unexpected \"" + t + "\" after " + c.word);
      }
    }
    cmds.push_back(std::move(c));
  }
  if (cmds.empty()) Usage("no command");

  namespace u = brask::utils;
  auto client =
      brask::client::NewClient(name, mode,
                               {u::WithCfgName(cfg), u::WithCfgPrj(prj), u::WithCfgGroup(group),
                                u::WithCfgService(svc), u::WithCfgURL(url)});
  if (!client.ok()) {
    std::fprintf(stderr, "%s\n", client.status().text().c_str());
    return 1;
  }
  const auto tm = std::chrono::milliseconds(timeout_ms);
  if (parallel < 1) parallel = 1;
  std::mutex out_mu;
  auto print = [&](const std::string& line) {
    std::lock_guard lk(out_mu);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  for (const auto& c : cmds) {
    auto caller = brask::client::NewCaller(*client);
    caller->WithRetry(c.retry);
    if (!lbname.empty()) caller->WithLBParams(lbname, cat, ext);
    if (!c.hashkey.empty()) caller->WithHashKey(c.hashkey);
    if (protect && c.word == "call") {
      namespace bc = brask::client;
      (void)(*client)->ConfigureHystrix(
          c.args[0], c.args[1],
          {bc::WithErrorFallback([](const bc::CallContext&, const base::Status& err,
                                    const std::string&, const std::string&, brask::utils::Req&) {
            auto res = brask::utils::NewRes();
            res.SetParam("fallback", "fallback:" + err.text());
            return bc::CallResult{res, 7777, base::Status()};
          })});
    }
    auto one = [&]() -> std::string {
      auto req = brask::client::NewReq();
      for (const auto& [pk, pv] : c.params) req.SetParam(pk, pv);
      CallResult r;
      if (c.word == "call") {
        r = protect ? caller->CallWrapper(c.args[0], c.args[1], req, tm)
                    : caller->Call(c.args[0], c.args[1], req, tm);
      } else if (c.word == "addr") {
        r = caller->CallWithAddr(c.args[0], c.args[1], c.args[2], req, tm);
      } else if (c.word == "session") {
        req.SetHandle(c.args[3]);
        r = caller->SessionCall(static_cast<int>(Number("state", c.args[0])), c.args[1], c.args[2],
                                &req, tm);
      } else {  // hashaddr
        auto addr = caller->GetHashAddr(c.args[0], c.args[1]);
        return "code=0 err=" + addr.status().ToString() + " peer=" + (addr.ok() ? *addr : "") +
               " params=";
      }
      return Line(r);
    };
    for (int k = 0; k < c.n; ++k) {
      if (parallel == 1) {
        print(one());
        continue;
      }
      std::vector<std::thread> tasks;
      for (int t = 0; t < parallel; ++t) tasks.emplace_back([&] { print(one()); });
      for (auto& t : tasks) t.join();
    }
  }
  brask::client::DestroyClient(**client);
  return 0;
}
