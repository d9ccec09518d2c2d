/*
 * Sends GET and POST requests over IPv4 TCP sockets and copies the answer's body into a caller's
 * buffer, trying one URL after another until one answers with 200. An attempt splits the URL, sets
 * the request fields, connects, sends, receives and closes the socket. Sending clears the fields,
 * so the next attempt must set them again. Received bytes pass through a reader that finds the end
 * of the answer from its framing and then turns status and body into a result. The growing
 * variants repeat the whole request with a larger buffer when the body did not fit.
 */
#include "tarvel/tarvel_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tarvel/tarvel_errors.h"
#include "tarvel/tarvel_log.h"
#include "tarvel/tarvel_options.h"
#include "tarvel/tarvel_util.h"

namespace tarvel {
namespace {

// Both the size of one receive and the first guess for the room a request head needs.
constexpr int kChunk = 10240;
constexpr char kContentType[] = "application/json; charset=utf-8";

using Clock = std::chrono::steady_clock;

int MillisLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Never negative, because poll takes a negative timeout as waiting without end. A passed
  // deadline gives 0, a poll that returns at once.
  return left > 0 ? static_cast<int>(left) : 0;
}

// Value of a header in a head (lines after the status line), names compared without case.
std::string HeaderValue(const std::string& head, const char* name) {
  const std::size_t n = std::strlen(name);
  // Starting at the first line end skips the status line. The first header that matches wins.
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = head.find("\r\n", start);
    // If no line end follows, end is npos and substr cuts at the end of the head.
    const std::string line = head.substr(start, end - start);
    // The colon must stand right after the name, so a longer header that begins with the same
    // letters does not match.
    if (line.size() > n && line[n] == ':' && ::strncasecmp(line.c_str(), name, n) == 0) {
      // Blanks around the value are cut: "Content-Length:  42 " gives "42".
      std::size_t v = n + 1;
      while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
      std::size_t e = line.size();
      while (e > v && (line[e - 1] == ' ' || line[e - 1] == '\t')) --e;
      return line.substr(v, e - v);
    }
    pos = end;
  }
  // A missing header and one with an empty value look the same to the caller.
  return "";
}

// The status code of a status line, -1 when it holds no number.
int StatusCode(const std::string& line) {
  // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, which leaves "404". Without a reason
  // text there is no second space and the rest of the line is the code.
  const std::size_t first = line.find(' ');
  if (first == std::string::npos) return -1;
  const std::size_t second = line.find(' ', first + 1);
  const std::string code =
      line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  // Nine digits fit in an int, so atoi below cannot overflow.
  if (code.empty() || code.size() > 9) return -1;
  for (const char c : code) {
    if (c < '0' || c > '9') return -1;
  }
  return std::atoi(code.c_str());
}

}  // namespace

// ---- answer reader ----

bool HttpAnswerReader::Feed(const char* bytes, std::size_t n) {
  // Bytes that arrive after the end of the answer are dropped, without an error.
  if (complete_) return true;
  // The limit counts all raw bytes, head and chunk framing included. A refused feed makes the
  // receive fail.
  if (raw_.size() + n > kMaxAnswer) return false;
  raw_.append(bytes, n);
  Check();
  return true;
}

// Runs after each feed and goes on from where it stopped: head_end_ is set once the head is whole,
// and chunk_pos_ marks the first chunk line not yet decoded.
void HttpAnswerReader::Check() {
  if (head_end_ == std::string::npos) {
    const std::size_t blank = raw_.find("\r\n\r\n");
    if (blank == std::string::npos) return;
    // For "HTTP/1.1 200 OK" and an empty line, blank is 15 and the body starts at 19. The head
    // copied below keeps the line end of its last header.
    head_end_ = blank + 4;
    const std::string head = raw_.substr(0, blank + 2);
    const int status = StatusCode(head.substr(0, head.find("\r\n")));
    std::string te = HeaderValue(head, "Transfer-Encoding");
    for (char& c : te) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string cl = HeaderValue(head, "Content-Length");
    if ((status >= 100 && status < 200) || status == 204 || status == 304) {
      complete_ = true;  // no body by definition
      return;
    }
    // Chunked framing wins when a Content-Length is given as well.
    if (te.find("chunked") != std::string::npos) {
      chunked_ = true;
      chunk_pos_ = head_end_;
    } else if (!cl.empty()) {
      char* end = nullptr;
      const long long v = std::strtoll(cl.c_str(), &end, 10);
      // The whole text must be a number of zero or more: "12abc" stops at "a" and gives -1. The
      // body then runs until the peer closes or the time is up.
      content_length_ = (end != nullptr && *end == '\0' && v >= 0) ? v : -1;
    }
  }
  if (chunked_) {
    // Chunks as they complete: "<hex size>[;ext]\r\n<data>\r\n", ended by size 0 and trailers.
    for (;;) {
      if (last_chunk_) {
        // Trailers end with an empty line: right after the last chunk line, or "\r\n\r\n".
        if (raw_.compare(chunk_pos_, 2, "\r\n") == 0 ||
            raw_.find("\r\n\r\n", chunk_pos_) != std::string::npos) {
          complete_ = true;
        }
        return;
      }
      const std::size_t eol = raw_.find("\r\n", chunk_pos_);
      if (eol == std::string::npos) return;
      char* end = nullptr;
      const std::string size_text = raw_.substr(chunk_pos_, eol - chunk_pos_);
      // strtoull stops at the first character that is no hex digit, so an extension is skipped:
      // "1a;x" gives 26.
      const unsigned long long len = std::strtoull(size_text.c_str(), &end, 16);
      // The upper bound also protects the sum in the arrival test below, which a size like
      // ffffffffffffffff would wrap.
      if (end == size_text.c_str() || len > kMaxAnswer) {
        complete_ = true;  // broken framing: the answer ends with what was decoded
        return;
      }
      if (len == 0) {
        last_chunk_ = true;
        chunk_pos_ = eol + 2;
        continue;
      }
      // A chunk is taken only when its data and closing line end are all there, so chunk_pos_
      // never passes the end of raw_, as compare and substr require. "5\r\nhello\r\n" at position
      // 0 has eol 1, data from 3 and the next chunk at 10.
      if (raw_.size() < eol + 2 + len + 2) return;
      body_.append(raw_, eol + 2, len);
      chunk_pos_ = eol + 2 + len + 2;
    }
  }
  // A length of 0 completes the answer as soon as the head is there. With neither a length nor
  // chunks, complete_ stays false and the receive loop ends in another way.
  if (content_length_ >= 0 &&
      raw_.size() - head_end_ >= static_cast<unsigned long long>(content_length_)) {
    complete_ = true;
  }
}

// size goes in as the room in buf and comes back as the body's length, also when the body does not
// fit. No NUL is added, so callers must go by size.
int HttpAnswerReader::Finish(char* buf, int* size) const {
  std::string body;
  if (head_end_ != std::string::npos) {
    if (chunked_) {
      body = body_;
    } else if (content_length_ >= 0) {
      // Bytes beyond the announced length are left out.
      body = raw_.substr(head_end_, static_cast<std::size_t>(content_length_));
    } else {
      body = raw_.substr(head_end_);
    }
  }
  // Tested before the status, so an error answer with a large body first gives kTarvelBufferSmall;
  // its code is seen once the buffer is large enough.
  if (body.size() > static_cast<std::size_t>(*size)) {
    tarvel_log_error("TarvelHttp::TarvelHttpRecv | bufSize:%d, bodyLen:%d, dataLen:%d", *size,
                     static_cast<int>(body.size()), static_cast<int>(raw_.size()));
    *size = static_cast<int>(body.size());
    return kTarvelBufferSmall;
  }
  if (!body.empty()) std::memcpy(buf, body.data(), body.size());
  *size = static_cast<int>(body.size());
  const std::size_t eol = raw_.find("\r\n");
  // Also the result when the peer closed without sending a line.
  if (eol == std::string::npos) return kTarvelBadData;
  const int code = StatusCode(raw_.substr(0, eol));
  if (code < 0) return kTarvelBadData;
  // Only 200 counts as success; another code, 204 included, is returned as it is.
  return code == 200 ? 0 : code;
}

// ---- client ----

void TarvelHttp::SplitUrl(const std::string& url) {
  // "host:81/a/b" gives host_ "host:81" and path_ "/a/b"; without a slash the path is "/". The
  // port stays in host_, where both the Host header and Connect need it.
  std::string rest = url;
  if (const std::size_t scheme = rest.find("://"); scheme != std::string::npos) {
    rest = rest.substr(scheme + 3);
  }
  const std::size_t slash = rest.find('/');
  host_ = rest.substr(0, slash);
  path_ = slash == std::string::npos ? "/" : rest.substr(slash);
}

void TarvelHttp::SetHeader(const std::string& name, const std::string& value) {
  // Replacing matters on a retry: after a failed connect the headers are still set, and adding
  // them again would send them twice.
  for (auto& h : headers_) {
    if (h.first == name) {
      h.second = value;
      return;
    }
  }
  headers_.emplace_back(name, value);
}

// Leaves an open socket in sock_ only on success and closes its own descriptor otherwise, so
// callers need no Close after a failure. Needs the previous socket closed, as sock_ is
// overwritten.
int TarvelHttp::Connect() {
  const std::size_t colon = host_.find(':');
  const std::string name = host_.substr(0, colon);
  long port = 80;
  if (colon != std::string::npos) {
    const std::string text = host_.substr(colon + 1);
    char* end = nullptr;
    port = std::strtol(text.c_str(), &end, 10);
    // 0 marks a port that cannot be used, such as 99999, and is refused below with
    // kTarvelConnectFail.
    if (end == text.c_str() || port < 0 || port > 65535) port = 0;
  }
  std::string ip;
  if (TarvelGetHost(name, ip) != 0 || ip.empty()) return kTarvelHostUnknown;
  // The socket is non-blocking so that poll, not the system's own limit, decides how long
  // connecting, sending and receiving may wait.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return kTarvelSocketFail;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (port == 0 || ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    return kTarvelConnectFail;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    bool ok = false;
    // The connection is still being made. The socket turns writable when the attempt ends, whether
    // it worked or not, so SO_ERROR has to tell which.
    if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::poll(&p, 1, static_cast<int>(tarvel_options().http_timeout.count())) == 1 &&
           ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    if (!ok) {
      ::close(fd);
      return kTarvelConnectFail;
    }
  }
  sock_ = fd;
  return 0;
}

// Writes the request line and headers without the empty line that ends them; Send adds that. If
// the room is too small, size comes back as the length needed and nothing is written.
int TarvelHttp::packMsg(char* out, int* size) const {
  if (method_.empty() || version_.empty() || host_.empty() || path_.empty()) {
    return kTarvelBadArgument;
  }
  std::string head = method_ + " " + path_ + " " + version_ + "\r\n" + "Host: " + host_ + "\r\n";
  for (const auto& [name, value] : headers_) head += name + ": " + value + "\r\n";
  if (head.size() > static_cast<std::size_t>(*size)) {
    *size = static_cast<int>(head.size());
    tarvel_log_error("TarvelHttp::packMsg | outside buffer not enough, expect size:%d", *size);
    return kTarvelBufferSmall;
  }
  std::memcpy(out, head.data(), head.size());
  *size = static_cast<int>(head.size());
  return 0;
}

int TarvelHttp::Send(const char* body, std::size_t length) {
  // Room for the head, the empty line and the body.
  std::string msg(length + kChunk + 2, '\0');
  int size = kChunk;
  int err = packMsg(msg.data(), &size);
  // A head of 12000 bytes does not fit the first 10240; size then holds 12000 and the second try
  // has the room.
  if (err == kTarvelBufferSmall) {
    msg.assign(length + static_cast<std::size_t>(size) + 2, '\0');
    err = packMsg(msg.data(), &size);
  }
  if (err != 0) return err;
  // Cuts the spare room off, so that the empty line and the body follow the head directly.
  msg.resize(static_cast<std::size_t>(size));
  msg += "\r\n";
  msg.append(body, length);
  // The request is complete in msg by now. Clearing the fields here, before any send can fail,
  // keeps them out of the next attempt.
  host_.clear();
  path_.clear();
  method_.clear();
  version_.clear();
  headers_.clear();

  // One deadline for the whole message, however many partial sends it takes.
  const auto deadline = Clock::now() + tarvel_options().http_timeout;
  std::size_t sent = 0;
  while (sent < msg.size()) {
    // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE, which ends the process by
    // default.
    const ssize_t n = ::send(sock_, msg.data() + sent, msg.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{sock_, POLLOUT, 0};
      // A socket error also wakes poll with 1; the next send then returns the real error number.
      if (::poll(&p, 1, MillisLeft(deadline)) == 1) continue;
      return ETIMEDOUT;
    }
    // EPIPE fills in when no error number is set, so a failed send is not returned as 0.
    return errno != 0 ? errno : EPIPE;
  }
  return 0;
}

int TarvelHttp::TarvelHttpRecv(char* buf, int* size) {
  HttpAnswerReader reader;
  // Receiving gets a full http_timeout of its own, apart from the time that sending took.
  const auto deadline = Clock::now() + tarvel_options().http_timeout;
  char chunk[kChunk];
  while (!reader.complete()) {
    pollfd p{sock_, POLLIN, 0};
    const int ready = ::poll(&p, 1, MillisLeft(deadline));
    if (ready == 0) break;  // the time is up: the answer is what has arrived
    if (ready < 0) {
      if (errno == EINTR) continue;
      return kTarvelRecvFail;
    }
    const ssize_t n = ::recv(sock_, chunk, sizeof chunk, 0);
    if (n == 0) break;  // closed by the peer
    if (n < 0) {
      // Not an error: poll can report data that recv then does not find. The loop waits again
      // within the same deadline.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return kTarvelRecvFail;
    }
    if (!reader.Feed(chunk, static_cast<std::size_t>(n))) return kTarvelRecvFail;
  }
  return reader.Finish(buf, size);
}

void TarvelHttp::Close() {
  if (sock_ >= 0) {
    ::close(sock_);
    // Makes a second Close do nothing and keeps a reused descriptor number from being closed by
    // mistake.
    sock_ = -1;
  }
}

int TarvelHttp::TarvelHttpGet(const std::vector<std::string>& urls, char* buf, int* size) {
  if (urls.empty() || buf == nullptr || size == nullptr) return kTarvelBadArgument;
  int last = 0;
  // Finish overwrites size with a body length, so each URL must start from the caller's full room
  // again.
  const int given = *size;
  for (const std::string& url : urls) {
    *size = given;
    SplitUrl(url);
    method_ = "GET";
    version_ = "HTTP/1.1";
    SetHeader("Content-Type", kContentType);
    if ((last = Connect()) != 0) {
      tarvel_log_error("TarvelHttp::TarvelHttpGet | http connect fail with err:%d, url:%s", last,
                       url.c_str());
      continue;
    }
    if ((last = Send("", 0)) != 0) {
      tarvel_log_error("TarvelHttp::TarvelHttpGet | http send fail with err:%d, url:%s", last,
                       url.c_str());
      Close();
      continue;
    }
    if ((last = TarvelHttpRecv(buf, size)) != 0) {
      tarvel_log_error("TarvelHttp::TarvelHttpGet | http recv fail with err:%d, url:%s", last,
                       url.c_str());
      Close();
      continue;
    }
    Close();
    tarvel_log_debug("TarvelHttp::TarvelHttpGet | http get resp message:%.*s", *size, buf);
    return 0;
  }
  // The result is that of the last URL tried, whatever the earlier ones gave.
  tarvel_log_error("TarvelHttp::TarvelHttpGet | http get message fail with err:%d.", last);
  return last;
}

int TarvelHttp::TarvelHttpPost(const std::vector<std::string>& urls, const char* body,
                               int body_length, char* buf, int* size) {
  if (urls.empty() || body == nullptr || body_length < 0 || buf == nullptr || size == nullptr) {
    return kTarvelBadArgument;
  }
  // At least three attempts, going round the list: one URL is tried three times, two give first,
  // second, first, and five are tried once each. A failed receive is retried too, so a host can
  // get the same post more than once.
  const std::size_t attempts = urls.size() >= 4 ? urls.size() : 3;
  const int given = *size;
  int last = 0;
  for (std::size_t i = 0; i < attempts; ++i) {
    const std::string& url = urls[i % urls.size()];
    *size = given;
    SplitUrl(url);
    method_ = "POST";
    version_ = "HTTP/1.1";
    SetHeader("Content-Length", std::to_string(static_cast<unsigned>(body_length)));
    SetHeader("Content-Type", kContentType);
    if ((last = Connect()) != 0) {
      tarvel_log_error("TarvelHttp::TarvelHttpPost | http connect fail with err:%d, url:%s", last,
                       url.c_str());
      continue;
    }
    if ((last = Send(body, static_cast<std::size_t>(body_length))) != 0) {
      tarvel_log_error("TarvelHttp::TarvelHttpPost | http send fail with err:%d, url:%s", last,
                       url.c_str());
      Close();
      continue;
    }
    if ((last = TarvelHttpRecv(buf, size)) != 0) {
      tarvel_log_error("TarvelHttp::TarvelHttpPost | http recv fail with err:%d, url:%s", last,
                       url.c_str());
      Close();
      continue;
    }
    Close();
    tarvel_log_debug("TarvelHttp::TarvelHttpPost | http post message:%.*s, resp message:%.*s",
                     body_length, body, *size, buf);
    return 0;
  }
  tarvel_log_error("TarvelHttp::TarvelHttpPost | http post message fail with err:%d, msg:%.*s",
                   last, body_length, body);
  return last;
}

namespace {

// Runs the request up to four times, as long as it ends with kTarvelBufferSmall. With
// data_buffer_size at 1000 and a body of 3000 bytes, the first round sets size to 3000 and the
// second round has room for it.
template <typename Call>
int Growing(std::string& buf, int& size, Call call) {
  int want = tarvel_options().data_buffer_size > 0 ? tarvel_options().data_buffer_size : 1;
  int err = kTarvelBufferSmall;
  for (int round = 0; round <= kTarvelGrowRounds && err == kTarvelBufferSmall; ++round) {
    buf.assign(static_cast<std::size_t>(want), '\0');
    size = want;
    err = call(buf.data(), &size);
    // At least 1, so the next buffer is never empty.
    want = size > 0 ? size : 1;
  }
  // On success buf is cut to the body; after a failure it keeps its full size and is not to be
  // read as an answer.
  if (err == 0) buf.resize(static_cast<std::size_t>(size));
  return err;
}

}  // namespace

// A new client is made for each round, so no header or socket is carried over from the one before.
int TarvelHttpGetGrowing(const std::vector<std::string>& urls, std::string& buf, int& size) {
  return Growing(buf, size,
                 [&](char* b, int* s) { return TarvelHttp().TarvelHttpGet(urls, b, s); });
}

int TarvelHttpPostGrowing(const std::vector<std::string>& urls, const std::string& body,
                          std::string& buf, int& size) {
  // A body too large for the buffer means the post is sent again in the next round.
  return Growing(buf, size, [&](char* b, int* s) {
    return TarvelHttp().TarvelHttpPost(urls, body.data(), static_cast<int>(body.size()), b, s);
  });
}

}  // namespace tarvel
