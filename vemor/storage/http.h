#pragma once
// Outbound HTTP of the engine service over libcurl.
//
// HttpDo is one exchange with a time limit and a body limit. HttpDownload (GET) and HttpPost
// (POST of JSON) make up to `retry` attempts one after the other, each cut at `timeout_ms`: the
// first attempt that answers 200 with its whole body wins; otherwise the last attempt's outcome
// is returned. An attempt that runs out of time is cancelled at its deadline (its transfer is
// torn down on the spot), so nothing is left running and nobody waits for it.
//
// Only http and https are spoken, also through redirects (which are followed). Every call and
// every attempt has its own handle: thread-safe, no state kept between calls. A call blocks for
// at most retry × timeout_ms.
#include <chrono>
#include <cstddef>
#include <string>

#include "vemor/frame/errors.h"

namespace vemor::storage {

inline constexpr std::size_t kMaxDownloadBytes = std::size_t{64} << 20;  // 64 MiB

// One HTTP exchange.
struct HttpRequest {
  std::string method = "GET";  // "GET", "POST" or "PUT"
  std::string url;
  std::string body;                          // sent with POST and PUT
  std::string content_type;                  // empty: no Content-Type header
  std::chrono::milliseconds timeout{500};    // the whole exchange, connection included
  std::size_t max_body = kMaxDownloadBytes;  // a longer body fails the read
  // true: a status other than 200 ends the exchange without reading the body.
  bool body_only_on_200 = true;
};

struct HttpResponse {
  enum class Outcome {
    kDone,       // an answer came and its body (if read) is complete
    kTransport,  // no answer: connection, protocol or scheme failure
    kTimeout,    // the exchange did not finish in time
    kBodyRead,   // the answer came, reading its body failed (body: what was read)
  };
  Outcome outcome = Outcome::kTransport;
  long status = 0;          // HTTP status of the final answer (0: none)
  std::string status_line;  // status code and reason as sent, e.g. "500 Internal Server Error"
  std::string body;
  std::string error;  // what failed (outcome other than kDone)
};

// One exchange; never throws.
HttpResponse HttpDo(const HttpRequest& req);

// What HttpDownload and HttpPost return: the data, a code of the engine core (0, 10010 to
// 10013) and the error (nil on success).
struct HttpResult {
  std::string data;
  int code = 0;
  frame::Error err;
};

struct HttpOptions {
  int retry = 3;         // attempts; below 1 still makes one
  int timeout_ms = 500;  // time limit of one attempt
  std::size_t max_body = kMaxDownloadBytes;
};
// "httpRetry" and ResPerTimeout from the program settings.
HttpOptions HttpOptionsFromSettings();

HttpResult HttpDownload(const std::string& url);
HttpResult HttpDownload(const std::string& url, const HttpOptions& options);
// POST with the content type "application/json".
HttpResult HttpPost(const std::string& url, const std::string& body);
HttpResult HttpPost(const std::string& url, const std::string& body, const HttpOptions& options);

}  // namespace vemor::storage
