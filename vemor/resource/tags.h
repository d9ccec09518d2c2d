#pragma once
// Resource tags: which personal resources a request names. By the bits of the channel setting,
// the headers list resource files ("res.ovrin.files" "a;b", each with six coordinate headers,
// bit 2) and/or the index service answers the user's positions (bit 1). tag2key makes the key
// the engine and the trace see; cacheKey the key the resource cache files entries under
// (length-prefixed values, so that different coordinates never share an entry). The span
// functions write the resource trace tags (nothing for a null span).
//
// Thread-safety: no state; runs on whichever task calls it. tagParse blocks for the index
// service's POST (its own retries and time-outs).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vemor/frame/errors.h"
#include "vemor/instance/service_inst.h"
#include "vemor/storage/http.h"

namespace brask::utils {
class Logger;
}

namespace vemor::resource {

using StrMap = std::map<std::string, std::string>;
using instance::TraceSpan;

// The six tag names of a header-listed resource, in this order.
extern const std::vector<std::string> kTagSuffix;
// Most tags one request may name; the rest are logged once and dropped.
inline constexpr std::size_t kMaxTags = 64;

struct ResTag {
  StrMap tags;
  int32_t tg = 0;  // 1 resource store, 0 position store
};
using ResTagPtr = std::shared_ptr<ResTag>;

struct TagOptions {
  int channel = 4;
  std::vector<std::string> tag_list;  // parameters passed to the index service
  std::string index_host;             // URL of the index service
  // POST of the index request; storage::HttpPost by default.
  std::function<storage::HttpResult(const std::string& url, const std::string& body)> post;
};
TagOptions TagOptionsFromSettings();

struct TagResult {
  std::vector<ResTagPtr> tags;  // on failure, those found before it
  int code = 0;
  frame::Error err;
};

TagResult tagParse(const StrMap& input, const StrMap& param, const TagOptions& options,
                   brask::utils::Logger* log, TraceSpan* span);

std::string tag2key(int32_t tg, const StrMap& tags);
std::string cacheKey(int32_t tg, const StrMap& tags);

void spanPersonalTag(TraceSpan* span, const std::vector<ResTagPtr>& list,
                     std::chrono::steady_clock::time_point start, int code,
                     const frame::Error& err);
void spanPersonalBlock(TraceSpan* span, int32_t tg, const StrMap& tags, int64_t time_ms);
void spanPersonalDown(TraceSpan* span, const std::string& index, int64_t inner_ms, int64_t total_ms,
                      const frame::Error& err);

}  // namespace vemor::resource
