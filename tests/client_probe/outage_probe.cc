// client_outage_probe: figures of the framework client around a provider's outage, for the
// docs and the closing notes (not a test; it takes about two minutes).
//
//   client_outage_probe [outage-seconds (20)]
//
// For each case three in-process providers serve one service; after warm calls the chosen one
// (the key's member, or the third) stops serving, serial calls with a 1 s time-out run through
// the outage, the provider comes back on its port, and calls go on until it answers one. Each
// case prints its failed calls, the calls each provider answered during the outage and how long
// after its return the provider answered again. The last case reports through the load
// reporter to a healthy balancer instance beside 30 that refuse connections (dial time-out 1 s,
// 4 consumers, one report a second) and prints the reports the healthy one got per 10 s.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brask/client/caller.h"
#include "brask/client/client.h"
#include "brask/server/lbreport/pendral_adapter.h"
#include "pelkin/common/common.h"
#include "tests/peers/brask_peer/brask_peer.h"

namespace {

using namespace std::chrono_literals;
using brask::client::CallResult;
using SteadyClock = std::chrono::steady_clock;

// The probe's scratch folder (under TMPDIR), removed as the probe ends.
std::string Dir() {
  static const struct Scratch {
    std::string path;
    Scratch() {
      const char* root = std::getenv("TMPDIR");
      std::string tmpl = std::string(root && *root ? root : "/tmp") + "/outage_probe_XXXXXX";
      path = mkdtemp(tmpl.data()) ? tmpl : std::string(".");
    }
    ~Scratch() {
      std::error_code ec;
      if (path != ".") std::filesystem::remove_all(path, ec);
    }
  } scratch;
  return scratch.path;
}

std::string Config(const std::string& dir, const std::string& section) {
  const std::string path = dir + "/cli.toml";
  std::ofstream(path) << "[log]\nlevel = \"warn\"\nasync = 0\nfile = \"" << dir
                      << "/cli.log\"\n[trace]\nable = 0\n[cli]\nhost = \"127.0.0.2\"\n"
                      << section << "[lbv2]\nhost = \"127.0.0.1\"\n";
  return path;
}

std::string Peer(const CallResult& r) { return r.res.GetPeerIp().first; }

struct Case {
  const char* name;
  int mode;
  int retry;
  bool keyed;
};

void Outage(const Case& k, std::chrono::seconds outage) {
  std::vector<std::unique_ptr<peers::BraskPeer>> p;
  for (int i = 0; i < 3; ++i) p.push_back(std::make_unique<peers::BraskPeer>());
  const std::string svc = std::string("osvc") + std::to_string(k.mode) + std::to_string(k.retry);
  const std::string dir = Dir();
  auto c = brask::client::NewClient(
      "cli", 0,
      {brask::utils::WithCfgName(Config(
          dir, "lb-mode = " + std::to_string(k.mode) + "\nconn-retry = 1\ntaddrs = \"" + svc + "@" +
                   p[0]->addr() + ";" + p[1]->addr() + ";" + p[2]->addr() + "\"\n"))});
  if (!c.ok()) {
    std::printf("%s: no client: %s\n", k.name, c.status().text().c_str());
    return;
  }
  auto caller = brask::client::NewCaller(*c);
  caller->WithRetry(k.retry);
  auto call = [&] {
    auto req = brask::client::NewReq();
    return caller->Call(svc, "hello", req, 1s);
  };
  std::size_t victim = 2;
  if (k.keyed) {  // a key whose member is the third provider
    for (int i = 1; i < 100; ++i) {
      caller->WithHashKey("k" + std::to_string(i));
      if (Peer(call()) == p[2]->addr()) break;
    }
  }
  for (int i = 0; i < 10; ++i) (void)call();
  const std::string addr = p[victim]->addr();
  const int port = p[victim]->port();
  p[victim]->Stop();
  p[victim].reset();
  int failed = 0, calls = 0;
  std::map<std::string, int> per;
  const auto end = SteadyClock::now() + outage;
  while (SteadyClock::now() < end) {
    CallResult r = call();
    ++calls;
    if (r.err.ok() && r.code == 0) {
      ++per[Peer(r)];
    } else {
      ++failed;
    }
  }
  p[victim] = std::make_unique<peers::BraskPeer>("127.0.0.1", port);
  const auto back = SteadyClock::now();
  int after = 0;
  while (SteadyClock::now() - back < 60s) {
    ++after;
    if (Peer(call()) == addr) break;
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - back).count();
  std::printf("%s: %d of %d calls failed in a %llds outage; answered:", k.name, failed, calls,
              static_cast<long long>(outage.count()));
  for (const auto& [a, n] : per) std::printf(" %s=%d", a.c_str(), n);
  std::printf("; back after %lld ms (%d calls); key %s\n", static_cast<long long>(ms), after,
              caller->GetHashKey().c_str());
  brask::client::DestroyClient(**c);
}

void Reports() {
  using namespace brask::server;
  const std::string dir = Dir();
  peers::BraskPeer healthy;
  BootConfig bc;
  bc.CfgMode = 0;
  bc.CfgData.CfgName = Config(dir, "");
  bc.CfgData.Project = "p";
  bc.CfgData.Group = "g";
  bc.CfgData.Service = "svc";
  bc.CfgData.CompanionUrl = "http://127.0.0.1:1";
  PendralSeams seams;
  std::shared_ptr<detector> d = std::make_shared<detector>();
  seams.new_detector =
      [&](const std::string&, const std::string&, const std::string&, const std::string&,
          std::shared_ptr<brask::utils::Logger>) -> base::Result<std::shared_ptr<detector>> {
    return d;
  };
  pendralAdapter a(seams);
  a.SetAble(true);
  if (!a.Init({WithPendralAdapterMode(0), WithPendralAdapterLbName("lb"),
               WithPendralAdapterAddr("10.0.0.1:5090"), WithPendralAdapterSvcAndSubSvc("a", "b"),
               WithPendralAdapterBackEnd(4), WithPendralAdapterBootConfig(bc),
               WithPendralAdapterTask(10)})
           .ok()) {
    std::printf("reports: no adapter\n");
    return;
  }
  pelkin::common::InstanceList list;
  auto add = [&](const std::string& addr) {
    auto i = std::make_shared<pelkin::common::ServiceInstance>();
    i->Addr = addr;
    list.push_back(i);
  };
  for (int port = 1; port <= 30; ++port) add("127.0.0.1:" + std::to_string(port));
  add(healthy.addr());
  d->OnServiceInstanceChanged("lb", "1.0.0", {{pelkin::common::INSTANCEADDED, list}});
  std::printf("reports to the healthy instance per 10 s (asked 10):");
  std::size_t before = 0;
  const auto start = SteadyClock::now();
  for (int window = 0; window < 3; ++window) {
    for (int i = 0; i < 10; ++i) {
      (void)a.report([] { return AuthInfo{1, 1, 1}; });
      std::this_thread::sleep_until(start + std::chrono::seconds(window * 10 + i + 1));
    }
    const std::size_t now = healthy.CallCount();
    std::printf(" %zu", now - before);
    before = now;
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds outage(argc > 1 ? std::atoi(argv[1]) : 20);
  for (const Case& k :
       {Case{"round robin, retry 0", 0, 0, false}, Case{"consistent hash, retry 0", 3, 0, true},
        Case{"consistent hash, retry 1", 3, 1, true}, Case{"hash, retry 1", 1, 1, true}})
    Outage(k, outage);
  Reports();
  return 0;
}
