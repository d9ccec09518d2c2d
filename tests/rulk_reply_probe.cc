// rulk_reply_probe: librulk.so's gets against the in-process stand-in gateway, with figures.
//  (a) recv_timeout 1000 ms, one cell of 50 MB and one of 64 MiB that arrive at full speed:
//      each call's duration, its status and whether the value came whole (5 runs each);
//  (b) a get of one column answered with a row of 10^6 other columns: the status, the bytes
//      returned and how much the process's peak resident memory grew during the call.
// Prints one line per run. Run by hand: build/release/tests/rulk_reply_probe
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "rulk/src/rulk.h"
#include "test/support/peak_rss.h"
#include "test/support/temp_dir.h"
#include "tests/peers/hbase_gateway/hbase_gateway.h"

namespace {

struct Outcome {
  int status = 0;
  int len = 0;
  bool whole = false;  // the bytes returned are the expected value
  long ms = 0;
};

Outcome Get(const HbaseKeys& keys, const std::string& expected) {
  void* buf = nullptr;
  Outcome o;
  const auto start = std::chrono::steady_clock::now();
  o.status = rulk_get(&keys, &buf, &o.len, nullptr);
  o.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
             .count();
  o.whole = buf != nullptr && o.len == static_cast<int>(expected.size()) &&
            std::memcmp(buf, expected.data(), expected.size()) == 0;
  rulk_get_free_buffer(&buf);
  return o;
}

}  // namespace

int main() {
  ::test::TempDir dir("rulk_reply_probe");
  if (dir.path().empty() || ::chdir(dir.path().c_str()) != 0) return 1;
  peers::HbaseGateway gateway;
  std::ofstream("rulk.cfg") << "[rulk]\nservice_name = hbase\nservice_tag = t\n"
                               "service_http = 127.0.0.1:1\nasync_workers = 2\n"
                               "[rpc]\nrecv_timeout = 1000\n";
  std::ofstream("service.conf") << "[hbase]\nt = " << gateway.address() << "\n";
  if (const int rc = rulk_initialize("rulk.cfg"); rc != 0) {
    std::printf("rulk_initialize: %d\n", rc);
    return 1;
  }

  for (const std::size_t size : {std::size_t{50000000}, std::size_t{64} << 20}) {
    const std::string value(size, 'z');
    const std::string row = "large" + std::to_string(size);
    gateway.SetCell("tbl", row, "fam:qual", value, 1);
    const HbaseKeys keys{"tbl", row.c_str(), "fam", "qual"};
    for (int run = 1; run <= 5; ++run) {
      const Outcome o = Get(keys, value);
      std::printf(
          "(a) recv_timeout 1000 ms, a %zu-byte cell, run %d: %ld ms, status %d, "
          "%d bytes%s\n",
          size, run, o.ms, o.status, o.len, o.whole ? ", the value whole" : "");
    }
  }

  constexpr int32_t kColumns = 1000000;
  gateway.SetMode(peers::HbaseGateway::Mode::kOtherColumns);
  gateway.SetOtherColumns(kColumns);
  const HbaseKeys asked{"tbl", "r", "fam", "qual"};
  ::test::ResetPeakRss();
  const long before = ::test::PeakRssKb();
  const Outcome o = Get(asked, "");
  const long grew = ::test::PeakRssKb() - before;
  std::printf(
      "(b) a get of fam:qual answered with a row of %d other columns: %ld ms, status %d, "
      "%d bytes, peak RSS grew by %ld kB\n",
      kColumns, o.ms, o.status, o.len, grew);

  rulk_uninitialize();
  return 0;
}
