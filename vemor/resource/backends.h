#pragma once
// The two resource backends: `rulk` reads one cell of the resource store through librulk.so
// (table, family, row key and qualifier from the tag; "group" exactly "vip" routes to the VIP
// gateways), `pst` downloads a position from the position store (the host setting followed by
// the position). Neither keeps state; both are called concurrently.
#include <functional>
#include <string>

#include "vemor/resource/cache.h"

namespace vemor::resource {

class RulkBackend final : public CacheL2 {
 public:
  // wait_ms > 0: the call ends within it (the library's "rulk.timeout_ms" param, which the
  // gateway never sees); 0 or less: only the library's own time-outs bound it.
  frame::Error get(const StrMap& tags, int wait_ms, std::string& out) override;
  frame::Error initialize() override;  // rulk_initialize("./rulk.cfg")
  frame::Error modify(const StrMap& tags, uint64_t& update, uint64_t& expire) override;
  void uninitialize() override;
};

class PstBackend final : public CacheL2 {
 public:
  using Download = std::function<storage::HttpResult(const std::string& url)>;
  // host: the URL base the position is appended to; download: storage::HttpDownload by default.
  PstBackend(std::function<std::string()> host, Download download = {});
  frame::Error get(const StrMap& tags, int wait_ms, std::string& out) override;
  frame::Error initialize() override { return {}; }
  frame::Error modify(const StrMap&, uint64_t& update, uint64_t& expire) override {
    update = expire = 0;
    return {};
  }
  void uninitialize() override {}

 private:
  std::function<std::string()> host_;
  Download download_;
};

// The params text of a tag for librulk: "user.group=vip" or none.
const char* RulkParams(const StrMap& tags);

}  // namespace vemor::resource
