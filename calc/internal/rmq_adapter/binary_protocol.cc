/*
 * Turns message headers, fields and values into big-endian bytes on a transport and back. Steps
 * work on the transport directly and return its first error, so a failure midway leaves a message
 * partly sent or partly read. A length that arrives is checked against a fixed limit and the bytes
 * remaining before anything is sized by it. Skipping follows the wire types alone and recurses
 * into containers, which lets readers pass over fields they do not know.
 */
#include "calc/internal/rmq_adapter/binary_protocol.h"

#include <algorithm>

namespace calc::rmq_adapter {
namespace {

// The top bit makes the version word negative as an int32, which sets it apart from a name length.
// The low byte carries the message type, so a call starts with 0x80010001.
constexpr uint32_t kVersion1 = 0x80010000;
constexpr uint32_t kVersionMask = 0xffff0000;
constexpr std::size_t kChunk = 64 * 1024;  // strings grow by at most this much per read

}  // namespace

// The strict form is version word with type, name, number; the other is name, type byte, number.
// ReadMessageBegin tells them apart by the sign of the first four bytes.
Error BinaryProtocol::WriteMessageBegin(std::string_view name, int type, int32_t seq_id) {
  if (strict_write_) {
    if (Error e = WriteI32(static_cast<int32_t>(kVersion1 | static_cast<uint32_t>(type)));
        !e.ok()) {
      return e;
    }
    if (Error e = WriteString(name); !e.ok()) return e;
  } else {
    if (Error e = WriteString(name); !e.ok()) return e;
    if (Error e = WriteByte(static_cast<uint8_t>(type)); !e.ok()) return e;
  }
  return WriteI32(seq_id);
}

Error BinaryProtocol::WriteFieldBegin(std::string_view, TType type, int16_t id) {
  if (Error e = WriteByte(type); !e.ok()) return e;
  return WriteI16(id);
}

Error BinaryProtocol::WriteListBegin(TType elem, int32_t size) {
  if (Error e = WriteByte(elem); !e.ok()) return e;
  return WriteI32(size);
}

Error BinaryProtocol::WriteI16(int16_t v) {
  // Shifting is done on the unsigned value, so negative numbers keep their two's complement bits:
  // -2 goes out as ff fe.
  const uint16_t u = static_cast<uint16_t>(v);
  const uint8_t b[2] = {static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u)};
  return t_.Write(b, 2);
}

Error BinaryProtocol::WriteI32(int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  const uint8_t b[4] = {static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16),
                        static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u)};
  return t_.Write(b, 4);
}

Error BinaryProtocol::WriteI64(int64_t v) {
  const uint64_t u = static_cast<uint64_t>(v);
  uint8_t b[8];
  // i = 0 shifts by 56 and sends the top byte first; i = 7 shifts by 0 and sends the lowest.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(u >> (56 - 8 * i));
  return t_.Write(b, 8);
}

Error BinaryProtocol::WriteString(std::string_view v) {
  // The length counts bytes, not characters, and no terminator follows the text.
  if (Error e = WriteI32(static_cast<int32_t>(v.size())); !e.ok()) return e;
  return t_.Write(reinterpret_cast<const uint8_t*>(v.data()), v.size());
}

Error BinaryProtocol::WriteBinary(const std::vector<uint8_t>& v) {
  if (Error e = WriteI32(static_cast<int32_t>(v.size())); !e.ok()) return e;
  return t_.Write(v.data(), v.size());
}

Error BinaryProtocol::ReadMessageBegin(std::string* name, int* type, int32_t* seq_id) {
  int32_t first = 0;
  if (Error e = ReadI32(&first); !e.ok()) return e;
  if (first < 0) {
    const uint32_t word = static_cast<uint32_t>(first);
    if ((word & kVersionMask) != kVersion1) {
      return Error::Protocol(kProtocolBadVersion, "Bad version in ReadMessageBegin");
    }
    *type = static_cast<int>(word & 0xff);
    if (Error e = ReadString(name); !e.ok()) return e;
  } else {
    if (strict_read_) {
      return Error::Protocol(kProtocolBadVersion, "Missing version in ReadMessageBegin");
    }
    // first is already the name's length here, so the text is read with ReadBytes; ReadString
    // would take the next four bytes for another length.
    if (Error e = CheckLength(first, 1); !e.ok()) return e;
    if (Error e = ReadBytes(first, name); !e.ok()) return e;
    uint8_t t = 0;
    if (Error e = ReadByte(&t); !e.ok()) return e;
    *type = t;
  }
  return ReadI32(seq_id);
}

Error BinaryProtocol::ReadFieldBegin(TType* type, int16_t* id) {
  *id = 0;
  uint8_t t = 0;
  if (Error e = ReadByte(&t); !e.ok()) return e;
  *type = static_cast<TType>(t);
  // No id follows the stop byte; reading one would eat two bytes of whatever comes next.
  if (t == kStop) return {};
  return ReadI16(id);
}

Error BinaryProtocol::ReadListBegin(TType* elem, int32_t* size) {
  uint8_t t = 0;
  if (Error e = ReadByte(&t); !e.ok()) return e;
  *elem = static_cast<TType>(t);
  // Kept local until checked: when the count is refused *size is unchanged, though *elem is
  // already set.
  int32_t n = 0;
  if (Error e = ReadI32(&n); !e.ok()) return e;
  // Every element takes at least one byte on the wire.
  if (Error e = CheckLength(n, 1); !e.ok()) return e;
  *size = n;
  return {};
}

// Accepts any non-zero byte as true, while WriteBool sends 1.
Error BinaryProtocol::ReadBool(bool* v) {
  uint8_t b = 0;
  if (Error e = ReadByte(&b); !e.ok()) return e;
  *v = b != 0;
  return {};
}

Error BinaryProtocol::ReadByte(uint8_t* v) { return t_.ReadAll(v, 1); }

Error BinaryProtocol::ReadI16(int16_t* v) {
  uint8_t b[2];
  if (Error e = t_.ReadAll(b, 2); !e.ok()) return e;
  *v = static_cast<int16_t>((uint16_t{b[0]} << 8) | b[1]);
  return {};
}

Error BinaryProtocol::ReadI32(int32_t* v) {
  uint8_t b[4];
  if (Error e = t_.ReadAll(b, 4); !e.ok()) return e;
  *v = static_cast<int32_t>((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) |
                            (uint32_t{b[2]} << 8) | uint32_t{b[3]});
  return {};
}

Error BinaryProtocol::ReadI64(int64_t* v) {
  uint8_t b[8];
  if (Error e = t_.ReadAll(b, 8); !e.ok()) return e;
  uint64_t u = 0;
  // Earlier bytes move up by eight bits each time, so 01 followed by 02 becomes 0x0102.
  for (uint8_t x : b) u = (u << 8) | x;
  *v = static_cast<int64_t>(u);
  return {};
}

Error BinaryProtocol::ReadString(std::string* v) {
  int32_t len = 0;
  if (Error e = ReadI32(&len); !e.ok()) return e;
  if (Error e = CheckLength(len, 1); !e.ok()) return e;
  return ReadBytes(len, v);
}

Error BinaryProtocol::ReadBinary(std::vector<uint8_t>* v) {
  // Going through a string reuses the length checks and chunked reading; *v is replaced only once
  // all bytes are there.
  std::string s;
  if (Error e = ReadString(&s); !e.ok()) return e;
  v->assign(s.begin(), s.end());
  return {};
}

// The order counts: a negative length must be refused before the cast to unsigned would make it
// huge, and the limit keeps the product from overflowing for the minimum of 1 passed here. With 10
// bytes remaining, a length of 10 passes and 11 is refused.
Error BinaryProtocol::CheckLength(int64_t len, uint64_t min_bytes_each) {
  if (len < 0) {
    return Error::Protocol(kProtocolNegativeSize, "negative size " + std::to_string(len));
  }
  if (len > kMaxLength) {
    return Error::Protocol(
        kProtocolSizeLimit,
        "size " + std::to_string(len) + " exceeds the limit of " + std::to_string(kMaxLength));
  }
  const uint64_t remaining = t_.RemainingBytes();
  if (static_cast<uint64_t>(len) * min_bytes_each > remaining) {
    return Error::Protocol(kProtocolInvalidData, "size " + std::to_string(len) + " exceeds the " +
                                                     std::to_string(remaining) +
                                                     " bytes remaining");
  }
  return {};
}

// Reads len bytes in chunks, so that the text grows only with what has arrived.
Error BinaryProtocol::ReadBytes(int32_t len, std::string* out) {
  std::string s;
  std::size_t left = static_cast<std::size_t>(len);
  while (left > 0) {
    // A length of 200000 is read as three chunks of 65536 and one of 3392. *out is assigned after
    // the last one, so a failure leaves it as it was.
    const std::size_t n = std::min(left, kChunk);
    const std::size_t at = s.size();
    s.resize(at + n);
    if (Error e = t_.ReadAll(reinterpret_cast<uint8_t*>(s.data()) + at, n); !e.ok()) return e;
    left -= n;
  }
  *out = std::move(s);
  return {};
}

Error BinaryProtocol::SkipBytes(uint64_t len) {
  // One fixed buffer is overwritten again and again, so skipping needs no memory in step with len:
  // 10000 bytes go as 4096, 4096 and 1808.
  uint8_t buf[4096];
  while (len > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(len, sizeof buf));
    if (Error e = t_.ReadAll(buf, n); !e.ok()) return e;
    len -= n;
  }
  return {};
}

Error BinaryProtocol::SkipDepth(TType type, int depth) {
  switch (type) {
    case kBool:
    case kByte:
      return SkipBytes(1);
    case kI16:
      return SkipBytes(2);
    case kI32:
      return SkipBytes(4);
    case kDouble:
    case kI64:
      return SkipBytes(8);
    case kString: {
      int32_t len = 0;
      if (Error e = ReadI32(&len); !e.ok()) return e;
      if (Error e = CheckLength(len, 1); !e.ok()) return e;
      return SkipBytes(static_cast<uint64_t>(len));
    }
    default:
      break;
  }
  // A type outside the list has no known size, so the start of the next value could not be found
  // and the read has to fail.
  if (type != kStruct && type != kMap && type != kSet && type != kList) {
    return Error::Protocol(kProtocolInvalidData,
                           "unknown type " + std::to_string(static_cast<int>(type)));
  }
  // Skip starts at depth 0, so 64 nested containers pass and the 65th is refused. Scalars and
  // strings returned above and are still accepted at depth 64.
  if (depth >= kMaxSkipDepth) {
    return Error::Protocol(kProtocolDepthLimit,
                           "depth limit of " + std::to_string(kMaxSkipDepth) + " exceeded");
  }
  if (type == kStruct) {
    for (;;) {
      TType t = kStop;
      int16_t id = 0;
      if (Error e = ReadFieldBegin(&t, &id); !e.ok()) return e;
      if (t == kStop) return {};
      if (Error e = SkipDepth(t, depth + 1); !e.ok()) return e;
    }
  }
  if (type == kMap) {
    // A map sends key type, value type and count once, then key and value in turn. With a count of
    // 0 the two types are never examined.
    uint8_t k = 0, v = 0;
    if (Error e = ReadByte(&k); !e.ok()) return e;
    if (Error e = ReadByte(&v); !e.ok()) return e;
    int32_t n = 0;
    if (Error e = ReadI32(&n); !e.ok()) return e;
    if (Error e = CheckLength(n, 1); !e.ok()) return e;
    for (int32_t i = 0; i < n; ++i) {
      if (Error e = SkipDepth(static_cast<TType>(k), depth + 1); !e.ok()) return e;
      if (Error e = SkipDepth(static_cast<TType>(v), depth + 1); !e.ok()) return e;
    }
    return {};
  }
  // Sets and lists share one wire form, so ReadListBegin serves both.
  TType elem = kStop;
  int32_t n = 0;
  if (Error e = ReadListBegin(&elem, &n); !e.ok()) return e;
  for (int32_t i = 0; i < n; ++i) {
    if (Error e = SkipDepth(elem, depth + 1); !e.ok()) return e;
  }
  return {};
}

}  // namespace calc::rmq_adapter
