/*
 * Connects the cache to its two sources, the librulk C library and an HTTP store. The rulk calls
 * turn a tag's name/value pairs into a C key record, pass optional parameters as text and map a
 * nonzero return code to an error. The pst side builds a URL and hands back the download's data
 * and error.
 */
#include "vemor/resource/backends.h"

#include <cstdint>

#include "rulk/src/rulk.h"

namespace vemor::resource {
namespace {

// The keys record over copies of the tag's texts; a field no tag name sets stays NULL (librulk
// then refuses the call with 30106).
struct Keys {
  explicit Keys(const StrMap& tags) {
    for (const auto& [name, value] : tags) {
      if (name == "table")
        table = value;
      else if (name == "family")
        family = value;
      else if (name == "rowkey")
        row = value;
      else if (name == "qualifier")
        qualifier = value;
    }
    // Pointers are taken only after the loop, once the strings have their final values. They point
    // into this object's own members, so a Keys must stay in place, uncopied, until the library
    // call that uses rec returns.
    rec.table_ = table ? table->c_str() : nullptr;
    rec.row_key_ = row ? row->c_str() : nullptr;
    rec.family_ = family ? family->c_str() : nullptr;
    rec.qualifier_ = qualifier ? qualifier->c_str() : nullptr;
  }
  std::optional<std::string> table, row, family, qualifier;
  HbaseKeys rec{};
};

}  // namespace

const char* RulkParams(const StrMap& tags) {
  auto it = tags.find("group");
  // The match is exact, so "VIP" yields null. The result is a string literal, which callers need
  // not free.
  return it != tags.end() && it->second == "vip" ? "user.group=vip" : nullptr;
}

frame::Error RulkBackend::initialize() {
  std::string cfg = "./rulk.cfg";
  const int r = rulk_initialize(cfg.c_str());
  if (r != 0) return frame::Error::New("rulk initialize fail with" + std::to_string(r));
  return {};
}

void RulkBackend::uninitialize() { (void)rulk_uninitialize(); }

frame::Error RulkBackend::get(const StrMap& tags, int wait_ms, std::string& out) {
  Keys keys(tags);
  void* buf = nullptr;
  int len = 0;
  // The fetch's remaining time bounds the library's call (its own time-outs may be longer).
  const char* group = RulkParams(tags);
  std::string params;
  if (wait_ms > 0) params = "rulk.timeout_ms=" + std::to_string(wait_ms);
  if (group != nullptr) params += (params.empty() ? "" : ",") + std::string(group);
  // The parts are joined by a comma: 200 ms with the vip group gives
  // "rulk.timeout_ms=200,user.group=vip". With neither part the library gets a null pointer, not
  // an empty text.
  const int r = rulk_get(&keys.rec, &buf, &len, params.empty() ? nullptr : params.c_str());
  if (r != 0) return frame::Error::New("rulk get resource fail with " + std::to_string(r));
  if (buf != nullptr && len > 0) {
    // The bytes are copied by length, so embedded zeros survive, and before the library's buffer
    // is released below.
    out.assign(static_cast<const char*>(buf), static_cast<std::size_t>(len));
  } else {
    out.clear();  // an empty cell
  }
  rulk_get_free_buffer(&buf);
  return {};
}

frame::Error RulkBackend::modify(const StrMap& tags, uint64_t& update, uint64_t& expire) {
  Keys keys(tags);
  int64_t ts = 0;
  const int r = rulk_modify_time(&keys.rec, &ts, RulkParams(tags));
  if (r != 0) {
    // Both times are cleared, so a caller that ignores the error sees 0, which for expire means
    // never stale.
    update = expire = 0;
    return frame::Error::New("rulk query modify time fail with " + std::to_string(r));
  }
  update = static_cast<uint64_t>(ts);
  expire = 0;
  return {};
}

PstBackend::PstBackend(std::function<std::string()> host, Download download)
    : host_(std::move(host)), download_(std::move(download)) {}

frame::Error PstBackend::get(const StrMap& tags, int, std::string& out) {
  auto it = tags.find("position");
  // The host is asked for on each call, so a changed setting applies to the next download. No
  // separator is inserted between host and position.
  const std::string url = host_() + (it == tags.end() ? std::string() : it->second);
  storage::HttpResult r = download_ ? download_(url) : storage::HttpDownload(url);
  // The data is handed over even when the download failed; callers must check the error before
  // using it.
  out = std::move(r.data);
  return r.err;
}

}  // namespace vemor::resource
