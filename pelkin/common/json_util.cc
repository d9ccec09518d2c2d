/*
 * Turns JSON text into values and decoded values back into text. Parsed text goes either into an
 * Ordered value, from which Member picks fields for the Read functions, or into a key-sorted
 * nlohmann::json value, the type that Write and V walk recursively. Failures come back as a
 * base::Status, and no state is kept between calls.
 */
#include "pelkin/common/json_util.h"

#include <cctype>

#include "base/format.h"

namespace pelkin::common::json {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast to unsigned char is required: std::tolower has undefined behaviour for negative
    // values, which bytes above 127 have where char is signed.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

template <typename J>
base::Result<J> Parse(std::string_view text) {
  const std::string clean = base::ToValidUtf8(text);
  // The library reports syntax errors by throwing; they are turned into a Status here so that
  // callers see only a Result. Empty text is a syntax error too.
  try {
    return J::parse(clean);
  } catch (const std::exception& e) {
    return base::Status(e.what());
  }
}

double AsDouble(const nlohmann::json& v) {
  // The unsigned test has to come first because is_number_integer is also true for unsigned
  // values. Read as int64_t, 18446744073709551615 would turn into -1.
  if (v.is_number_unsigned()) return static_cast<double>(v.get<uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<int64_t>());
  return v.get<double>();
}

}  // namespace

base::Result<Ordered> ParseOrdered(std::string_view text) { return Parse<Ordered>(text); }
base::Result<nlohmann::json> ParseSorted(std::string_view text) {
  return Parse<nlohmann::json>(text);
}

const Ordered* Member(const Ordered& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const Ordered* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    // There is no early exit, so a later match replaces an earlier one: in {"Name":1,"name":2} a
    // search for "NAME" gives 2. The pointer refers into obj and is valid only as long as obj is
    // alive and unchanged.
    if (EqualFold(it.key(), name)) found = &it.value();
  }
  return found;
}

base::Status TypeError(const Ordered& v, std::string_view field, std::string_view want) {
  return base::Status("json: cannot unmarshal " + std::string(v.type_name()) + " into field " +
                      std::string(field) + " of type " + std::string(want));
}

base::Status ReadString(const Ordered* v, std::string_view field, std::string& out) {
  if (v == nullptr || v->is_null()) return base::OkStatus();
  if (!v->is_string()) return TypeError(*v, field, "string");
  out = v->get<std::string>();
  return base::OkStatus();
}

base::Status ReadBool(const Ordered* v, std::string_view field, bool& out) {
  if (v == nullptr || v->is_null()) return base::OkStatus();
  if (!v->is_boolean()) return TypeError(*v, field, "bool");
  out = v->get<bool>();
  return base::OkStatus();
}

base::Status ReadStringList(const Ordered* v, std::string_view field,
                            std::vector<std::string>& out) {
  if (v == nullptr || v->is_null()) return base::OkStatus();
  if (!v->is_array()) return TypeError(*v, field, "[]string");
  // The list is collected aside and moved to out at the end, so a bad element leaves out
  // untouched. A null element becomes an empty string: ["a",null] gives "a" and "".
  std::vector<std::string> list;
  for (const auto& e : *v) {
    std::string s;
    if (base::Status st = ReadString(&e, field, s); !st.ok()) return st;
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return base::OkStatus();
}

void Write(base::CompactJson& w, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      w.BeginObject();
      for (const auto& [k, e] : v.items()) {
        w.Key(k);
        Write(w, e);
      }
      w.EndObject();
      break;
    case nlohmann::json::value_t::array:
      w.BeginArray();
      for (const auto& e : v) Write(w, e);
      w.EndArray();
      break;
    case nlohmann::json::value_t::string:
      w.String(v.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::boolean:
      w.Bool(v.get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Integers pass through double as well, so those beyond 2^53 can lose their last digits:
      // 9007199254740993 becomes 9007199254740992.
      w.Number(AsDouble(v));
      break;
    default:
      w.Null();
  }
}

std::string V(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      std::vector<std::pair<std::string, std::string>> pairs;
      for (const auto& [k, e] : v.items()) pairs.emplace_back(k, V(e));
      // The pairs are already sorted, since nlohmann::json keeps object members in key order.
      return base::FormatMap(std::move(pairs), /*in_key_order=*/true);
    }
    case nlohmann::json::value_t::array: {
      std::vector<std::string> items;
      for (const auto& e : v) items.push_back(V(e));
      return base::FormatList(items);
    }
    case nlohmann::json::value_t::string:
      // Strings are rendered without quotes or escapes, also inside lists and maps, so the result
      // is for reading and cannot be parsed back.
      return v.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return base::FormatFloat(AsDouble(v));
    default:
      return "<nil>";
  }
}

}  // namespace pelkin::common::json
