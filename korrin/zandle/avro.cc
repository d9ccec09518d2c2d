/*
 * Turns an event into Avro binary bytes and back, and derives hourly names from a time. Serialize
 * walks the event twice: the first pass adds up exact sizes and refuses what cannot be encoded,
 * the second writes through an Encoder into a buffer of that size, so both passes must cover the
 * same fields. Deserialize reads the fields in the same order through a Decoder whose first error
 * sticks, which lets it check for failure once at the end. ParseSidTs2SaveName takes milliseconds
 * out of a sid and hands seconds to HourName.
 */
#include "korrin/zandle/avro.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>

#include "korrin/zandle/log.h"

namespace korrin::zandle {

// Serialize and Deserialize do not consult this text; they hard-code its field order and types. A
// change here must be matched by hand in both, including the sizing pass of Serialize.
const char kEventSchema[] = R"({
  "type": "record",
  "name": "Event",
  "namespace": "org.korrin.tharn.v2.event",
  "fields": [
    {"name": "type", "type": "int"},
    {"name": "sid", "type": "string"},
    {"name": "uid", "type": "string"},
    {"name": "syncid", "type": "int"},
    {"name": "sub", "type": "string"},
    {"name": "timestamp", "type": "long"},
    {"name": "name", "type": "string"},
    {"name": "endpoint", "type": "string"},
    {"name": "tags", "type": {"type": "map", "values": "string"}},
    {"name": "outputs", "type": {"type": "map", "values": {"type": "array", "items": "string"}}},
    {"name": "descs", "type": {"type": "array", "items": "string"}},
    {"name": "media", "type": {"type": "array", "items": {
      "type": "record",
      "name": "Medium",
      "fields": [
        {"name": "key", "type": "string"},
        {"name": "type", "type": "string"},
        {"name": "header", "type": "string"},
        {"name": "data", "type": "bytes"}
      ]}}}
  ]
})";

namespace {

// ---- encoding -----------------------------------------------------------------------------

std::size_t VarintSize(std::uint64_t v) {
  // Zero still takes one byte, hence the start at 1. Each further group of 7 bits adds one, so 127
  // gives 1 and 128 gives 2.
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Maps small magnitudes of either sign to small unsigned values: 0, -1, 1, -2 become 0, 1, 2, 3.
// The left shift works on the unsigned value to avoid signed overflow, and v >> 63 is all ones for
// a negative v, which flips the bits.
std::uint64_t ZigZag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

std::size_t LongSize(std::int64_t v) { return VarintSize(ZigZag(v)); }
std::size_t TextSize(std::size_t n) { return LongSize(static_cast<std::int64_t>(n)) + n; }
// A block of count entries and its end marker; an empty one is the end marker alone.
std::size_t BlockOverhead(std::size_t count) {
  return count == 0 ? 1 : LongSize(static_cast<std::int64_t>(count)) + 1;
}

// Writes at a raw pointer without a bounds check, so the caller must first reserve the size
// computed with the helpers above.
class Encoder {
 public:
  explicit Encoder(std::uint8_t* p) : p_(p) {}
  void Long(std::int64_t v) {
    std::uint64_t u = ZigZag(v);
    while (u >= 0x80) {
      *p_++ = static_cast<std::uint8_t>(u | 0x80);
      u >>= 7;
    }
    *p_++ = static_cast<std::uint8_t>(u);
  }
  void Bytes(const void* data, std::size_t n) {
    Long(static_cast<std::int64_t>(n));
    // memcpy must not be given a null pointer even for zero bytes, and an empty view may hold one.
    if (n > 0) std::memcpy(p_, data, n);
    p_ += n;
  }
  void Text(std::string_view s) { Bytes(s.data(), s.size()); }
  void BlockStart(std::size_t count) {
    // A count of zero is itself the end marker, which End() writes. Writing it here too would put
    // a stray zero byte into the record.
    if (count > 0) Long(static_cast<std::int64_t>(count));
  }
  void End() { *p_++ = 0; }
  std::uint8_t* pos() const { return p_; }

 private:
  std::uint8_t* p_;
};

bool FitsInt(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() &&
         v <= std::numeric_limits<std::int32_t>::max();
}

// ---- decoding -----------------------------------------------------------------------------

class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> in) : p_(in.data()), end_(in.data() + in.size()) {}

  // Once an error is set, the read methods return 0 or an empty string and consume nothing more,
  // so callers may chain reads and test this afterwards.
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

  std::int64_t Long() { return ReadVarint(10); }
  std::int32_t Int() {
    // Five bytes can carry 35 bits, so the length limit alone does not keep the value within 32
    // bits and the range check is still needed.
    const std::int64_t v = ReadVarint(5);
    if (!failed() && !FitsInt(v)) Fail("int out of range");
    return failed() ? 0 : static_cast<std::int32_t>(v);
  }
  std::string Text() {
    const std::size_t n = Length();
    if (failed()) return {};
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }
  // Entries in the next block; 0 at the end marker. Negative counts carry a byte size.
  std::int64_t BlockCount() {
    std::int64_t count = Long();
    if (failed()) return 0;
    if (count < 0) {
      // The lowest 64-bit value has no positive counterpart, so negating it below would overflow.
      if (count == std::numeric_limits<std::int64_t>::min()) {
        Fail("block count out of range");
        return 0;
      }
      count = -count;
      // The byte size has to be read to get past it, but only its sign is checked; the entries are
      // decoded one by one either way.
      const std::int64_t size = Long();
      if (!failed() && size < 0) Fail("negative block size");
      if (failed()) return 0;
    }
    return count;
  }

 private:
  void Fail(std::string reason) {
    // Keeps the first reason, which is the one Deserialize logs.
    if (error_.empty()) error_ = std::move(reason);
  }
  std::size_t Length() {
    const std::int64_t n = Long();
    if (failed()) return 0;
    if (n < 0) {
      Fail("negative length");
      return 0;
    }
    // Compares with the bytes that remain instead of advancing p_ by n, which could overflow the
    // pointer. Text() relies on this check before it allocates and copies.
    if (static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(end_ - p_)) {
      Fail("length beyond the end of input");
      return 0;
    }
    return static_cast<std::size_t>(n);
  }
  std::int64_t ReadVarint(int max_bytes) {
    if (failed()) return 0;
    std::uint64_t u = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (p_ == end_) {
        Fail("unexpected end of input");
        return 0;
      }
      const std::uint8_t b = *p_++;
      u |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) {
        // Undoes ZigZag: the second operand is 0 for an even u and all ones for an odd one. For u
        // = 3 this is 1 with its bits flipped, which is -2.
        return static_cast<std::int64_t>((u >> 1) ^ (~(u & 1) + 1));
      }
    }
    Fail("variable-length integer too long");
    return 0;
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::string error_;
};

// Reads the blocks of an array or map, calling item() once per entry until the end marker.
template <typename F>
void ReadBlocks(Decoder& d, F item) {
  for (;;) {
    const std::int64_t count = d.BlockCount();
    if (d.failed() || count == 0) return;
    for (std::int64_t i = 0; i < count; ++i) {
      item();
      if (d.failed()) return;  // every entry consumes input, so this loop is bounded by it
    }
  }
}

}  // namespace

base::Result<std::vector<std::uint8_t>> Serialize(const EventData& ev) {
  if (!FitsInt(ev.Type) || !FitsInt(ev.Syncid)) return base::Status("EVENT_SCHEMA error");
  std::size_t size = LongSize(ev.Type) + TextSize(ev.Sid.size()) + TextSize(ev.Uid.size()) +
                     LongSize(ev.Syncid) + TextSize(ev.Sub.size()) + LongSize(ev.Timestamp) +
                     TextSize(ev.Name.size()) + TextSize(ev.Endpoint.size());
  size += BlockOverhead(ev.Tags.size());
  for (const auto& [k, v] : ev.Tags) size += TextSize(k.size()) + TextSize(v.size());
  size += BlockOverhead(ev.Outputs.size());
  for (const auto& [k, list] : ev.Outputs) {
    size += TextSize(k.size()) + BlockOverhead(list.size());
    for (const auto& v : list) size += TextSize(v.size());
  }
  size += BlockOverhead(ev.Descs.size());
  for (const auto& d : ev.Descs) size += TextSize(d.size());
  size += BlockOverhead(ev.Medias.size());
  for (const auto& m : ev.Medias) {
    // Refusing an empty slot in the sizing pass lets the writing pass below dereference each
    // medium without a check.
    if (!m) return base::Status("EVENT_SCHEMA error");
    size += TextSize(m->Key.size()) + TextSize(m->Type.size()) + TextSize(m->Header.size()) +
            TextSize(m->Data.size());
  }

  std::vector<std::uint8_t> out(size);
  Encoder e(out.data());
  e.Long(ev.Type);
  e.Text(ev.Sid);
  e.Text(ev.Uid);
  e.Long(ev.Syncid);
  e.Text(ev.Sub);
  e.Long(ev.Timestamp);
  e.Text(ev.Name);
  e.Text(ev.Endpoint);
  e.BlockStart(ev.Tags.size());
  for (const auto& [k, v] : ev.Tags) {
    e.Text(k);
    e.Text(v);
  }
  e.End();
  e.BlockStart(ev.Outputs.size());
  for (const auto& [k, list] : ev.Outputs) {
    e.Text(k);
    e.BlockStart(list.size());
    for (const auto& v : list) e.Text(v);
    e.End();
  }
  e.End();
  e.BlockStart(ev.Descs.size());
  for (const auto& d : ev.Descs) e.Text(d);
  e.End();
  e.BlockStart(ev.Medias.size());
  for (const auto& m : ev.Medias) {
    e.Text(m->Key);
    e.Text(m->Type);
    e.Text(m->Header);
    e.Bytes(m->Data.data(), m->Data.size());
  }
  e.End();
  return out;
}

std::shared_ptr<EventData> Deserialize(std::span<const std::uint8_t> bytes) {
  Decoder d(bytes);
  auto ev = std::make_shared<EventData>();
  // The bytes carry no field names or type marks, so the order of these reads is the only thing
  // that assigns values to fields.
  ev->Type = d.Int();
  ev->Sid = d.Text();
  ev->Uid = d.Text();
  ev->Syncid = d.Int();
  ev->Sub = d.Text();
  ev->Timestamp = d.Long();
  ev->Name = d.Text();
  ev->Endpoint = d.Text();
  ReadBlocks(d, [&] {
    std::string k = d.Text();
    std::string v = d.Text();
    // A key that appears twice keeps its last value. The failure check keeps a half-read entry out
    // of the map.
    if (!d.failed()) ev->Tags[std::move(k)] = std::move(v);
  });
  ReadBlocks(d, [&] {
    std::string k = d.Text();
    std::vector<std::string> list;
    ReadBlocks(d, [&] {
      std::string v = d.Text();
      if (!d.failed()) list.push_back(std::move(v));
    });
    // A repeated key replaces the earlier list; only blocks within one list are joined.
    if (!d.failed()) ev->Outputs[std::move(k)] = std::move(list);
  });
  ReadBlocks(d, [&] {
    std::string v = d.Text();
    if (!d.failed()) ev->Descs.push_back(std::move(v));
  });
  ReadBlocks(d, [&] {
    auto m = std::make_shared<Medium>();
    m->Key = d.Text();
    m->Type = d.Text();
    m->Header = d.Text();
    // Avro encodes "bytes" and "string" alike, as a length followed by the raw bytes, so Text()
    // serves for both.
    std::string data = d.Text();
    if (d.failed()) return;
    m->Data = SharedBytes::Of(std::make_shared<const std::string>(std::move(data)));
    ev->Medias.push_back(std::move(m));
  });
  if (d.failed()) {
    errorf("de-serialize record error : %v", d.error());
    return nullptr;
  }
  return ev;
}

std::string ParseSidTs2SaveName(std::string_view sid) {
  if (sid.size() != 32) {
    errorf("invalid sid : %s for parse save name", sid);
    return "";
  }
  std::int64_t ms = 0;
  // Takes the characters at 14 to 24 as one hexadecimal number, most significant digit first.
  for (char c : sid.substr(14, 11)) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      errorf("invalid sid : %s to parse time", sid);
      return "";
    }
    ms = ms * 16 + digit;  // 11 digits fit easily in 64 bits
  }
  // For the digits 18bcfe56800, ms is 1700000000000, and the division drops the milliseconds to
  // give 1700000000.
  return HourName(ms / 1000);
}

std::string HourName(std::int64_t unix_seconds) {
  static std::once_flag tz_once;
  // localtime_r is not required to load the time zone itself, so tzset runs before its first use
  // here, once even when threads race.
  std::call_once(tz_once, [] { tzset(); });
  const std::time_t secs = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  std::snprintf(buf, sizeof buf, "zandle-%04d-%02d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour);
  return buf;
}

}  // namespace korrin::zandle
