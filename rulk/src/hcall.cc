/*
 * Fills a request record and derives from it the column text, the parsed params, the MD5 and the
 * time budget. The params map keeps the first value of a key, so set_params has to run before
 * set_sync for a caller's own "hbase.sync" to win. Both set_data forms drop the cached MD5, which
 * md5() works out again on demand.
 */
#include "rulk/src/hcall.h"

#include <algorithm>

#include "luac_framework/lib/portable/zarvo/zarvo_md5.h"
#include "rulk/src/config.h"

namespace halcor::rulk {

void ParseParams(const std::string& text, std::map<std::string, std::string>& out) {
  std::vector<std::string> pieces;
  split_tokens(text, pieces, ",", true, false);
  for (const auto& piece : pieces) {
    std::vector<std::string> parts;
    split_tokens(piece, parts, "=", true, false);
    if (parts.size() == 2) out.emplace(parts[0], parts[1]);  // the first occurrence wins
  }
}

void HCall::set_keys(const HbaseKeys& keys) {
  table_ = keys.table_;
  row_ = keys.row_key_;
  family_ = keys.family_;
  qualifier_ = keys.qualifier_;
  column_ += family_;
  column_ += ":";
  column_ += qualifier_;
}

void HCall::set_data(const void* data, int size) {
  // A negative size counts as no data, and data is not read then, so it may be null.
  if (size < 0) size = 0;
  if (size > 0) {
    data_.assign(static_cast<const char*>(data), static_cast<std::size_t>(size));
  } else {
    data_.clear();
  }
  length_ = size;
  md5_known_ = false;
}

void HCall::set_data(std::string&& value) {
  data_ = std::move(value);
  length_ = static_cast<int>(data_.size());
  md5_known_ = false;
}

const std::string& HCall::md5() const {
  if (!md5_known_) {
    char hex[33];
    md5_ = Zarvo_MD5String(data_.data(), length_, hex) != nullptr ? hex : "";
    md5_known_ = true;
  }
  return md5_;
}

void HCall::set_params(const char* text) {
  if (text == nullptr) return;
  params_text_ = text;
  ParseParams(params_text_, params_);
}

void HCall::set_sync(bool sync) {
  sync_ = sync;
  params_.emplace("hbase.sync", sync ? "true" : "false");
}

std::optional<std::string> HCall::find_param(const std::string& key) const {
  auto it = params_.find(key);
  if (it == params_.end()) return std::nullopt;
  return it->second;
}

std::optional<int> HCall::callers_budget_ms() const {
  const auto text = find_param(kBudgetParam);
  // Nine digits are at most 999999999, which fits an int, so the sum below cannot overflow.
  if (!text || text->empty() || text->size() > 9) return std::nullopt;
  int ms = 0;
  for (const char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    ms = ms * 10 + (c - '0');
  }
  // A budget of "0" becomes 1 ms.
  return std::max(ms, 1);
}

std::optional<int> HCall::budget_ms() const {
  const std::optional<int> own = callers_budget_ms();
  // The smaller one wins: own 200 and limit 50 give 50.
  if (limit_ms_ && (!own || *limit_ms_ < *own)) return limit_ms_;
  return own;
}

void HCall::limit_budget(int ms) {
  ms = std::max(ms, 1);
  // The cap only shrinks: after 80, a call with 120 leaves 80.
  if (!limit_ms_ || ms < *limit_ms_) limit_ms_ = ms;
}

}  // namespace halcor::rulk
