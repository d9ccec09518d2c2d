/*
 * Turns TOML text into the settings record and the record into JSON. DecodeCalcToml parses the
 * text, copies the record and hands the copy's fields to the typed readers, which share one
 * contract: an absent key is ok and leaves the output as it was, while a value of another type
 * gives an error naming table and key. The copy replaces the record only after both tables have
 * decoded, so a text with one bad value changes no setting.
 */
#include "calc/config.h"

#include <strings.h>

#include <sstream>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

namespace calc {
namespace {

// The node of table t named name: the exact key first, else one equal without regard to case.
const toml::node* Find(const toml::table& t, std::string_view name) {
  if (const toml::node* n = t.get(name)) return n;
  for (const auto& [k, v] : t) {
    const std::string_view key = k.str();
    // The lengths are compared first because strncasecmp looks at no more than name.size()
    // characters: without that, "topics" would match "topic".
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return &v;
    }
  }
  return nullptr;
}

std::string TypeName(const toml::node& n) {
  std::ostringstream s;
  s << n.type();
  return s.str();
}

// For queue_size = "5" the text reads: toml: calc.queue_size: cannot decode string into integer.
base::Status WrongType(std::string_view table, std::string_view key, const char* want,
                       const toml::node& n) {
  return base::Status("toml: " + std::string(table) + "." + std::string(key) + ": cannot decode " +
                      TypeName(n) + " into " + want);
}

base::Status Int(const toml::table& t, std::string_view tn, std::string_view key, int64_t& out) {
  const toml::node* n = Find(t, key);
  if (!n) return base::Status();
  // value_exact does no conversion, so 5.0 is an error here rather than 5.
  if (auto v = n->value_exact<int64_t>()) {
    out = *v;
    return base::Status();
  }
  return WrongType(tn, key, "integer", *n);
}

base::Status Str(const toml::table& t, std::string_view tn, std::string_view key,
                 std::string& out) {
  const toml::node* n = Find(t, key);
  if (!n) return base::Status();
  if (auto v = n->value_exact<std::string>()) {
    out = *v;
    return base::Status();
  }
  return WrongType(tn, key, "string", *n);
}

base::Status Bool(const toml::table& t, std::string_view tn, std::string_view key, bool& out) {
  const toml::node* n = Find(t, key);
  if (!n) return base::Status();
  if (auto v = n->value_exact<bool>()) {
    out = *v;
    return base::Status();
  }
  return WrongType(tn, key, "boolean", *n);
}

base::Status Strings(const toml::table& t, std::string_view tn, std::string_view key,
                     std::vector<std::string>& out) {
  const toml::node* n = Find(t, key);
  if (!n) return base::Status();
  const toml::array* a = n->as_array();
  if (!a) return WrongType(tn, key, "array of strings", *n);
  // Collected aside so that a bad element leaves out untouched. An array with no elements replaces
  // the old list with an empty one.
  std::vector<std::string> got;
  for (const toml::node& e : *a) {
    auto v = e.value_exact<std::string>();
    if (!v) return WrongType(tn, key, "string", e);
    got.push_back(*v);
  }
  out = std::move(got);
  return base::Status();
}

}  // namespace

base::Status DecodeCalcToml(std::string_view text, CalcTomlConfig& record) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::ostringstream s;
    s << "toml: line " << e.source().begin.line << ", column " << e.source().begin.column << ": "
      << e.description();
    return base::Status(s.str());
  }
  CalcTomlConfig next = record;
  if (const toml::node* c = Find(root, "calc")) {
    const toml::table* t = c->as_table();
    if (!t) return WrongType("", "calc", "table", *c);
    auto& r = next.Calc;
    // The braced list runs all six readers, left to right, before the loop looks at a status, so
    // the error returned is the first in list order: with queue_size = "5" and enable = 1 it is
    // the one about queue_size.
    for (base::Status st :
         {Int(*t, "calc", "queue_size", r.QueueSize),
          Int(*t, "calc", "consume_number", r.ConsumeNumber), Strings(*t, "calc", "hosts", r.Hosts),
          Str(*t, "calc", "topic", r.Topic), Int(*t, "calc", "timeout", r.Timeout),
          Bool(*t, "calc", "enable", r.Enable)}) {
      if (!st.ok()) return st;
    }
  }
  if (const toml::node* l = Find(root, "log")) {
    const toml::table* t = l->as_table();
    if (!t) return WrongType("", "log", "table", *l);
    auto& r = next.Log;
    for (base::Status st :
         {Str(*t, "log", "level", r.Level), Str(*t, "log", "format", r.LogFormat),
          Str(*t, "log", "path", r.LogPath), Bool(*t, "log", "console_print", r.ConsolePrint)}) {
      if (!st.ok()) return st;
    }
  }
  record = std::move(next);
  return base::Status();
}

std::string ConfigJson(const CalcTomlConfig& r) {
  // ordered_json keeps the keys in the order written here; the nested lists of pairs that begin
  // with a string become objects.
  nlohmann::ordered_json j;
  j["Calc"] = {{"QueueSize", r.Calc.QueueSize}, {"ConsumeNumber", r.Calc.ConsumeNumber},
               {"Hosts", r.Calc.Hosts},         {"Topic", r.Calc.Topic},
               {"Timeout", r.Calc.Timeout},     {"Enable", r.Calc.Enable}};
  j["Log"] = {{"Level", r.Log.Level},
              {"LogFormat", r.Log.LogFormat},
              {"LogPath", r.Log.LogPath},
              {"ConsolePrint", r.Log.ConsolePrint}};
  return j.dump();
}

}  // namespace calc
