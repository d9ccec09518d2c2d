#pragma once
// Test helpers: a builder of binary-protocol bytes written by hand (independent of the codec
// under test) and a hex rendering for readable failures.
#include <cstdint>
#include <string>
#include <string_view>

namespace calc::rmq_adapter::testing {

class WireBytes {
 public:
  WireBytes& Byte(uint8_t v) {
    s_.push_back(static_cast<char>(v));
    return *this;
  }
  WireBytes& I16(int16_t v) { return Big(static_cast<uint16_t>(v), 2); }
  WireBytes& I32(int32_t v) { return Big(static_cast<uint32_t>(v), 4); }
  WireBytes& I64(int64_t v) { return Big(static_cast<uint64_t>(v), 8); }
  WireBytes& Str(std::string_view v) {
    I32(static_cast<int32_t>(v.size()));
    s_.append(v);
    return *this;
  }
  WireBytes& Field(uint8_t type, int16_t id) { return Byte(type).I16(id); }
  WireBytes& Stop() { return Byte(0); }
  WireBytes& Raw(std::string_view v) {
    s_.append(v);
    return *this;
  }
  // A strict reply header: version word with the message type, name, sequence id.
  WireBytes& Header(std::string_view name, int type, int32_t seq) {
    return I32(static_cast<int32_t>(0x80010000u | static_cast<uint32_t>(type))).Str(name).I32(seq);
  }
  // A header without the version word: name, type byte, sequence id.
  WireBytes& OldHeader(std::string_view name, int type, int32_t seq) {
    return Str(name).Byte(static_cast<uint8_t>(type)).I32(seq);
  }
  const std::string& str() const { return s_; }
  operator std::string() const { return s_; }  // NOLINT: builder reads as bytes

 private:
  WireBytes& Big(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) s_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return *this;
  }
  std::string s_;
};

inline std::string Hex(std::string_view b) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : b) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

}  // namespace calc::rmq_adapter::testing
