#pragma once
// The v1 engine messages (schema "engservice.proto", package protocol): MetaData, EngInputData
// and EngOutputData. Same codec properties as the v2 messages (see v2.h); in addition an entry
// of the text-to-bytes map `desc` with an empty value is written with its key only.
//
// Thread-safety: plain values, one owner at a time; the name tables are read-only. Nothing
// blocks.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace brask::utils::wire {
class Writer;
}

namespace vemor::protocol {

namespace wire {
using brask::utils::wire::Writer;
}

// One data item.
struct MetaData {
  // No OTHER in v1; the value 4 travels as a number all the same.
  enum DataType : int32_t { TEXT = 0, AUDIO = 1, IMAGE = 2, VIDEO = 3 };
  enum DataStatus : int32_t { BEGIN = 0, CONTINUE = 1, END = 2, ONCE = 3 };

  std::string data_id;                      // 1
  uint32_t frame_id = 0;                    // 2
  DataType data_type = TEXT;                // 3
  DataStatus status = BEGIN;                // 4
  std::string format;                       // 5
  std::string encoding;                     // 6
  std::string data;                         // 7
  std::map<std::string, std::string> desc;  // 8: text to bytes
  std::string unknown_fields;

  size_t ByteSize() const;
  std::string Encode() const;
  void EncodeTo(wire::Writer& w) const;
  base::Status Decode(std::string_view bytes);
  base::Status MergeFrom(std::string_view bytes);
  void Merge(const MetaData& src);
  void Clear() { *this = MetaData(); }
  void DiscardUnknown() { unknown_fields.clear(); }
  std::string String() const;
  void AppendText(std::string& out) const;
  bool operator==(const MetaData&) const = default;
};
using MetaData_DataType = MetaData::DataType;
using MetaData_DataStatus = MetaData::DataStatus;

// The request.
struct EngInputData {
  enum DataStatus : int32_t { BEGIN = 0, CONTINUE = 1, END = 2, ONCE = 3 };

  std::map<std::string, std::string> eng_param;  // 1
  std::vector<MetaData> data_list;               // 2
  DataStatus status = BEGIN;                     // 3
  uint32_t sync_id = 0;                          // 4
  std::string unknown_fields;

  size_t ByteSize() const;
  std::string Encode() const;
  base::Status Decode(std::string_view bytes);
  base::Status MergeFrom(std::string_view bytes);
  void Merge(const EngInputData& src);
  void Clear() { *this = EngInputData(); }
  void DiscardUnknown();
  std::string String() const;
  bool operator==(const EngInputData&) const = default;
};
using EngInputData_DataStatus = EngInputData::DataStatus;

// The response.
struct EngOutputData {
  enum DataStatus : int32_t { BEGIN = 0, CONTINUE = 1, END = 2, ONCE = 3 };

  int32_t ret = 0;                  // 1
  std::string err;                  // 2
  DataStatus status = BEGIN;        // 3
  std::vector<MetaData> data_list;  // 4
  std::string unknown_fields;

  size_t ByteSize() const;
  std::string Encode() const;
  base::Status Decode(std::string_view bytes);
  base::Status MergeFrom(std::string_view bytes);
  void Merge(const EngOutputData& src);
  void Clear() { *this = EngOutputData(); }
  void DiscardUnknown();
  std::string String() const;
  bool operator==(const EngOutputData&) const = default;
};
using EngOutputData_DataStatus = EngOutputData::DataStatus;

const std::map<int32_t, std::string>& MetaData_DataType_name();
const std::map<std::string, int32_t>& MetaData_DataType_value();
const std::map<int32_t, std::string>& MetaData_DataStatus_name();
const std::map<std::string, int32_t>& MetaData_DataStatus_value();
const std::map<int32_t, std::string>& EngInputData_DataStatus_name();
const std::map<std::string, int32_t>& EngInputData_DataStatus_value();
const std::map<int32_t, std::string>& EngOutputData_DataStatus_name();
const std::map<std::string, int32_t>& EngOutputData_DataStatus_value();

}  // namespace vemor::protocol
