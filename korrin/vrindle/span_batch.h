#pragma once
// SpanBatch: the body that spans leave the process in. Parallel lists of texts, entry i of each
// list belonging to span i, plus the sender's endpoint (schema proto/span_batch.proto):
//   1 traceIds, 2 names, 3 ids, 4 timestamps, 5 durations, 6 annotations, 7 tags (repeated
//   string), 8 endpoint (string). Every number is decimal text.
// Our own proto3 codec: fields in number order, every list element written (empty ones too),
// the endpoint only when not empty. Decoding takes records in any order, skips other field
// numbers by their wire type and never reads outside its input.
// Plain value type; not synchronised.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "korrin/vrindle/vrindle.h"

namespace korrin::vrindle {

// Decoding failures compared by identity.
const base::Status&
ErrInvalidLengthSpanBatch();  // "proto: negative length found during unmarshaling"
const base::Status& ErrIntOverflowSpanBatch();  // "proto: integer overflow"
// Input that ends inside a record.
const base::Status& ErrUnexpectedEOF();  // "unexpected EOF"

struct SpanBatch {
  std::vector<std::string> TraceIds;
  std::vector<std::string> Names;
  std::vector<std::string> Ids;
  std::vector<std::string> Timestamps;
  std::vector<std::string> Durations;
  std::vector<std::string> Annotations;
  std::vector<std::string> Tags;
  std::string Endpoint;

  size_t Size() const;
  base::Result<std::string> Marshal() const;
  // Writes into buf (at least Size() bytes); the number of bytes written.
  base::Result<size_t> MarshalTo(char* buf, size_t len) const;
  // Appends the decoded records to this message (the endpoint is replaced).
  base::Status Unmarshal(std::string_view data);
  void Reset() { *this = SpanBatch(); }
  // Compact text form: name:"value" pairs separated by single blanks.
  std::string String() const;

  const std::vector<std::string>& GetTraceIds() const { return TraceIds; }
  const std::vector<std::string>& GetNames() const { return Names; }
  const std::vector<std::string>& GetIds() const { return Ids; }
  const std::vector<std::string>& GetTimestamps() const { return Timestamps; }
  const std::vector<std::string>& GetDurations() const { return Durations; }
  const std::vector<std::string>& GetAnnotations() const { return Annotations; }
  const std::vector<std::string>& GetTags() const { return Tags; }
  const std::string& GetEndpoint() const { return Endpoint; }
};

// The encoded batch of the spans in order, with the library's endpoint. An unexpected failure
// inside is logged (site "serialize error") and gives empty bytes and no error.
base::Result<std::string> SerializeSpans(Library& lib, const std::vector<SpanPtr>& spans);

}  // namespace korrin::vrindle
