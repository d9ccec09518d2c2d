#pragma once
// DataMeta of the reorder buffer: one frame of one data stream, as request tasks hand frames to
// a session's worker and the worker hands results back. A plain value; copy or move freely.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vemor/protocol/v2.h"

namespace vemor::buffer {

struct DataMeta {
  std::optional<std::string> Data;                 // the payload bytes; an item may carry none
  std::string DataId;                              // name of the stream the frame belongs to
  uint64_t FrameId = 0;                            // the frame's number within its stream
  int64_t Status = 0;                              // 0 begin, 1 continue, 2 end, 3 once
  int64_t DataType = 0;                            // 0 text, 1 audio, 2 image, 3 video
  std::shared_ptr<const protocol::MetaDesc> Desc;  // name, data type and attribute pairs
};

}  // namespace vemor::buffer
