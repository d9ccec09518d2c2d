// flume_agent: the stand-in Flume agent as a program, for end-to-end tests.
//   flume_agent [--port N] [--script R,R,...] [--default R]
// R is OK, FAILED, ERROR, UNKNOWN, STALL, CLOSE or GARBAGE (see flume_agent.h). Prints the
// listening port on the first line, then one JSON line per received event:
//   {"call":"appendBatch","reply":"OK","headers":{...},"body":"<base64>"}
// Runs until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/peers/flume_agent/flume_agent.h"

namespace {

bool ParseList(const std::string& text, std::vector<flume_agent::Reply>* out) {
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    flume_agent::Reply r;
    if (!flume_agent::ParseReply(item, &r)) return false;
    out->push_back(r);
  }
  return true;
}

int Usage() {
  std::cerr << "usage: flume_agent [--port N] [--script R,R,...] [--default R]\n"
               "  R: OK FAILED ERROR UNKNOWN STALL CLOSE GARBAGE\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::vector<flume_agent::Reply> script;
  flume_agent::Reply fallback = flume_agent::Reply::kOk;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string v = argv[++i];
    if (a == "--port") {
      char* end = nullptr;
      long p = std::strtol(v.c_str(), &end, 10);
      if (*end != '\0' || p < 0 || p > 65535) return Usage();
      port = static_cast<int>(p);
    } else if (a == "--script") {
      if (!ParseList(v, &script)) return Usage();
    } else if (a == "--default") {
      if (!flume_agent::ParseReply(v, &fallback)) return Usage();
    } else {
      return Usage();
    }
  }

  // Every thread inherits the blocked signals; the main thread waits for them.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  std::mutex out_mu;
  flume_agent::FlumeAgent agent;
  agent.Script(script);
  agent.SetDefault(fallback);
  agent.OnCall([&](const flume_agent::Call& call) {
    std::lock_guard lk(out_mu);
    for (const auto& e : call.events) {
      nlohmann::ordered_json line;
      line["call"] = call.method;
      line["reply"] = flume_agent::ReplyName(call.reply);
      line["headers"] = e.headers;
      line["body"] = flume_agent::Base64(e.body);
      std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    }
    std::cout.flush();
  });
  if (base::Status s = agent.Start(port); !s.ok()) {
    std::cerr << "flume_agent: " << s.text() << "\n";
    return 1;
  }
  {
    std::lock_guard lk(out_mu);
    std::cout << agent.port() << std::endl;
  }
  int sig = 0;
  sigwait(&sigs, &sig);
  agent.Stop();
  return 0;
}
