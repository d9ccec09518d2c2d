#include "vemor/storage/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "vemor/conf/conf.h"

namespace vemor::storage {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks of one exchange collect.
struct Exchange {
  const HttpRequest* req = nullptr;
  HttpResponse* resp = nullptr;
  long cur_status = 0;            // status of the answer whose headers are being read
  bool headers_complete = false;  // the blank line after that answer's headers came
  bool skipped = false;           // the body was left unread on purpose (status not 200)
  bool overflow = false;          // the body passed (or its announced length passes) max_body
  // The body in pieces: growing one text would copy it at every doubling and leave up to twice
  // the limit allocated; the pieces are joined once at the end.
  std::vector<std::string> pieces{};
  std::size_t total = 0;
};

constexpr std::size_t kFirstPiece = std::size_t{16} << 10;  // 16 KiB
constexpr std::size_t kMaxPiece = std::size_t{1} << 20;     // 1 MiB

// Whether the body of the answer being read is kept (false: left unread or refused).
bool BodyRead(const Exchange& x) {
  if (x.req->body_only_on_200) return x.cur_status == 200;
  return x.cur_status < 300 || x.cur_status >= 400;
}

// The value of a "Content-Length:" header line (any letter case); nullopt for another line.
// A value too large for 64 bits reads as the largest one.
std::optional<std::uint64_t> ContentLength(std::string_view line) {
  constexpr std::string_view kName = "content-length:";
  if (line.size() < kName.size()) return std::nullopt;
  for (std::size_t i = 0; i < kName.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != kName[i]) return std::nullopt;
  }
  std::string_view v = line.substr(kName.size());
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  if (v.empty() || v.front() < '0' || v.front() > '9') return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') break;
    if (n > (UINT64_MAX - 9) / 10) return UINT64_MAX;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

void AddBody(Exchange& x, const char* p, std::size_t len) {
  while (len > 0) {
    if (x.pieces.empty() || x.pieces.back().size() == x.pieces.back().capacity()) {
      x.pieces.emplace_back();
      x.pieces.back().reserve(std::clamp(x.total, kFirstPiece, kMaxPiece));
    }
    std::string& piece = x.pieces.back();
    const std::size_t n = std::min(len, piece.capacity() - piece.size());
    piece.append(p, n);
    p += n;
    len -= n;
    x.total += n;
  }
}

// The pieces as one text, each freed once copied.
std::string JoinBody(Exchange& x) {
  if (x.pieces.size() == 1) return std::move(x.pieces.front());
  std::string out;
  out.reserve(x.total);
  for (std::string& piece : x.pieces) {
    out += piece;
    std::string().swap(piece);
  }
  x.pieces.clear();
  return out;
}

size_t OnHeader(char* p, size_t size, size_t n, void* ctx) {
  auto* x = static_cast<Exchange*>(ctx);
  const size_t len = size * n;
  std::string_view line(p, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // "HTTP/1.1 500 Internal Server Error": everything after the protocol is the status line.
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    x->resp->status_line.assign(rest);
    x->cur_status = 0;
    for (char c : rest.substr(0, 3)) {
      if (c < '0' || c > '9') break;
      x->cur_status = x->cur_status * 10 + (c - '0');
    }
    x->headers_complete = false;
  } else if (line.empty() && x->cur_status >= 200) {
    x->headers_complete = true;
  } else if (auto n = ContentLength(line); n && BodyRead(*x)) {
    // An announced body over the limit is refused before any of it is read.
    if (*n > x->req->max_body) {
      x->overflow = true;
      return 0;
    }
    // A known length that fits is kept in one piece.
    if (*n > 0 && x->pieces.empty()) {
      x->pieces.emplace_back();
      x->pieces.back().reserve(static_cast<std::size_t>(*n));
    }
  }
  return len;
}

size_t OnBody(char* p, size_t size, size_t n, void* ctx) {
  auto* x = static_cast<Exchange*>(ctx);
  const size_t len = size * n;
  if (x->req->body_only_on_200 && x->cur_status != 200) {
    x->skipped = true;
    return 0;  // stops the transfer: the body is not read
  }
  if (x->total + len > x->req->max_body) {
    x->overflow = true;
    return 0;
  }
  AddBody(*x, p, len);
  return len;
}

std::string Verb(const std::string& method) {
  std::string v = method;
  for (size_t i = 1; i < v.size(); ++i) v[i] = static_cast<char>(std::tolower(v[i]));
  return v;
}

}  // namespace

HttpResponse HttpDo(const HttpRequest& req) {
  GlobalInit();
  HttpResponse resp;
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  const std::string what = Verb(req.method) + " \"" + req.url + "\": ";
  if (!h) {
    resp.error = what + "cannot make a request handle";
    return resp;
  }
  CURL* c = h.get();
  Exchange x{&req, &resp};
  char errbuf[CURL_ERROR_SIZE] = {0};
  const long timeout_ms = std::max<long>(1, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // HTTP/1.1 only: its status line carries the reason text that failures report.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  struct curl_slist* headers = nullptr;
  if (req.method != "GET") {
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    // The content type as asked, or none at all (libcurl would add a form type of its own).
    headers = curl_slist_append(
        headers,
        ("Content-Type:" + (req.content_type.empty() ? std::string() : " " + req.content_type))
            .c_str());
    headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  }
  const CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  resp.status = x.cur_status;
  // A refused body is dropped whole: nothing of it is kept.
  if (x.overflow) {
    x.pieces.clear();
    x.total = 0;
  }
  resp.body = JoinBody(x);
  const std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && x.skipped)) {
    resp.outcome = HttpResponse::Outcome::kDone;
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    resp.outcome = HttpResponse::Outcome::kTimeout;
    resp.error = what + detail;
  } else if (x.overflow) {
    resp.outcome = HttpResponse::Outcome::kBodyRead;
    resp.error = what + "response body larger than " + std::to_string(req.max_body) + " bytes";
  } else if (x.headers_complete && (x.cur_status < 300 || x.cur_status >= 400)) {
    resp.outcome = HttpResponse::Outcome::kBodyRead;
    resp.error = what + detail;
  } else {
    resp.outcome = HttpResponse::Outcome::kTransport;
    resp.error = what + detail;
    resp.body.clear();
  }
  return resp;
}

namespace {

HttpResult Attempts(const HttpRequest& req, const HttpOptions& o, const std::string& fail_prefix) {
  HttpResult last;
  const int attempts = std::max(1, o.retry);
  for (int i = 0; i < attempts; ++i) {
    HttpResponse r = HttpDo(req);
    HttpResult cur;
    switch (r.outcome) {
      case HttpResponse::Outcome::kDone:
        if (r.status == 200) return HttpResult{std::move(r.body), 0, frame::Error()};
        cur.code = frame::kHttpStatusFail;
        cur.err = frame::Error::New(fail_prefix + r.status_line);
        break;
      case HttpResponse::Outcome::kTransport:
        cur.code = frame::kHttpRequestFail;
        cur.err = frame::Error::New(r.error);
        break;
      case HttpResponse::Outcome::kBodyRead:
        cur.data = std::move(r.body);
        cur.code = frame::kHttpBodyRead;
        cur.err = frame::Error::New(r.error);
        break;
      case HttpResponse::Outcome::kTimeout:
        // Whatever the cancelled attempt had produced is dropped.
        cur.code = frame::kHttpTimeout;
        cur.err = frame::Error::New(std::string(frame::kTextHttpTimeout) +
                                    std::to_string(o.timeout_ms) + " ms");
        break;
    }
    last = std::move(cur);
  }
  return last;
}

HttpRequest Request(const std::string& method, const std::string& url, const HttpOptions& o) {
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.timeout = std::chrono::milliseconds(o.timeout_ms);
  req.max_body = o.max_body;
  req.body_only_on_200 = true;
  return req;
}

}  // namespace

HttpOptions HttpOptionsFromSettings() {
  const conf::Settings& s = conf::Get();
  HttpOptions o;
  o.retry = s.HttpRetry;
  o.timeout_ms = s.ResPerTimeout;
  return o;
}

HttpResult HttpDownload(const std::string& url) {
  return HttpDownload(url, HttpOptionsFromSettings());
}

HttpResult HttpDownload(const std::string& url, const HttpOptions& options) {
  return Attempts(Request("GET", url, options), options, std::string(frame::kTextHttpDownloadFail));
}

HttpResult HttpPost(const std::string& url, const std::string& body) {
  return HttpPost(url, body, HttpOptionsFromSettings());
}

HttpResult HttpPost(const std::string& url, const std::string& body, const HttpOptions& options) {
  HttpRequest req = Request("POST", url, options);
  req.body = body;
  req.content_type = "application/json";
  return Attempts(req, options, std::string(frame::kTextHttpPostFail));
}

}  // namespace vemor::storage
