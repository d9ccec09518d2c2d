#pragma once
// The event's wire form: the Avro binary encoding (no container, no framing) of one record
// "Event" in namespace "org.korrin.tharn.v2.event", as Flume readers and the spill file expect,
// and the hourly table/bucket name read from the time inside a sid.
// All functions are pure apart from logging and thread-safe.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "korrin/zandle/event.h"

namespace korrin::zandle {

// The record's schema, for readers that decode the bytes with a generic Avro library.
extern const char kEventSchema[];

// The event as one Avro record. Fails with "EVENT_SCHEMA error" (and no bytes) when Type or
// Syncid does not fit the schema's 32-bit "int", or a media slot is empty.
base::Result<std::vector<std::uint8_t>> Serialize(const EventData& ev);

// Decodes one record from the front of bytes (bytes after it are ignored). On malformed or
// truncated input logs "de-serialize record error : <reason>" and returns null. Never allocates
// from a length or count beyond the bytes that remain.
std::shared_ptr<EventData> Deserialize(std::span<const std::uint8_t> bytes);

// "zandle-YYYY-MM-DD-HH" (local time) from the hexadecimal milliseconds at positions 14 to 24
// of a 32-byte sid; "" (and an error log) for another length or non-hexadecimal digits.
std::string ParseSidTs2SaveName(std::string_view sid);

// "zandle-YYYY-MM-DD-HH" of an instant, in local time (the hourly table and bucket name).
std::string HourName(std::int64_t unix_seconds);

}  // namespace korrin::zandle
