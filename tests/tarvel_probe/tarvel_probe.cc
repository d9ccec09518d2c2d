// tarvel_probe: the configuration-centre SDK on the command line, for the end-to-end tests.
//   tarvel_probe -zk H -http H [-o options] -s svc -t tag [-l host] [register] [nodes] [cfg]
//                [watch]
// Prints one line per step: "init <code>", "alloc ok" or "alloc null", "register <code>",
// "nodes <code> <names>", "cfg <code>" and "file <name> <length> <md5 of the content>" per
// file; with watch, "nodes-changed <svc> <tag> <names>" and "cfg-changed <n>" with its n "file"
// lines per change until SIGTERM; last "fini <code>" after unregistering, freeing and
// TarvelFini. Every step runs even after an earlier one failed. Exit status 0, 2 for bad
// arguments.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "tarvel/tarvel.h"
#include "tarvel/tarvel_util.h"

namespace {

std::mutex g_out;

void Print(const std::string& line) {
  std::lock_guard lk(g_out);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string Join(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

int OnNodes(const std::string& name, const std::string& tag, const std::vector<std::string>& nodes,
            void*) {
  Print("nodes-changed " + name + " " + tag + " " + Join(nodes));
  return 0;
}

std::string FileLine(const std::pair<std::string, std::string>& f) {
  std::string md5;
  tarvel::TarvelMd5Hex(f.second, md5);
  return "file " + f.first + " " + std::to_string(f.second.size()) + " " + md5;
}

int OnCfg(const std::vector<std::pair<std::string, std::string>>& cfgs, void*) {
  std::string text = "cfg-changed " + std::to_string(cfgs.size());
  for (const auto& f : cfgs) text += "\n" + FileLine(f);
  Print(text);
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: tarvel_probe -zk H -http H [-o options] -s svc -t tag [-l host] "
               "[register] [nodes] [cfg] [watch]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string zk, http, options, svc, tag, local;
  bool have_zk = false, have_http = false, have_options = false;
  bool do_register = false, do_nodes = false, do_cfg = false, do_watch = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (a == "-zk") {
      if (!value(zk)) return Usage();
      have_zk = true;
    } else if (a == "-http") {
      if (!value(http)) return Usage();
      have_http = true;
    } else if (a == "-o") {
      if (!value(options)) return Usage();
      have_options = true;
    } else if (a == "-s") {
      if (!value(svc)) return Usage();
    } else if (a == "-t") {
      if (!value(tag)) return Usage();
    } else if (a == "-l") {
      if (!value(local)) return Usage();
    } else if (a == "register") {
      do_register = true;
    } else if (a == "nodes") {
      do_nodes = true;
    } else if (a == "cfg") {
      do_cfg = true;
    } else if (a == "watch") {
      do_watch = true;
    } else {
      return Usage();
    }
  }
  if (!have_zk || !have_http || svc.empty()) return Usage();

  // SIGTERM ends the watch: blocked here, waited for below.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  Print("init " + std::to_string(TarvelInit(zk, http, have_options ? options.c_str() : nullptr)));
  TarvelHandle h = TarvelAlloc(svc, local, tag);
  Print(h != nullptr ? "alloc ok" : "alloc null");
  if (do_watch) {
    TarvelNodesHandler(h, &OnNodes, nullptr);
    TarvelCfgHandler(h, &OnCfg, nullptr);
  }
  if (do_register) Print("register " + std::to_string(TarvelRegister(h)));
  if (do_cfg) {
    std::vector<std::pair<std::string, std::string>> cfgs;
    std::string text = "cfg " + std::to_string(TarvelGetCfg(h, cfgs));
    for (const auto& f : cfgs) text += "\n" + FileLine(f);
    Print(text);
  }
  if (do_nodes || (do_watch && !do_cfg)) {
    std::vector<std::string> nodes;
    const int rc = TarvelGetSrvNodes(h, svc, tag, nodes);
    Print("nodes " + std::to_string(rc) + " " + Join(nodes));
  }
  if (do_watch) {
    int sig = 0;
    sigwait(&set, &sig);
  }
  TarveldisRegister(h);
  TarveldeAlloc(h);
  Print("fini " + std::to_string(TarvelFini()));
  return 0;
}
