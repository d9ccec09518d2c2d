// Drives the HTTP answer reader (fed in pieces the input chooses) and the six JSON readers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tarvel/tarvel_http.h"
#include "tarvel/tarvel_message.h"

// Feeds one fuzz input first to the HTTP answer reader in uneven pieces, then whole to the JSON
// readers. Results are ignored: a run only shows crashes and sanitizer reports.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  tarvel::HttpAnswerReader reader;
  std::size_t at = 0;
  std::size_t step = size > 0 ? (data[0] % 97) + 1 : 1;
  while (at < input.size() && !reader.complete()) {
    const std::size_t n = std::min(step, input.size() - at);
    if (!reader.Feed(input.data() + at, n)) break;
    at += n;
    // Keeps the step between 1 and 101, so the loop always advances. A first byte of 0 gives
    // pieces of 1, 4, 13, 40 and 20 bytes.
    step = step * 3 % 101 + 1;
  }
  std::string buf(256, '\0');
  int len = static_cast<int>(buf.size());
  (void)reader.Finish(buf.data(), &len);

  const tarvel::TarvelMessage m;
  // The two path readers get no length and see the input only up to its first zero byte.
  const int n = static_cast<int>(input.size());
  std::vector<tarvel::PathEntry> paths;
  tarvel::PathEntry one;
  std::vector<std::string> addrs;
  std::vector<tarvel::zkConfigUnit> units;
  (void)m.cfgPathParse(input.c_str(), paths);
  (void)m.srvPathParse(input.c_str(), one);
  (void)m.cfgFeedbackParse(input.data(), n);
  (void)m.zooSrvParse(input.data(), n, addrs);
  (void)m.cfgDataParse(input.data(), n, units);
  (void)m.dumpFileParse(input.data(), n, units);
  return 0;
}
