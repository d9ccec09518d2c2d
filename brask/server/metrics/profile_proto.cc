/*
 * Collects a profile in vectors and writes it out as protobuf bytes by hand. Strings are interned
 * into a table and referred to by index, and mappings and locations get ids from 1, so that 0 can
 * mean none and be left out of the output. AddMappings has to run before AddSample, because a
 * location's mapping is looked up once, when its address is first seen, and then kept. Encode only
 * reads the builder and can be repeated.
 */
#include "brask/server/metrics/profile_proto.h"

#include <cstdlib>

namespace brask::server::pprof {
namespace {

constexpr int kVarint = 0;
constexpr int kLen = 2;

// A negative value is cast to unsigned and takes ten bytes, as protobuf's int64 does.
void PutInt(std::string& out, int field, int64_t v) {
  if (v == 0) return;  // proto3: zero is the default and is not written
  PutTag(out, field, kVarint);
  PutVarint(out, static_cast<uint64_t>(v));
}
// Writes a field even when b is empty; the string table depends on this for its first entry.
void PutBytes(std::string& out, int field, std::string_view b) {
  PutTag(out, field, kLen);
  PutVarint(out, b.size());
  out.append(b.data(), b.size());
}
// Zeros inside the list are written, unlike in PutInt, because each value belongs to the sample
// type at its position.
template <typename T>
void PutPacked(std::string& out, int field, const std::vector<T>& vs) {
  if (vs.empty()) return;
  std::string body;
  for (T v : vs) PutVarint(body, static_cast<uint64_t>(v));
  PutBytes(out, field, body);
}

}  // namespace

// Seven bits a byte, lowest first, with the high bit set on all but the last: 300 becomes 0xac
// 0x02.
void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Field 6 with wire type 2 gives 6 * 8 + 2 = 50.
void PutTag(std::string& out, int field, int wire_type) {
  PutVarint(out, (static_cast<uint64_t>(field) << 3) | static_cast<uint64_t>(wire_type));
}

// Takes index 0 for the empty string, so that an index left out as zero reads back as empty.
ProfileBuilder::ProfileBuilder() { Str(""); }

int64_t ProfileBuilder::Str(const std::string& s) {
  auto it = string_index_.find(s);
  if (it != string_index_.end()) return it->second;
  const int64_t i = static_cast<int64_t>(strings_.size());
  strings_.push_back(s);
  string_index_.emplace(s, i);
  return i;
}

void ProfileBuilder::AddSampleType(const std::string& type, const std::string& unit) {
  sample_types_.emplace_back(Str(type), Str(unit));
}

void ProfileBuilder::SetPeriod(const std::string& type, const std::string& unit, int64_t period) {
  period_type_ = {Str(type), Str(unit)};
  period_ = period;
}

void ProfileBuilder::SetDefaultSampleType(const std::string& type) {
  default_sample_type_ = Str(type);
}

void ProfileBuilder::SetTime(int64_t time_nanos, int64_t duration_nanos) {
  time_nanos_ = time_nanos;
  duration_nanos_ = duration_nanos;
}

// A line: "start-end perms offset dev inode [path]".
void ProfileBuilder::AddMappings(std::string_view maps_text) {
  std::size_t pos = 0;
  while (pos < maps_text.size()) {
    std::size_t nl = maps_text.find('\n', pos);
    if (nl == std::string_view::npos) nl = maps_text.size();
    const std::string line(maps_text.substr(pos, nl - pos));
    pos = nl + 1;
    char* end = nullptr;
    const char* p = line.c_str();
    const uint64_t start = std::strtoull(p, &end, 16);
    // A line that does not fit the format is passed over, not reported.
    if (end == p || *end != '-') continue;
    p = end + 1;
    const uint64_t limit = std::strtoull(p, &end, 16);
    if (end == p || *end != ' ') continue;
    p = end + 1;
    // Four permission characters and the one after them must exist before they are read.
    if (line.size() < static_cast<std::size_t>(p - line.c_str()) + 5) continue;
    const std::string perms(p, 4);
    p += 4;
    const uint64_t offset = std::strtoull(p, &end, 16);
    if (end == p) continue;
    p = end;
    // skip dev and inode
    for (int field = 0; field < 2; ++field) {
      while (*p == ' ') ++p;
      while (*p && *p != ' ') ++p;
    }
    while (*p == ' ') ++p;
    const std::string path(p);
    // Keeps regions that hold code from a file; data regions, anonymous ones and names such as
    // [stack] drop out.
    if (perms.size() < 3 || perms[2] != 'x' || path.empty() || path[0] != '/') continue;
    if (limit <= start) continue;
    mappings_.push_back(Mapping{mappings_.size() + 1, start, limit, offset, Str(path)});
  }
}

uint64_t ProfileBuilder::LocationFor(uint64_t address) {
  auto it = location_by_address_.find(address);
  if (it != location_by_address_.end()) return it->second;
  uint64_t mapping_id = 0;
  // limit is exclusive. An address in no mapping still gets a location, with mapping id 0.
  for (const Mapping& m : mappings_)
    if (address >= m.start && address < m.limit) {
      mapping_id = m.id;
      break;
    }
  const uint64_t id = locations_.size() + 1;
  locations_.push_back(Location{id, mapping_id, address});
  location_by_address_.emplace(address, id);
  return id;
}

void ProfileBuilder::AddSample(const std::vector<uint64_t>& stack,
                               const std::vector<int64_t>& values) {
  Sample s;
  s.location_ids.reserve(stack.size());
  for (uint64_t a : stack) s.location_ids.push_back(LocationFor(a));
  s.values = values;
  samples_.push_back(std::move(s));
}

std::string ProfileBuilder::Encode() const {
  std::string out;
  for (const auto& [type, unit] : sample_types_) {  // 1: sample_type
    std::string vt;
    PutInt(vt, 1, type);
    PutInt(vt, 2, unit);
    PutBytes(out, 1, vt);
  }
  for (const Sample& s : samples_) {  // 2: sample
    std::string b;
    PutPacked(b, 1, s.location_ids);
    PutPacked(b, 2, s.values);
    PutBytes(out, 2, b);
  }
  for (const Mapping& m : mappings_) {  // 3: mapping
    std::string b;
    PutInt(b, 1, static_cast<int64_t>(m.id));
    PutInt(b, 2, static_cast<int64_t>(m.start));
    PutInt(b, 3, static_cast<int64_t>(m.limit));
    PutInt(b, 4, static_cast<int64_t>(m.offset));
    PutInt(b, 5, m.filename);
    PutBytes(out, 3, b);
  }
  for (const Location& l : locations_) {  // 4: location
    std::string b;
    PutInt(b, 1, static_cast<int64_t>(l.id));
    PutInt(b, 2, static_cast<int64_t>(l.mapping_id));
    PutInt(b, 3, static_cast<int64_t>(l.address));
    PutBytes(out, 4, b);
  }
  // A string's position in the output is its index, so the table is written in order and whole.
  for (const std::string& s : strings_) PutBytes(out, 6, s);  // 6: string_table
  PutInt(out, 9, time_nanos_);
  PutInt(out, 10, duration_nanos_);
  if (period_type_.first != 0 || period_type_.second != 0) {  // 11: period_type
    std::string vt;
    PutInt(vt, 1, period_type_.first);
    PutInt(vt, 2, period_type_.second);
    PutBytes(out, 11, vt);
  }
  PutInt(out, 12, period_);
  PutInt(out, 14, default_sample_type_);
  return out;
}

}  // namespace brask::server::pprof
