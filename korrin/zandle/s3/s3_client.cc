/*
 * Talks to an S3-style store over plain HTTP, signing each request and running it on a curl handle
 * of its own. The public operations all go through Send, which signs, transfers and collects one
 * answer; they then check it and turn a bad one into a status text with secrets masked. Upload and
 * Download build on those operations: they split large bodies into parts and let RunParts spread
 * the parts over a few threads. The client's own fields are const after construction, so these
 * threads share it without a lock.
 */
#include "korrin/zandle/s3/s3_client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "korrin/zandle/s3/sigv4.h"

namespace korrin::zandle::s3 {

// Send sets either error or status. After a transport failure status stays 0, although headers and
// part of a body may already be stored.
struct S3Client::Response {
  long status = 0;    // 0: no HTTP answer
  std::string error;  // transport failure
  std::string body;   // up to the limit
  std::string etag;
  std::string content_range;
};

namespace {

// State the curl callbacks share during one Send. It borrows the caller's body and Send's local
// response, so it must not be used after the transfer ends.
struct Transfer {
  std::string_view upload;
  std::size_t sent = 0;
  std::string* body;
  std::size_t limit;
  S3Client::Response* response;
};

// Keeps at most limit bytes but reports the full length, because curl treats a smaller return
// value as a write error and aborts. With a limit of 65536, 65000 bytes held and 1000 arriving,
// 536 are stored and 1000 reported.
std::size_t OnWrite(char* p, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (t->body->size() < t->limit) t->body->append(p, std::min(len, t->limit - t->body->size()));
  return len;  // the rest of an over-long body is read and dropped
}

// Copies the next piece of the upload into curl's buffer. Once everything is sent len is 0, which
// tells curl that the body has ended.
std::size_t OnRead(char* p, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = std::min(size * n, t->upload.size() - t->sent);
  std::memcpy(p, t->upload.data() + t->sent, len);
  t->sent += len;
  return len;
}

std::string_view TrimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' '))
    s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// Curl calls this once per header line, including the status line and the closing blank line,
// which are passed over when they hold no colon. Names are lowercased because HTTP header names
// ignore case. If a header comes twice, the later value wins.
std::size_t OnHeader(char* p, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(p, size * n);
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string_view value = TrimLine(line.substr(colon + 1));
    if (name == "etag") t->response->etag = std::string(value);
    if (name == "content-range") t->response->content_range = std::string(value);
  }
  return size * n;
}

// The text between <tag> and </tag>, or "".
std::string XmlValue(std::string_view xml, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const auto b = xml.find(open);
  if (b == std::string_view::npos) return "";
  const auto e = xml.find(close, b + open.size());
  if (e == std::string_view::npos) return "";
  return std::string(xml.substr(b + open.size(), e - b - open.size()));
}

// SigV4 wants the basic ISO 8601 form in UTC, without dashes or colons.
std::string AmzDate() {
  return base::FormatTime(std::chrono::system_clock::now(), "20060102T150405Z", /*utc=*/true);
}

void GlobalInit() {
  static std::once_flag once;
  // Make can be called from several threads, and call_once lets one of them initialise curl while
  // the others wait.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool ValidHost(std::string_view h) {
  if (h.empty()) return false;
  for (unsigned char c : h) {
    // The short list of allowed characters keeps "/", "@", "?" and "#" out of the host, so it
    // cannot change how the URL built from it is split. Bracketed IPv6 addresses are refused too.
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_')) return false;
  }
  return true;
}

// Runs fn(i) for i in [0, n) on up to kInFlight threads; stops handing out work after a failure.
template <typename F>
base::Status RunParts(std::size_t n, F fn) {
  // The counter gives each index to one worker. After a failure, workers stop at their next look
  // at the flag, while parts already running are finished.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  base::Status first;  // guarded by mu
  auto worker = [&] {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= n || failed.load()) return;
      base::Status st = fn(i);
      if (!st.ok()) {
        std::lock_guard lk(mu);
        // The exchange lets just the first failure store its status; later ones are dropped.
        if (!failed.exchange(true)) first = std::move(st);
        return;
      }
    }
  };
  std::vector<std::jthread> threads;
  const std::size_t count = std::min<std::size_t>(n, kInFlight);
  // Starts at 1 because the calling thread is a worker as well: for 3 parts, two threads are
  // started and the caller is the third.
  for (std::size_t t = 1; t < count; ++t) threads.emplace_back(worker);
  worker();
  // Joining before the return makes it fine to read first without the lock, and ends all use of
  // the state that fn captured by reference.
  threads.clear();  // joins
  return first;
}

// Reads the size after the last slash: "bytes 0-99/1234" gives 1234. An unknown size, written as
// "*", fails, as does any text after the digits.
bool ParseTotal(std::string_view content_range, std::int64_t* total) {
  const auto slash = content_range.rfind('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view t = content_range.substr(slash + 1);
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), *total);
  return ec == std::errc() && end == t.data() + t.size() && *total >= 0;
}

}  // namespace

base::Result<std::shared_ptr<S3Client>> S3Client::Make(Options options) {
  std::string_view e = options.endpoint;
  if (e.empty()) return base::Status("empty endpoint");
  if (e.rfind("http://", 0) == 0) {
    e.remove_prefix(7);
  } else if (e.find("://") != std::string_view::npos) {
    return base::Status("unsupported endpoint scheme in " + options.endpoint);
  }
  if (!e.empty() && e.back() == '/') e.remove_suffix(1);
  std::string_view host = e;
  std::string_view port;
  if (const auto colon = e.rfind(':'); colon != std::string_view::npos) {
    host = e.substr(0, colon);
    port = e.substr(colon + 1);
    int p = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // Comparing end with the end of the port text refuses leftovers such as "9000/x"; an empty
    // port fails in from_chars.
    if (ec != std::errc() || end != port.data() + port.size() || p <= 0 || p > 65535) {
      return base::Status("invalid endpoint port in " + options.endpoint);
    }
  }
  if (!ValidHost(host)) return base::Status("invalid endpoint host in " + options.endpoint);
  GlobalInit();
  // e is a view into options.endpoint, so the text has to be copied before options is moved away.
  std::string h(e);
  return std::shared_ptr<S3Client>(new S3Client(std::move(options), std::move(h)));
}

std::chrono::milliseconds S3Client::RequestLimit(const Options& options, std::size_t bytes) {
  // A floor of 1 avoids dividing by zero. With the defaults, a 5 MiB part plus 64 KiB of answer is
  // 5308416 bytes, or 20250 ms at 262144 bytes a second; two connect timeouts of 10 s bring the
  // limit to 40250 ms.
  const std::int64_t rate = std::max<std::int64_t>(1, options.min_rate);
  const auto transfer = static_cast<std::int64_t>((static_cast<long double>(bytes) * 1000) /
                                                  static_cast<long double>(rate));
  return 2 * options.connect_timeout + std::chrono::milliseconds(transfer);
}

S3Client::S3Client(Options options, std::string host)
    : options_(std::move(options)), host_(std::move(host)) {}

std::string S3Client::Redact(std::string text) const {
  // A store may echo what it was sent; the secret and the signature never leave this client.
  auto hide = [&](const std::string& secret) {
    if (secret.empty()) return;
    for (auto p = text.find(secret); p != std::string::npos; p = text.find(secret, p)) {
      text.replace(p, secret.size(), "[redacted]");
    }
  };
  hide(options_.secret_key);
  const auto sig = text.find("Signature=");
  if (sig != std::string::npos) {
    // Steps over the 10 characters of "Signature=" and then over the hex digits, so the label
    // stays readable and just the value is masked.
    auto end = sig + 10;
    while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end]))) ++end;
    text.replace(sig + 10, end - sig - 10, "[redacted]");
  }
  return text;
}

// Makes a single attempt without retrying. The path, query, headers and body hash given to the
// signer are the ones put on the wire, because the store recomputes the signature from what it
// receives; a change to one side must be made to the other.
S3Client::Response S3Client::Send(
    const std::string& method, const std::string& bucket, const std::string& key,
    const std::vector<std::pair<std::string, std::string>>& query, std::string_view body,
    const std::vector<std::pair<std::string, std::string>>& extra_headers, std::size_t body_limit) {
  Response r;
  SignInput in;
  in.method = method;
  in.canonical_uri =
      "/" + UriEncode(bucket, false) + (key.empty() ? "" : "/" + UriEncode(key, true));
  in.query = query;
  in.payload_hash = Sha256Hex(body);
  in.amz_date = AmzDate();
  in.region = options_.region;
  in.headers = {
      {"host", host_}, {"x-amz-content-sha256", in.payload_hash}, {"x-amz-date", in.amz_date}};
  // Added before signing, so the signer sees extra headers such as range too.
  for (const auto& h : extra_headers) in.headers.push_back(h);
  const std::string auth = Authorization(in, options_.access_key_id, options_.secret_key);

  std::string url = "http://" + host_ + in.canonical_uri;
  const std::string q = CanonicalQuery(query);
  if (!q.empty()) url += "?" + q;

  CURL* c = curl_easy_init();
  if (!c) {
    r.error = "cannot make a curl handle";
    return r;
  }
  curl_slist* headers = nullptr;
  // The list includes host, which replaces the Host header curl would make itself.
  for (const auto& [k, v] : in.headers)
    headers = curl_slist_append(headers, (k + ": " + v).c_str());
  headers = curl_slist_append(headers, ("Authorization: " + auth).c_str());
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
  Transfer t{body, 0, &r.body, body_limit, &r};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // Without this, curl may use signals for timeouts, which does not work well in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));
  // Counts the body to send and the largest answer kept, so the limit grows with the request.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(RequestLimit(options_, body.size() + body_limit).count()));
  // Gives up when the average speed stays below 1 byte a second for stall_timeout.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.stall_timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  if (method == "PUT") {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &OnRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    // A known size lets curl send Content-Length instead of a chunked body.
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // Curl keeps the pointer and does not copy the data, so body must stay alive until the
    // transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  const CURLcode rc = curl_easy_perform(c);
  // The status is read just for a finished transfer, so an answer that breaks off halfway cannot
  // pass Ok.
  if (rc != CURLE_OK) {
    r.error = curl_easy_strerror(rc);
  } else {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  }
  // Curl does not copy the header list either, so it is freed after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return r;
}

namespace {

// Prefers the transport error, then the store's XML error. A 404 without a body becomes "request
// failed (status code: 404)".
base::Status Failure(const S3Client::Response& r) {
  if (!r.error.empty()) return base::Status(r.error);
  const std::string code = XmlValue(r.body, "Code");
  const std::string message = XmlValue(r.body, "Message");
  std::string text = code.empty() ? "request failed" : code;
  if (!message.empty()) text += ": " + message;
  return base::Status(text + " (status code: " + std::to_string(r.status) + ")");
}

bool Ok(const S3Client::Response& r) {
  return r.error.empty() && r.status >= 200 && r.status < 300;
}

}  // namespace

base::Status S3Client::PutObject(const std::string& bucket, const std::string& key,
                                 std::string_view body) {
  const Response r = Send("PUT", bucket, key, {}, body, {}, kMaxErrorBody);
  return Ok(r) ? base::Status() : base::Status(Redact(Failure(r).text()));
}

base::Result<std::string> S3Client::CreateMultipartUpload(const std::string& bucket,
                                                          const std::string& key) {
  const Response r = Send("POST", bucket, key, {{"uploads", ""}}, {}, {}, kMaxErrorBody);
  if (!Ok(r)) return base::Status(Redact(Failure(r).text()));
  // A success answer without an id is an error, as the parts could not be tied to an upload.
  std::string id = XmlValue(r.body, "UploadId");
  if (id.empty()) return base::Status("no UploadId in the answer");
  return id;
}

base::Result<std::string> S3Client::UploadPart(const std::string& bucket, const std::string& key,
                                               const std::string& upload_id, int part_number,
                                               std::string_view body) {
  const Response r = Send("PUT", bucket, key,
                          {{"partNumber", std::to_string(part_number)}, {"uploadId", upload_id}},
                          body, {}, kMaxErrorBody);
  if (!Ok(r)) return base::Status(Redact(Failure(r).text()));
  // The ETag is returned as the store sent it, quotes included, and goes back unchanged in
  // CompleteMultipartUpload.
  return r.etag;
}

base::Status S3Client::CompleteMultipartUpload(const std::string& bucket, const std::string& key,
                                               const std::string& upload_id,
                                               const std::vector<std::string>& etags) {
  std::string xml = "<CompleteMultipartUpload>";
  // The position in etags sets the part number, counted from 1, so the list must be complete and
  // in part order.
  for (std::size_t i = 0; i < etags.size(); ++i) {
    xml += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + etags[i] +
           "</ETag></Part>";
  }
  xml += "</CompleteMultipartUpload>";
  const Response r = Send("POST", bucket, key, {{"uploadId", upload_id}}, xml, {}, kMaxErrorBody);
  // The store may answer 200 with an error document.
  if (!Ok(r) || !XmlValue(r.body, "Code").empty()) return base::Status(Redact(Failure(r).text()));
  return base::Status();
}

base::Status S3Client::AbortMultipartUpload(const std::string& bucket, const std::string& key,
                                            const std::string& upload_id) {
  const Response r = Send("DELETE", bucket, key, {{"uploadId", upload_id}}, {}, {}, kMaxErrorBody);
  return Ok(r) ? base::Status() : base::Status(Redact(Failure(r).text()));
}

// Both ends are inclusive, as in the HTTP Range header: 0 to 99 asks for 100 bytes.
base::Result<S3Client::Range> S3Client::GetRange(const std::string& bucket, const std::string& key,
                                                 std::int64_t first, std::int64_t last) {
  const std::string range = "bytes=" + std::to_string(first) + "-" + std::to_string(last);
  // Even for a tiny range the limit leaves room for an error document.
  Response r = Send("GET", bucket, key, {}, {}, {{"range", range}},
                    std::max(static_cast<std::size_t>(last - first + 1), kMaxErrorBody));
  Range out;
  // An empty object has no byte to satisfy a range, so the store answers 416 with a total of 0.
  // That counts as success with an empty body.
  if (r.status == 416 && ParseTotal(r.content_range, &out.total) && out.total == 0) return out;
  if (!Ok(r)) return base::Status(Redact(Failure(r).text()));
  if (r.status == 200) {  // the whole object
    out.total = static_cast<std::int64_t>(r.body.size());
  } else if (!ParseTotal(r.content_range, &out.total)) {
    return base::Status("no object size in the answer");
  }
  out.body = std::move(r.body);
  return out;
}

base::Status S3Client::Upload(const std::string& bucket, const std::string& key,
                              std::string_view body) {
  // A body of exactly kPartSize still goes out as one PUT.
  if (body.size() <= kPartSize) return PutObject(bucket, key, body);
  auto id = CreateMultipartUpload(bucket, key);
  if (!id.ok()) return id.status();
  // Rounds up: 12000000 bytes make 3 parts, the last holding 1514240 because substr stops at the
  // end of the body.
  const std::size_t parts = (body.size() + kPartSize - 1) / kPartSize;
  // Sized up front so that each worker writes its own slot, with no lock and no reallocation.
  std::vector<std::string> etags(parts);
  const base::Status st = RunParts(parts, [&](std::size_t i) {
    auto etag = UploadPart(bucket, key, *id, static_cast<int>(i + 1),
                           body.substr(i * kPartSize, kPartSize));
    if (!etag.ok()) return etag.status();
    etags[i] = *etag;
    return base::Status();
  });
  // RunParts has joined its threads by now, so no part of this upload is still being sent when the
  // abort goes out.
  if (!st.ok()) {
    (void)AbortMultipartUpload(bucket, key, *id);  // the part's failure is what the caller sees
    return st;
  }
  const base::Status done = CompleteMultipartUpload(bucket, key, *id, etags);
  // Without the abort the uploaded parts would stay in the store, belonging to no object.
  if (!done.ok()) (void)AbortMultipartUpload(bucket, key, *id);
  return done;
}

base::Status S3Client::Download(const std::string& bucket, const std::string& key, int fd) {
  // The first request fetches data and also learns the total size, which saves a separate lookup.
  // The caller keeps ownership of fd, and a failure can leave the file partly written.
  auto first = GetRange(bucket, key, 0, static_cast<std::int64_t>(kPartSize) - 1);
  if (!first.ok()) return first.status();
  auto write_at = [fd](const std::string& data, std::int64_t offset) {
    std::size_t done = 0;
    while (done < data.size()) {
      // pwrite takes its own offset and leaves the file position alone, so several threads can
      // write to one descriptor. The loop carries on after a partial write.
      const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done,
                                 static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return base::Status(std::string("write failed: ") + std::strerror(errno));
      done += static_cast<std::size_t>(n);
    }
    return base::Status();
  };
  if (auto st = write_at(first->body, 0); !st.ok()) return st;
  const std::int64_t total = first->total;
  const auto part = static_cast<std::int64_t>(kPartSize);
  if (total <= part) return base::Status();
  // Rounds up what is left after the first part. For 12000000 bytes that is 2 more: 5242880 to
  // 10485759 and 10485760 to 11999999.
  const auto parts = static_cast<std::size_t>((total - part + part - 1) / part);
  return RunParts(parts, [&](std::size_t i) {
    const std::int64_t from = part * static_cast<std::int64_t>(i + 1);
    const std::int64_t to = std::min(total, from + part) - 1;
    auto r = GetRange(bucket, key, from, to);
    if (!r.ok()) return r.status();
    // A part of another length than asked for would leave a gap or spill into its neighbour, so it
    // fails the download.
    if (static_cast<std::int64_t>(r->body.size()) != to - from + 1) {
      return base::Status("short range read");
    }
    return write_at(r->body, from);
  });
}

}  // namespace korrin::zandle::s3
