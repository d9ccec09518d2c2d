#pragma once
// JSON helpers of the discovery client (internal): reading with keys matched without regard to
// letter case and strict value kinds, writing decoded values in the compact form, and the %v
// rendering of decoded values for log lines. Pure and thread-safe.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/compact_json.h"
#include "base/status.h"

namespace pelkin::common::json {

using Ordered = nlohmann::ordered_json;

// Parses text after replacing invalid UTF-8 bytes by U+FFFD; a syntax error is the reader's text.
base::Result<Ordered> ParseOrdered(std::string_view text);
base::Result<nlohmann::json> ParseSorted(std::string_view text);

// The last member of obj whose key equals name without regard to letter case; null when none.
const Ordered* Member(const Ordered& obj, std::string_view name);

// Field readers: an absent member or a JSON null leaves out as it is; a value of another kind
// is a type error naming the field.
base::Status ReadString(const Ordered* v, std::string_view field, std::string& out);
base::Status ReadBool(const Ordered* v, std::string_view field, bool& out);
base::Status ReadStringList(const Ordered* v, std::string_view field,
                            std::vector<std::string>& out);
base::Status TypeError(const Ordered& v, std::string_view field, std::string_view want);

// Writes a decoded value: objects with members sorted by name, every number as a double.
void Write(base::CompactJson& w, const nlohmann::json& v);
// %v of a decoded value: map[k:v ...], [a b], numbers as doubles, <nil> for null.
std::string V(const nlohmann::json& v);

}  // namespace pelkin::common::json
