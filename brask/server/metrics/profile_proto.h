#pragma once
// brask/server/metrics/profile_proto.h: builds and encodes a profile in the pprof profile.proto
// form (the message "perftools.profiles.Profile"), without the protobuf library.
//
// Mappings come from the text of /proc/self/maps (executable, file-backed regions); locations
// carry addresses only (has_functions false), so the profile viewer symbolises them from the
// mapped files. Identical addresses share one location.
//
// Thread-safety: a builder belongs to one task. Nothing blocks.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brask::server::pprof {

class ProfileBuilder {
 public:
  ProfileBuilder();

  int64_t Str(const std::string& s);  // index in the string table ("" is 0)
  void AddSampleType(const std::string& type, const std::string& unit);
  void SetPeriod(const std::string& type, const std::string& unit, int64_t period);
  void SetDefaultSampleType(const std::string& type);
  void SetTime(int64_t time_nanos, int64_t duration_nanos);
  // Adds the executable, file-backed regions of a /proc/<pid>/maps text.
  void AddMappings(std::string_view maps_text);
  // One sample: its stack (leaf first) and one value per sample type.
  void AddSample(const std::vector<uint64_t>& stack, const std::vector<int64_t>& values);

  std::string Encode() const;  // the serialised message (not compressed)

 private:
  struct Mapping {
    uint64_t id, start, limit, offset;
    int64_t filename;
  };
  struct Location {
    uint64_t id, mapping_id, address;
  };
  struct Sample {
    std::vector<uint64_t> location_ids;
    std::vector<int64_t> values;
  };
  uint64_t LocationFor(uint64_t address);

  std::vector<std::string> strings_;
  std::unordered_map<std::string, int64_t> string_index_;
  std::vector<std::pair<int64_t, int64_t>> sample_types_;
  std::pair<int64_t, int64_t> period_type_{0, 0};
  int64_t period_ = 0;
  int64_t default_sample_type_ = 0;
  int64_t time_nanos_ = 0;
  int64_t duration_nanos_ = 0;
  std::vector<Mapping> mappings_;
  std::vector<Location> locations_;
  std::unordered_map<uint64_t, uint64_t> location_by_address_;
  std::vector<Sample> samples_;
};

// Protobuf wire helpers, shared with the tests' reader.
void PutVarint(std::string& out, uint64_t v);
void PutTag(std::string& out, int field, int wire_type);

}  // namespace brask::server::pprof
