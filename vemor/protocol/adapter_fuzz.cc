// Adapter fuzz target: the first byte picks the version, the rest is the request. The input
// adapter answers with one of its codes, every item it lets through carries a status the engine
// knows (0 to 3), and whatever it produced converts back to both response versions.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vemor/protocol/adapter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kVersions[] = {"v1", "v2", "V1"};
  const std::string_view version = kVersions[data[0] % 3];
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  vemor::protocol::LoaderInput ei;
  base::Status s = vemor::protocol::InputAdapter(version, in, ei);
  const int code = s.code();
  if (!s.ok() && code != 10009 && code != 10401 && code != 10402 && code != 10405) {
    std::abort();
  }
  if (version == "V1" && code != 10402) std::abort();
  if (!s.ok()) return 0;
  for (const auto& p : ei.pl) {
    const int64_t st = vemor::protocol::GetBaseAttr(p.GetMeta()).Status;
    if (st < 0 || st > 3) std::abort();
  }
  vemor::protocol::LoaderOutput eo;
  eo.pl = ei.pl;
  eo.status = static_cast<vemor::protocol::LoaderOutput::RespStatus>(ei.sync_id);
  for (std::string_view v : {"v1", "v2"}) {
    auto out = vemor::protocol::OutputAdapter(v, eo);
    if (!out.ok()) std::abort();
  }
  return 0;
}
