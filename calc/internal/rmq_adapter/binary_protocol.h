#pragma once
// The binary wire protocol over a Transport: big-endian integers, 4-byte lengths, one type byte
// and a 16-bit id per field, a zero byte after the last field. Record and field names never
// travel. Strict writing puts the version word in front of every message header; lenient
// reading takes reply headers with or without it.
// Reading refuses lengths above kMaxLength or beyond what the transport says can still arrive
// before allocating, and Skip stops at kMaxSkipDepth nested containers.
// Not thread-safe; the transport (not owned) outlives the protocol.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "calc/internal/rmq_adapter/error.h"
#include "calc/internal/rmq_adapter/transport.h"

namespace calc::rmq_adapter {

enum TType : uint8_t {
  kStop = 0,
  kBool = 2,
  kByte = 3,
  kDouble = 4,
  kI16 = 6,
  kI32 = 8,
  kI64 = 10,
  kString = 11,
  kStruct = 12,
  kMap = 13,
  kSet = 14,
  kList = 15,
};

enum MessageType : int {
  kCall = 1,
  kReply = 2,
  kException = 3,
  kOneway = 4,
};

inline constexpr int64_t kMaxLength = 16 << 20;  // strings, binaries, lists, maps
inline constexpr int kMaxSkipDepth = 64;

class BinaryProtocol {
 public:
  BinaryProtocol(Transport& transport, bool strict_read, bool strict_write)
      : t_(transport), strict_read_(strict_read), strict_write_(strict_write) {}

  Transport& transport() { return t_; }

  Error WriteMessageBegin(std::string_view name, int type, int32_t seq_id);
  Error WriteMessageEnd() { return {}; }
  Error WriteStructBegin(std::string_view /*name*/) { return {}; }
  Error WriteStructEnd() { return {}; }
  Error WriteFieldBegin(std::string_view /*name*/, TType type, int16_t id);
  Error WriteFieldEnd() { return {}; }
  Error WriteFieldStop() { return WriteByte(kStop); }
  Error WriteListBegin(TType elem, int32_t size);
  Error WriteListEnd() { return {}; }
  Error WriteBool(bool v) { return WriteByte(v ? 1 : 0); }
  Error WriteByte(uint8_t v) { return t_.Write(&v, 1); }
  Error WriteI16(int16_t v);
  Error WriteI32(int32_t v);
  Error WriteI64(int64_t v);
  Error WriteString(std::string_view v);
  Error WriteBinary(const std::vector<uint8_t>& v);
  Error Flush() { return t_.Flush(); }

  Error ReadMessageBegin(std::string* name, int* type, int32_t* seq_id);
  Error ReadMessageEnd() { return {}; }
  Error ReadStructBegin() { return {}; }
  Error ReadStructEnd() { return {}; }
  // *type is kStop (and *id 0) after the last field.
  Error ReadFieldBegin(TType* type, int16_t* id);
  Error ReadFieldEnd() { return {}; }
  Error ReadListBegin(TType* elem, int32_t* size);
  Error ReadListEnd() { return {}; }
  Error ReadBool(bool* v);
  Error ReadByte(uint8_t* v);
  Error ReadI16(int16_t* v);
  Error ReadI32(int32_t* v);
  Error ReadI64(int64_t* v);
  Error ReadString(std::string* v);
  Error ReadBinary(std::vector<uint8_t>* v);
  // Reads past one value of the given wire type without keeping it.
  Error Skip(TType type) { return SkipDepth(type, 0); }

 private:
  Error CheckLength(int64_t len, uint64_t min_bytes_each);
  Error ReadBytes(int32_t len, std::string* out);
  Error SkipDepth(TType type, int depth);
  Error SkipBytes(uint64_t len);

  Transport& t_;
  const bool strict_read_;
  const bool strict_write_;
};

// Makes protocols on transports; the settings of the message service connection are
// BinaryProtocolFactory(/*strict_read=*/false, /*strict_write=*/true).
class BinaryProtocolFactory {
 public:
  BinaryProtocolFactory(bool strict_read, bool strict_write)
      : strict_read_(strict_read), strict_write_(strict_write) {}
  std::unique_ptr<BinaryProtocol> GetProtocol(Transport& t) const {
    return std::make_unique<BinaryProtocol>(t, strict_read_, strict_write_);
  }

 private:
  bool strict_read_;
  bool strict_write_;
};

}  // namespace calc::rmq_adapter
