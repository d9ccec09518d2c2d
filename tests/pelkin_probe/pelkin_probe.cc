// pelkin_probe: a discovery client on the command line, for end-to-end tests.
//
//   pelkin_probe -u <companion url> -p <project> -g <group> -s <own service>
//                [-cache <dir>] [-cacheservice]
//                service <name>:<version>...   subscribes the service versions
//              | query <project> <group>       query-watches a project and group
//
// Prints "result <service> <version> [<addresses>]" for every entry of the answer, then one line
// per handler call ("<operation> <service> <version> <EVENT>:[<addresses>]..."), addresses
// separated by blanks, each line flushed, until SIGTERM or SIGINT. Exit status: 0 after a
// signal, 1 when the manager or the operation fails, 2 for bad arguments.
#include <signal.h>

#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pelkin/errors/errors.h"
#include "pelkin/pelkin.h"
#include "test/support/service_lines.h"

namespace {

std::mutex out_mu;

void Line(const std::string& text) {
  std::lock_guard lk(out_mu);
  std::cout << text << std::endl;
}

class Printer final : public pelkin::common::ServiceChangedHandler {
 public:
  bool OnServiceConfigChanged(const std::string& s, const std::string& v,
                              const pelkin::common::ServiceConfig& c) override {
    Line(pelkin::testing::ConfigLine(s, v, c));
    return true;
  }
  bool OnServiceInstanceChanged(
      const std::string& s, const std::string& v,
      const std::vector<pelkin::common::ServiceInstanceChangedEvent>& e) override {
    Line(pelkin::testing::InstanceLine(s, v, e));
    return true;
  }
  bool OnServiceInstanceConfigChanged(const std::string& s, const std::string& v,
                                      const std::string& a,
                                      const pelkin::common::ServiceInstanceConfig& c) override {
    Line(pelkin::testing::InstanceConfigLine(s, v, a, c));
    return true;
  }
};

int Usage(const std::string& why) {
  std::cerr << "pelkin_probe: " << why << "\n"
            << "usage: pelkin_probe -u <url> -p <project> -g <group> -s <own service> "
               "[-cache <dir>] [-cacheservice] service <name>:<version>... | query <project> "
               "<group>\n";
  return 2;
}

std::string Joined(const std::vector<std::string>& addrs) {
  std::string out = "[";
  for (std::size_t i = 0; i < addrs.size(); ++i) out += (i ? " " : "") + addrs[i];
  return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread starts, so that only sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  pelkin::common::BootConfig bc;
  bc.MeteData = std::make_shared<pelkin::common::ServiceMeteData>();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-cacheservice") {
      bc.CacheService = true;
      continue;
    }
    if (a != "-u" && a != "-p" && a != "-g" && a != "-s" && a != "-cache") break;
    if (i + 1 >= args.size()) return Usage(a + " needs a value");
    const std::string& v = args[++i];
    if (a == "-u")
      bc.CompanionUrl = v;
    else if (a == "-p")
      bc.MeteData->Project = v;
    else if (a == "-g")
      bc.MeteData->Group = v;
    else if (a == "-s")
      bc.MeteData->Service = v;
    else
      bc.CachePath = v;
  }
  if (i >= args.size()) return Usage("no operation");
  const std::string op = args[i++];
  std::vector<pelkin::common::ServiceSubscribeItem> items;
  std::string qproject, qgroup;
  if (op == "service") {
    for (; i < args.size(); ++i) {
      const auto colon = args[i].rfind(':');
      if (colon == std::string::npos) return Usage("not <name>:<version>: " + args[i]);
      items.push_back({args[i].substr(0, colon), args[i].substr(colon + 1)});
    }
    if (items.empty()) return Usage("service needs <name>:<version>");
  } else if (op == "query") {
    if (args.size() - i != 2) return Usage("query needs <project> <group>");
    qproject = args[i];
    qgroup = args[i + 1];
  } else {
    return Usage("unknown operation " + op);
  }

  auto m = pelkin::NewPelkinWithLogger(bc, nullptr);
  if (!m.ok()) {
    std::cerr << "pelkin_probe: " << m.status().text() << "\n";
    return 1;
  }
  pelkin::ServicePelkin& s = (*m)->servicePelkin();
  auto printer = std::make_shared<Printer>();
  if (op == "service") {
    auto r = s.UseAndSubscribeService(items, printer);
    if (!r.ok()) {
      std::cerr << "pelkin_probe: " << r.status().text() << "\n";
      return 1;
    }
    for (const auto& [key, svc] : *r) {
      std::vector<std::string> addrs;
      for (const auto& p : svc.ProviderList.value_or(pelkin::common::InstanceList{}))
        addrs.push_back(p->Addr);
      Line("result " + svc.ServiceName + " " + svc.ApiVersion + " " + Joined(addrs));
    }
  } else {
    auto r = s.QueryServiceWatch(qproject, qgroup, printer);
    if (!r.ok()) {
      std::cerr << "pelkin_probe: " << r.status().text() << "\n";
      return 1;
    }
    for (const auto& [svc, infos] : *r)
      for (const auto& info : infos)
        Line("result " + svc + " " + info.ApiVersion + " " + Joined(info.ProviderList));
  }

  int sig = 0;
  sigwait(&stop, &sig);
  pelkin::DestroyPelkin(**m);
  return 0;
}
