/*
 * Sends single GET and POST requests through libcurl and returns status and body, or an error text
 * with the URL's password masked. Client::Do makes a fresh handle for each request, and OnData
 * collects the answer into the response up to the size limit. DoGet and DoPost are thin wrappers
 * that keep only the body.
 */
#include "pelkin/utils/httputil.h"

#include <curl/curl.h>

#include <algorithm>

#include <mutex>

#include "pelkin/log/log.h"

namespace pelkin::utils::httputil {
namespace {

void GlobalInit() {
  // The library's global set-up runs once per process, however many clients are constructed and
  // from whichever threads.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string* out;
  std::size_t limit;
  bool overflow = false;
};

size_t OnData(char* p, size_t size, size_t n, void* ctx) {
  auto* s = static_cast<Sink*>(ctx);
  const size_t len = size * n;
  // A chunk that would pass the limit is dropped whole: with a limit of 10 and 8 bytes held, a
  // chunk of 3 ends the transfer.
  if (s->out->size() + len > s->limit) {
    s->overflow = true;
    return 0;  // makes libcurl stop with a write error
  }
  s->out->append(p, len);
  return len;
}

// Keeps the first letter and lowers the rest, for error texts: "GET" becomes "Get".
std::string Verb(const std::string& method) {
  if (method.empty()) return method;
  std::string v = method;
  for (std::size_t i = 1; i < v.size(); ++i) v[i] = static_cast<char>(std::tolower(v[i]));
  return v;
}

}  // namespace

std::string MaskUrlPassword(const std::string& url) {
  const auto scheme = url.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const auto at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return url;
  const auto colon = url.find(':', start);
  // A user name without a password has no colon before the '@', so there is nothing to mask.
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

Client::Client(ClientOptions options) : options_(options) { GlobalInit(); }

base::Result<Response> Client::Do(const std::string& method, const std::string& url,
                                  const std::string& content_type, const std::string& body) const {
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h)
    return base::Status(Verb(method) + " \"" + MaskUrlPassword(url) +
                        "\": cannot make a request handle");
  CURL* c = h.get();
  Response res;
  Sink sink{&res.body, options_.max_body};
  char err[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for time-outs, which would not suit a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.request_timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  struct curl_slist* headers = nullptr;
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so body must live until the transfer ends. The
    // size is set separately, which lets the body contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    headers = curl_slist_append(headers, ("Content-Type: " + content_type).c_str());
    headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  }
  CURLcode rc = curl_easy_perform(c);
  // Freed only after the transfer, because the handle refers to the list without copying it.
  curl_slist_free_all(headers);
  // Checked before rc: the stop requested by OnData also appears there, but only as a general
  // write error.
  if (sink.overflow)
    return base::Status(Verb(method) + " \"" + MaskUrlPassword(url) + "\": answer larger than " +
                        std::to_string(options_.max_body) + " bytes");
  if (rc != CURLE_OK)
    return base::Status(Verb(method) + " \"" + MaskUrlPassword(url) +
                        "\": " + (err[0] ? std::string(err) : std::string(curl_easy_strerror(rc))));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &res.status);
  return res;
}

std::shared_ptr<Client> PackageClient() {
  static const std::shared_ptr<Client> client = std::make_shared<Client>();
  return client;
}

base::Result<std::string> DoGet(const Client& client, const std::string& url) {
  auto r = client.Do("GET", url, "", "");
  if (!r.ok()) return r.status();
  if (r->status != 200) (void)log::StdLog().Println({"status_code:", r->status});
  return std::move(r->body);
}

base::Result<std::string> DoPost(const Client& client, const std::string& content_type,
                                 const std::string& url, const std::string& body) {
  auto r = client.Do("POST", url, content_type, body);
  if (!r.ok()) return r.status();
  return std::move(r->body);
}

}  // namespace pelkin::utils::httputil
