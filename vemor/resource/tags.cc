/*
 * Turns a request's headers and parameters into the list of resources to fetch, and gives each one
 * its keys and trace tags. Header-listed files become tags with six coordinates (target 1); an
 * HTTP index service supplies positions (target 0). Both sources feed one list with a shared
 * limit, headers first, and a failure of the index leaves the header tags in the result next to
 * its code and error. The span functions accept a null span and then do nothing.
 */
#include "vemor/resource/tags.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "brask/utils/logger.h"
#include "vemor/conf/conf.h"
#include "vemor/instance/worker_span.h"

namespace vemor::resource {

// The order is part of both keys: tag2key and cacheKey join the values in this sequence, so moving
// an entry changes every store key.
const std::vector<std::string> kTagSuffix = {"table",       "family",    "rowkey",
                                             "rowkey.hash", "qualifier", "group"};

namespace {

std::string Lookup(const StrMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// Empty text counts as blank as well. The six characters are spelled out, so the result does not
// depend on the locale as isspace would.
bool Blank(const std::string& s) {
  for (unsigned char c : s) {
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')) return false;
  }
  return true;
}

// The index request, compact: {"common":{"app_id":..,"uid":..},"business":{sorted keys}}.
std::string IndexRequest(const std::string& appid, const std::string& uid, const StrMap& business) {
  // JsonEscape gives the quoted JSON string.
  std::string out = "{\"common\":{\"app_id\":" + base::JsonEscape(appid, false) +
                    ",\"uid\":" + base::JsonEscape(uid, false) + "},\"business\":{";
  bool first = true;
  for (const auto& [k, v] : business) {  // std::map: ascending byte order
    if (!first) out += ",";
    first = false;
    out += base::JsonEscape(k, false) + ":" + base::JsonEscape(v, false);
  }
  return out + "}}";
}

// Shows a body that could not be decoded as decimal bytes, so "<h" reads "[60 104]". The cast to
// unsigned char keeps bytes from 128 up from printing as negative numbers.
std::string BytesText(const std::string& body) {
  std::string out = "[";
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (i) out += " ";
    out += std::to_string(static_cast<unsigned char>(body[i]));
  }
  return out + "]";
}

struct IndexAnswer {
  int64_t code = 0;
  std::string message, sid;
  std::vector<std::string> positions;
};

// Missing members read as empty; a member of the wrong type fails the decoding.
bool DecodeIndex(const std::string& body, IndexAnswer& out, std::string& error) {
  // The parser and get<std::string>() also throw on bad input, so syntax errors and wrong types
  // end in the same catch. The output may be half filled by then and must not be used after false.
  try {
    const auto j = nlohmann::json::parse(body);
    if (!j.is_object()) throw std::runtime_error("the answer is no JSON object");
    if (auto it = j.find("code"); it != j.end() && !it->is_null()) {
      // Checked by hand because get<int64_t>() would quietly convert a fraction or a boolean.
      if (!it->is_number_integer()) throw std::runtime_error("code is no whole number");
      out.code = it->get<int64_t>();
    }
    if (auto it = j.find("message"); it != j.end() && !it->is_null()) {
      out.message = it->get<std::string>();
    }
    if (auto it = j.find("sid"); it != j.end() && !it->is_null()) out.sid = it->get<std::string>();
    if (auto it = j.find("data"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) throw std::runtime_error("data is no list");
      for (const auto& e : *it) {
        if (!e.is_object()) throw std::runtime_error("a data element is no object");
        auto p = e.find("position");
        // An element without a position still adds an empty one, so the list keeps one entry for
        // each data element.
        out.positions.push_back(p == e.end() || p->is_null() ? "" : p->get<std::string>());
      }
    }
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

void Append(TagResult& r, ResTagPtr tag, bool& dropped_logged, brask::utils::Logger* log) {
  if (r.tags.size() >= kMaxTags) {
    if (!dropped_logged && log != nullptr) {
      log->Errorf("resource tags beyond %d dropped", static_cast<int>(kMaxTags));
    }
    // Set even without a logger, because tagParse also uses the flag to stop reading the file
    // list.
    dropped_logged = true;
    return;
  }
  r.tags.push_back(std::move(tag));
}

}  // namespace

TagOptions TagOptionsFromSettings() {
  const conf::Settings& s = conf::Get();
  TagOptions o;
  o.channel = s.ResChannel;
  o.tag_list = s.ResTagList;
  o.index_host = s.ResIndexHost;
  return o;
}

TagResult tagParse(const StrMap& input, const StrMap& param, const TagOptions& options,
                   brask::utils::Logger* log, TraceSpan* span) {
  TagResult r;
  bool dropped_logged = false;
  // The channel is a set of bits: 2 reads the headers, 1 asks the index service, 3 does both, and
  // 4 or 0 does neither.
  if ((options.channel & 2) != 0) {
    if (auto files = input.find("res.ovrin.files"); files != input.end()) {
      const std::string& list = files->second;  // an empty value names one empty file
      std::size_t start = 0;
      // For "a;b" the first round takes "a" and moves to offset 2, the second finds no semicolon,
      // takes "b" and ends. Neighbouring or trailing semicolons give files with empty names.
      for (;;) {
        const std::size_t semi = list.find(';', start);
        const std::string name =
            list.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
        auto tag = std::make_shared<ResTag>();
        tag->tg = 1;
        for (const auto& s : kTagSuffix)
          tag->tags[s] = Lookup(input, "res.ovrin." + name + "." + s);
        Append(r, std::move(tag), dropped_logged, log);
        // Once one tag has been dropped the list is full, so further names would be parsed for
        // nothing.
        if (semi == std::string::npos || dropped_logged) break;
        start = semi + 1;
      }
    }
  }
  if ((options.channel & 1) != 0) {
    const std::string appid = Lookup(input, "appid"), uid = Lookup(input, "uid");
    StrMap business;
    for (const auto& t : options.tag_list) {
      auto it = param.find(t);
      // Blankness only decides whether the parameter is sent; the value itself goes out untrimmed.
      if (it != param.end() && !Blank(it->second)) business[t] = it->second;
    }
    const std::string body = IndexRequest(appid, uid, business);
    storage::HttpResult res = options.post ? options.post(options.index_host, body)
                                           : storage::HttpPost(options.index_host, body);
    if (res.err) {
      if (log) {
        log->Errorf("channelPs index query | http post %v fail with %s, code:%d", body,
                    res.err.ToString(), res.code);
      }
      r.code = res.code;
      r.err = res.err;
      // Returns with the header tags already collected, so the caller can fetch those although the
      // index failed.
      return r;
    }
    IndexAnswer answer;
    std::string error;
    if (!DecodeIndex(res.data, answer, error)) {
      if (log) {
        log->Errorf("channelPs index query | unmarshal data:%v fail with %s", BytesText(res.data),
                    error);
      }
      r.code = 10404;
      r.err = frame::Error::New(error);
      return r;
    }
    // Tagged before the code is checked, so a refused request can be traced by its sid too.
    if (span != nullptr) span->WithTag("PerTagSid", answer.sid);
    if (answer.code != 0) {
      if (log) {
        log->Errorf("channelPs index query | http response fail. code:%d, msg:%s, sid:%s",
                    answer.code, answer.message, answer.sid);
      }
      r.code = static_cast<int>(answer.code);
      r.err = frame::ErrorPersonalIndex;
      return r;
    }
    for (const auto& p : answer.positions) {
      auto tag = std::make_shared<ResTag>();
      tag->tg = 0;
      tag->tags["position"] = p;
      // Shares the flag with the header part: if the limit was passed there, the positions dropped
      // here add no second log line.
      Append(r, std::move(tag), dropped_logged, log);
    }
    if (log) {
      std::string keys;
      for (const auto& t : r.tags) keys += (keys.empty() ? "" : " ") + tag2key(t->tg, t->tags);
      log->Debugw("ats Id", "tag", "[" + keys + "]", "sid", answer.sid);
    }
  }
  return r;
}

// The readable key, for logs, trace tags and responses. Values are joined without separators, so
// different coordinates can give the same text; use cacheKey where entries must stay apart. A
// target other than 0 or 1 gives an empty key.
std::string tag2key(int32_t tg, const StrMap& tags) {
  if (tg == 0) return Lookup(tags, "position");
  if (tg != 1) return "";
  std::string key;
  for (const auto& s : kTagSuffix) key += Lookup(tags, s);
  return key;
}

// Writes each value's length before it, so table "ab" with family "c" starts "1:2:ab1:c" and table
// "a" with family "bc" starts "1:1:a2:bc". The leading target keeps positions and coordinates from
// meeting.
std::string cacheKey(int32_t tg, const StrMap& tags) {
  if (tg == 0) return "0:" + Lookup(tags, "position");
  if (tg != 1) return "";
  std::string key = "1:";
  for (const auto& s : kTagSuffix) {
    const std::string v = Lookup(tags, s);
    key += std::to_string(v.size()) + ":" + v;
  }
  return key;
}

void spanPersonalTag(TraceSpan* span, const std::vector<ResTagPtr>& list,
                     std::chrono::steady_clock::time_point start, int code,
                     const frame::Error& err) {
  if (span == nullptr) return;
  // The error decides, not the code, and the list is then left out even if it holds header tags.
  if (err) {
    span->WithTag("PerTagFail", "code:" + std::to_string(code) + ";error:" + err.ToString());
    return;
  }
  span->WithTag("PerTagCnt", std::to_string(list.size()));
  span->WithTag("PerTagCost", std::to_string(instance::ElapsedMs(start)));
  for (const auto& t : list) span->WithTag("PerTagInfo", tag2key(t->tg, t->tags));
}

void spanPersonalBlock(TraceSpan* span, int32_t tg, const StrMap& tags, int64_t time_ms) {
  if (span == nullptr) return;
  span->WithTag("PerBacklog",
                "index:" + tag2key(tg, tags) + "; inner cost:" + std::to_string(time_ms));
}

void spanPersonalDown(TraceSpan* span, const std::string& index, int64_t inner_ms, int64_t total_ms,
                      const frame::Error& err) {
  if (span == nullptr) return;
  std::string v = "index:" + index + "; inner cost:" + std::to_string(inner_ms) +
                  "; total cost:" + std::to_string(total_ms);
  // Appended last and only on failure, so the tag of a good download ends with its total cost.
  if (err) v += "; error:" + err.ToString();
  span->WithTag("PerDownload", v);
}

}  // namespace vemor::resource
