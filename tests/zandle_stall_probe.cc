// zandle_stall_probe: what a Flume agent that accepts and never reads does to event delivery.
//
//   zandle_stall_probe silent PORT
//     listens on 127.0.0.1:PORT, accepts every connection and never reads; until SIGTERM.
//   zandle_stall_probe produce PORT SPILLDIR SECONDS RATE [SENDERS]
//     starts delivery (SENDERS senders, 2 by default) to 127.0.0.1:PORT with its spill file in
//     SPILLDIR and flushes RATE events a second for SECONDS seconds (sids numbered from 0),
//     printing "t_s N flushed F rss_kb R" every 10 s; then, or at SIGTERM, stops delivery and
//     prints "flushed F", "stop_ms T". SIGKILL it to see what a crash leaves.
//   zandle_stall_probe count SPILLDIR
//     decodes the spill file: "records N distinct D".
//   zandle_stall_probe deliver SPILLDIR
//     a live stand-in agent takes a free port and delivery (no sender) sends the spill file
//     back: "received N distinct D duplicates X" once the file is empty (or 120 s).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "korrin/zandle/avro.h"
#include "korrin/zandle/delivery.h"
#include "korrin/zandle/event.h"
#include "korrin/zandle/settings.h"
#include "korrin/zandle/spill.h"
#include "korrin/zandle/state.h"
#include "test/support/peak_rss.h"
#include "tests/peers/flume_agent/flume_agent.h"

namespace {

using namespace korrin::zandle;
using Clock = std::chrono::steady_clock;

std::atomic<bool> g_stop{false};
void OnTerm(int) { g_stop = true; }

// A sid with a recent time at positions 14 to 24 and the number n after it.
std::string Sid(long n) {
  char time_hex[16];
  std::snprintf(time_hex, sizeof time_hex, "%011llx",
                static_cast<unsigned long long>(CurrentTimeMillis()));
  char num[16];
  std::snprintf(num, sizeof num, "%07ld", n);
  return std::string("stallprobe0000") + time_hex + num;
}

int Silent(int port) {
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int small = 4096;
  ::setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 128) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("listening %d\n", port);
  std::fflush(stdout);
  std::vector<int> held;
  while (!g_stop) {
    const int c = ::accept(lfd, nullptr, nullptr);
    if (c >= 0) held.push_back(c);  // never read
  }
  return 0;
}

void Configure(const std::string& spill_dir) {
  Settings s;
  s.SpillDir = spill_dir;
  s.LingerSec = 5;
  SetSettings(s);
}

int Produce(const std::string& port, const std::string& spill_dir, long seconds, long rate,
            int senders) {
  Configure(spill_dir);
  auto* d = new Delivery({"127.0.0.1", port, senders});
  InstallQueues(d->queues());
  std::printf("rss_start_kb %ld\n", test::RssKb());
  std::fflush(stdout);
  const auto t0 = Clock::now();
  long flushed = 0;
  for (long i = 0; !g_stop && i < seconds * rate; ++i) {
    std::this_thread::sleep_until(t0 + std::chrono::microseconds(i * 1000000 / rate));
    auto ev = newEvent(1, Sid(i));
    ev->WithName("stall probe event").Tag({"n", std::to_string(i)});
    if (ev->Flush().ok()) ++flushed;
    if ((i + 1) % (10 * rate) == 0) {
      std::printf("t_s %ld flushed %ld rss_kb %ld\n", (i + 1) / rate, flushed, test::RssKb());
      std::fflush(stdout);
    }
  }
  const auto s0 = Clock::now();
  d->Stop();
  std::printf("flushed %ld\nstop_ms %lld\nrss_end_kb %ld\n", flushed,
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - s0).count()),
              test::RssKb());
  std::fflush(stdout);
  std::_Exit(0);  // the delivery's tasks are stopped; nothing else to wait for
}

int Count(const std::string& spill_dir) {
  auto file = SpillFile::Open(spill_dir + "/event_spill");
  if (!file.ok()) {
    std::printf("error %s\n", file.status().text().c_str());
    return 1;
  }
  long records = 0;
  std::set<std::string> sids;
  // Read the records from the end without cutting them: copy the file and cut the copy.
  const std::string copy = spill_dir + "/event_spill.count";
  {
    std::ifstream in(spill_dir + "/event_spill", std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    out << in.rdbuf();
  }
  auto f = SpillFile::Open(copy);
  for (;;) {
    auto last = (*f)->Last();
    if (!last.ok() || !last->has_value()) break;
    auto ev = Deserialize(**last);
    if (ev) sids.insert(ev->Sid);
    ++records;
    if (!(*f)->CutLast((*last)->size()).ok()) break;
  }
  ::unlink(copy.c_str());
  // The sids end in the event's number: the highest tells how many were flushed before it.
  long highest = -1;
  for (const auto& sid : sids)
    if (sid.size() >= 7) highest = std::max(highest, std::atol(sid.c_str() + sid.size() - 7));
  std::printf("records %ld distinct %zu highest %ld missing_below_highest %ld\n", records,
              sids.size(), highest, highest + 1 - static_cast<long>(sids.size()));
  return 0;
}

int Deliver(const std::string& spill_dir) {
  flume_agent::FlumeAgent agent;
  if (!agent.Start().ok()) return 1;
  Configure(spill_dir);
  Settings s = *GetSettings();
  s.LingerSec = 1;
  SetSettings(s);
  auto* d = new Delivery({"127.0.0.1", agent.port_text(), 0});
  const auto until = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < until) {
    std::ifstream in(spill_dir + "/event_spill", std::ios::binary | std::ios::ate);
    if (in && in.tellg() == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  d->Stop();
  std::multiset<std::string> got;
  for (const auto& e : agent.Events()) {
    auto it = e.headers.find("r.k");
    if (it != e.headers.end()) got.insert(it->second);
  }
  const std::set<std::string> distinct(got.begin(), got.end());
  std::printf("received %zu distinct %zu duplicates %zu\n", got.size(), distinct.size(),
              got.size() - distinct.size());
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  struct sigaction sa {};
  sa.sa_handler = OnTerm;  // without SA_RESTART: a waiting accept returns at the signal
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "silent" && argc == 3) return Silent(std::atoi(argv[2]));
  if (mode == "produce" && argc >= 6)
    return Produce(argv[2], argv[3], std::atol(argv[4]), std::atol(argv[5]),
                   argc > 6 ? std::atoi(argv[6]) : 2);
  if (mode == "count" && argc == 3) return Count(argv[2]);
  if (mode == "deliver" && argc == 3) return Deliver(argv[2]);
  std::fprintf(stderr,
               "usage: %s silent PORT | produce PORT SPILLDIR SECONDS RATE [SENDERS] | count "
               "SPILLDIR | deliver SPILLDIR\n",
               argv[0]);
  return 2;
}
