// Dispatcher fuzz target: one request per input against the sample engine, in process. The
// input picks the operation, the session (three handles, so that sessions start, continue, end
// and expire across inputs), "SeqNo", "version", "waitTime" (any text) and the engine message
// (the rest). Whatever comes in, the dispatcher answers with exactly one data item and never
// waits past the session time-out (50 ms here).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "vemor/service/dispatch_test_util.h"

namespace {

vemor::service::testing::Dispatcher* Service() {
  // Lives to process end: the engine's threads and the session manager run until then.
  static vemor::service::testing::Dispatcher* d = [] {
    auto* s = new vemor::service::testing::Dispatcher();
    base::Status st = s->Start(std::string(VEMOR_WRAPPER_DIR) + "/libwrapper.so", 2, "error", 50);
    if (!st.ok()) std::abort();
    // The dispatcher is never destroyed, so its scratch folder goes at exit.
    static const std::string dir = s->dir();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return s;
  }();
  return d;
}

// Takes n bytes off the front (fewer when the input ends).
std::string Take(const uint8_t*& p, size_t& left, size_t n) {
  if (n > left) n = left;
  std::string out(reinterpret_cast<const char*>(p), n);
  p += n;
  left -= n;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static const char* const kOps[] = {"AIIn", "AIOut", "AIExcp", "AIDetect", "AILBType", "aiin"};
  static const char* const kVersions[] = {"v2", "v1", nullptr, "v3"};
  const uint8_t op = data[0], sess = data[1], flags = data[2];
  const size_t wait_len = data[3] % 24;
  const uint8_t* p = data + 4;
  size_t left = size - 4;
  std::map<std::string, std::string> params;
  if (flags & 1)
    params["SeqNo"] = "1";
  else if (flags & 2)
    params["SeqNo"] = std::to_string(flags);
  if (const char* v = kVersions[(flags >> 2) % 4]) params["version"] = v;
  if (flags & 16) params["waitTime"] = Take(p, left, wait_len);
  const std::string handle = "fz-" + std::to_string(sess % 3);
  brask::utils::Req req = vemor::service::testing::Request(kOps[op % 6], handle, params,
                                                           Take(p, left, left), (flags & 32) != 0);
  brask::utils::Res res = Service()->Call(req);
  if (res.GetData().size() != 1) std::abort();
  return 0;
}
