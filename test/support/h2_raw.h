#pragma once
// test/support/h2_raw.h: HTTP/2 frames written by hand, for the probe and the tests that play a
// client which sends and never reads (a real client library always reads).
#include <cstdint>
#include <string>

namespace brask::server::h2raw {

inline void Frame(std::string& out, uint8_t type, uint8_t flags, uint32_t stream,
                  const std::string& payload) {
  const uint32_t n = static_cast<uint32_t>(payload.size());
  out += static_cast<char>((n >> 16) & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  out += static_cast<char>((stream >> 24) & 0x7f);
  out += static_cast<char>((stream >> 16) & 0xff);
  out += static_cast<char>((stream >> 8) & 0xff);
  out += static_cast<char>(stream & 0xff);
  out += payload;
}

// HPACK: a literal header field without indexing, new name, no Huffman (lengths below 127).
inline void Header(std::string& out, const std::string& name, const std::string& value) {
  out += '\0';
  out += static_cast<char>(name.size());
  out += name;
  out += static_cast<char>(value.size());
  out += value;
}

inline std::string Preface() {
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  Frame(out, 0x4, 0, 0, "");  // SETTINGS, empty
  return out;
}

// One call of "ping": its HEADERS and DATA frames.
inline std::string Call(uint32_t stream, const std::string& authority) {
  std::string h;
  Header(h, ":method", "POST");
  Header(h, ":scheme", "http");
  Header(h, ":path", "/utils.BraskCall/call");
  Header(h, ":authority", authority);
  Header(h, "content-type", "application/grpc");
  Header(h, "te", "trailers");
  const std::string req = std::string("\x0a\x04ping", 6);  // ReqData{op: "ping"}
  std::string msg;
  msg += '\0';
  msg += std::string("\0\0\0", 3);
  msg += static_cast<char>(req.size());
  msg += req;
  std::string out;
  Frame(out, 0x1, 0x4, stream, h);    // HEADERS, END_HEADERS
  Frame(out, 0x0, 0x1, stream, msg);  // DATA, END_STREAM
  return out;
}

}  // namespace brask::server::h2raw
