// call_rate_probe: one-shot "AIIn" calls (sample engine) at a steady rate against a running
// vemor, printing its resident memory every 10 s, for the telemetry figures of a service whose
// Flume agent misbehaves (docs/korrin.md). Each call's handle and "sid" header is a sid that the
// event library takes, so that a service with events on records one event per call.
//
//   call_rate_probe HOST:PORT RATE SECONDS PID
//     prints "t_s T calls C ok K rss_kb R" every 10 s, then "calls C ok K rss_start_kb S
//     rss_max_kb M growth_kb G".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "brask/utils/rpc.h"
#include "test/support/peak_rss.h"
#include "vemor/protocol/v2.h"

namespace {

using test::RssKb;

std::string Once(const std::string& sid) {
  vemor::protocol::LoaderInput in;
  in.serviceId = "probe";
  in.headers["sid"] = sid;
  in.state = vemor::protocol::LoaderInput::ONCE;
  in.params["ctrl"] = "hello";
  vemor::protocol::Payload p;
  p.meta.emplace();
  p.meta->name = "text";
  p.meta->dataType = vemor::protocol::MetaDesc::TEXT;
  p.meta->attribute["status"] = "3";
  p.meta->attribute["encoding"] = "utf8";
  p.data = "frame";
  in.pl.push_back(p);
  vemor::protocol::MetaDesc want;
  want.name = "result";
  want.dataType = vemor::protocol::MetaDesc::TEXT;
  want.attribute["encoding"] = "utf8";
  in.expect.push_back(want);
  return in.Encode();
}

// A sid that the event library takes: 14 characters, the time in ms as 11 hex digits, 7 more.
std::string Sid(long i) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  char sid[40];
  std::snprintf(sid, sizeof sid, "probe%09ld%011llxabcdefg", i % 1000000000L,
                static_cast<unsigned long long>(ms));
  return sid;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s HOST:PORT RATE SECONDS PID\n", argv[0]);
    return 2;
  }
  const std::string addr = argv[1], pid = argv[4];
  const double rate = std::atof(argv[2]), seconds = std::atof(argv[3]);
  if (rate <= 0 || seconds <= 0) return 2;
  auto ch = grpc::CreateChannel(addr, grpc::InsecureChannelCredentials());
  auto stub = brask::utils::NewBraskCallClient(ch);
  const long rss0 = RssKb(pid);
  long rss_max = rss0, calls = 0, ok = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < static_cast<long>(rate * seconds); ++i) {
    std::this_thread::sleep_until(t0 +
                                  std::chrono::microseconds(static_cast<long>(i * 1e6 / rate)));
    brask::utils::ReqData req;
    req.Op = "AIIn";
    req.S.emplace();
    const std::string sid = Sid(i);
    req.S->H = sid;
    req.Param["SeqNo"] = "1";
    req.Param["version"] = "v2";
    auto d = std::make_shared<brask::utils::DataMeta>();
    d->Data = Once(sid);
    req.Data.push_back(d);
    brask::utils::ResData res;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    ++calls;
    if (stub->Call(&ctx, req, &res).ok() && res.Code == 0) ++ok;
    if (calls % static_cast<long>(10 * rate) == 0) {
      const long rss = RssKb(pid);
      rss_max = std::max(rss_max, rss);
      std::printf("t_s %ld calls %ld ok %ld rss_kb %ld\n", calls / static_cast<long>(rate), calls,
                  ok, rss);
      std::fflush(stdout);
    }
  }
  std::printf("calls %ld ok %ld rss_start_kb %ld rss_max_kb %ld growth_kb %ld\n", calls, ok, rss0,
              rss_max, rss_max - rss0);
  return 0;
}
