#pragma once
// TarvelHttp: the SDK's own HTTP/1.1 client for the centre's HTTP service. One object per
// operation, used by one thread: it tries a list of URLs, one request per attempt on a new
// connection, and stops at the first answer with status 200. Every attempt is bounded: connect,
// send and the whole answer each within the time-out (3000 ms). Answers are read to their
// Content-Length, through chunked framing, or to the close, and at most kMaxAnswer bytes.
//
// Buffers belong to the caller: (buffer, size) in, size out; 10009 when the body does not fit,
// the size then holding the body's length.
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace tarvel {

inline constexpr std::size_t kMaxAnswer = 16u << 20;

// Collects the bytes of one answer and says when it is whole.
class HttpAnswerReader {
 public:
  // Appends bytes; false when the answer would pass kMaxAnswer (nothing more is taken).
  bool Feed(const char* bytes, std::size_t n);
  // The answer is whole: its head and the body its framing announces have arrived. An answer
  // without Content-Length or chunked framing is whole only at the close.
  bool complete() const { return complete_; }
  // The result of the answer as it stands: the body copied to buf (size in/out) and the status
  // turned into 0, 10008, 10009 or the status code.
  int Finish(char* buf, int* size) const;
  const std::string& raw() const { return raw_; }

 private:
  void Check();
  std::string raw_;
  std::size_t head_end_ = std::string::npos;  // offset of the body
  bool chunked_ = false;
  std::size_t chunk_pos_ = 0;  // next chunk line (chunked answers)
  bool last_chunk_ = false;    // the zero-size chunk has been seen
  long long content_length_ = -1;
  bool complete_ = false;
  std::string body_;  // the body once complete (chunks joined)
};

class TarvelHttp {
 public:
  TarvelHttp() = default;
  TarvelHttp(const TarvelHttp&) = delete;
  TarvelHttp& operator=(const TarvelHttp&) = delete;
  ~TarvelHttp() { Close(); }

  // Each URL once, in order.
  int TarvelHttpGet(const std::vector<std::string>& urls, char* buf, int* size);
  // As many attempts as URLs when there are 4 or more, else 3, going round the list.
  int TarvelHttpPost(const std::vector<std::string>& urls, const char* body, int body_length,
                     char* buf, int* size);

  // Writes the request head (request line, Host, the headers, no blank line); 10007 when a field
  // is empty, 10009 when it does not fit (size then holds its length).
  int packMsg(char* out, int* size) const;

 private:
  void SplitUrl(const std::string& url);
  void SetHeader(const std::string& name, const std::string& value);
  int Connect();
  int Send(const char* body, std::size_t length);
  int TarvelHttpRecv(char* buf, int* size);
  void Close();

  std::string host_;
  std::string path_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string method_;
  std::string version_;
  int sock_ = -1;
};

// The SDK's callers' form: the answer in buf, grown from "data_buffer_size" while the body does
// not fit (at most kTarvelGrowRounds rounds, then 10009); size is the body's length.
int TarvelHttpGetGrowing(const std::vector<std::string>& urls, std::string& buf, int& size);
int TarvelHttpPostGrowing(const std::vector<std::string>& urls, const std::string& body,
                          std::string& buf, int& size);

}  // namespace tarvel
