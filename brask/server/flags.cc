/*
 * Keeps named flags in a map and fills their heap-held values from command-line text. Registration
 * hands out a pointer to the value; parsing later finds the flag by name, converts the text by the
 * flag's kind and writes to the same storage, so holders of the pointer see the new value. One
 * process-wide set is built on first use, and the server's view of it is a bundle of such
 * pointers. A service's own flags must be registered before the command line is parsed, as an
 * unknown name is an error.
 */
#include "brask/server/flags.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "brask/server/process.h"

namespace brask::server {
namespace {

// The number must fill the whole text: "12x" fails because p stops at the x. from_chars takes no
// leading plus sign, so one is skipped first; a value too large for int64_t comes back in ec.
bool ParseInt(const std::string& text, int64_t* out) {
  if (text.empty()) return false;
  const char* b = text.data();
  const char* e = b + text.size();
  if (*b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, *out, 10);
  return ec == std::errc() && p == e;
}

// Matches exact spellings, so "yes" or "tRUE" is refused and leaves *out untouched.
bool ParseBool(const std::string& text, bool* out) {
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue)
    if (text == t) return *out = true, true;
  for (const char* f : kFalse)
    if (text == f) return *out = false, true;
  return false;
}

}  // namespace

// A known name returns the existing value and ignores def and usage, which lets GetServerFlags use
// registration as a lookup. The name must be asked for with its first kind, since the pointers of
// the other kinds are null.
int64_t* FlagSet::Int(const std::string& name, int64_t def, const std::string& usage) {
  auto it = flags_.find(name);
  if (it != flags_.end()) return it->second.i.get();
  Flag f{Kind::kInt, usage, std::to_string(def), std::make_unique<int64_t>(def), nullptr, nullptr};
  return flags_.emplace(name, std::move(f)).first->second.i.get();
}

std::string* FlagSet::String(const std::string& name, const std::string& def,
                             const std::string& usage) {
  auto it = flags_.find(name);
  if (it != flags_.end()) return it->second.s.get();
  Flag f{Kind::kString, usage, def, nullptr, std::make_unique<std::string>(def), nullptr};
  return flags_.emplace(name, std::move(f)).first->second.s.get();
}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  auto it = flags_.find(name);
  if (it != flags_.end()) return it->second.b.get();
  Flag f{Kind::kBool, usage, def ? "true" : "false", nullptr, nullptr, std::make_unique<bool>(def)};
  return flags_.emplace(name, std::move(f)).first->second.b.get();
}

// Numbers and booleans are converted into a local first, so bad text leaves the flag's earlier
// value in place.
base::Status FlagSet::SetValue(const std::string& name, Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::kInt: {
      int64_t v = 0;
      if (!ParseInt(value, &v))
        return base::Status("invalid value \"" + value + "\" for flag -" + name + ": parse error");
      *f.i = v;
      break;
    }
    case Kind::kString:
      *f.s = value;
      break;
    case Kind::kBool: {
      bool v = false;
      if (!ParseBool(value, &v))
        return base::Status("invalid boolean value \"" + value + "\" for -" + name +
                            ": parse error");
      *f.b = v;
      break;
    }
  }
  return base::Status();
}

// Works from left to right and stops at the first error; flags set before it keep their new
// values.
base::Status FlagSet::Parse(const std::vector<std::string>& args) {
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // "" , "x", "-" end the flags
    std::size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=')
      return base::Status("bad flag syntax: " + a);
    std::string name = body, value;
    bool has_value = false;
    // The split is at the first equals sign, so "-dc=x=1" gives dc the value "x=1".
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "h" || name == "help") return base::Status("help requested");
      return base::Status("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    // A boolean does not consume the next argument: "-v false" sets v to true, and "false" then
    // ends the flags.
    if (f.kind == Kind::kBool) {
      if (!has_value) value = "true";
    } else if (!has_value) {
      if (i + 1 >= args.size()) return base::Status("flag needs an argument: -" + name);
      // The next argument is the value even if it starts with a dash, which is what lets "-m -1"
      // work.
      value = args[++i];
    }
    if (base::Status st = SetValue(name, f, value); !st.ok()) return st;
  }
  return base::Status();
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (f.kind == Kind::kInt) out += " int";
    if (f.kind == Kind::kString) out += " string";
    out += "\n    \t" + f.usage;
    // Defaults that are zero, empty or false are not printed. def_text is fixed at registration,
    // so parsing does not change the default shown.
    bool zero = (f.kind == Kind::kInt && f.def_text == "0") ||
                (f.kind == Kind::kString && f.def_text.empty()) ||
                (f.kind == Kind::kBool && f.def_text == "false");
    if (!zero) {
      if (f.kind == Kind::kString)
        out += " (default \"" + f.def_text + "\")";
      else
        out += " (default " + f.def_text + ")";
    }
    out += "\n";
  }
  return out;
}

FlagSet& CommandLine() {
  static FlagSet* set = [] {
    auto* s = new FlagSet("program");  // lives to process end: flags are read by any task
    s->Int("m", -1, "0、1、2 refer to Native、Centre、Custom");
    s->String("c", "", "cfgName");
    s->String("dc", "", "default cfgName");
    s->String("p", "", "Project");
    s->String("g", "", "Group");
    s->String("s", "", "Service");
    s->String("u", "", "CompanionUrl");
    // Deployment verification overrides (read by the toolbox when section bvt is on).
    s->String("bvtProject", "", "bvtProject");
    s->String("bvtGroup", "", "bvtGroup");
    s->String("bvtService", "", "bvtService");
    s->String("bvtVersion", "", "bvtVersion");
    s->String("bvtCfgFile", "", "bvtCfgFile");
    s->String("bvtCompanionUrl", "", "bvtCompanionUrl");
    s->Int("bvtTimeout", 0, "bvtTimeout,unit:ms");
    s->String("bvtPlatform", "", "bvtPlatform");
    s->String("bvtId", "", "bvtId");
    s->String("bvtEngIp", "", "bvtEngIp");
    s->String("bvtCb", "", "bvt callback");
    s->Int("bvtAsync", -1, "bvt async,1:true,2:false");
    s->String("bvtServiceAddress", "", "bvtServiceAddress");
    return s;
  }();
  return *set;
}

// The names already exist, so the defaults and empty usages passed here have no effect. The
// initializers must follow the member order of ServerFlags.
const ServerFlags& GetServerFlags() {
  static const ServerFlags flags = [] {
    FlagSet& s = CommandLine();
    return ServerFlags{s.Int("m", -1, ""),    s.String("c", "", ""), s.String("dc", "", ""),
                       s.String("p", "", ""), s.String("g", "", ""), s.String("s", "", ""),
                       s.String("u", "", "")};
  }();
  return flags;
}

void ParseCommandLine(int argc, char** argv) {
  EnsureProcessStarted();
  FlagSet& set = CommandLine();
  if (argc > 0 && argv[0] != nullptr) set.set_program(argv[0]);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  base::Status st = set.Parse(args);
  if (st.ok()) return;
  // Help is recognised by its text alone, so this string must stay the same as the one Parse
  // returns.
  if (st.text() == "help requested") {
    std::fputs(set.Usage().c_str(), stderr);
    std::exit(0);
  }
  std::fprintf(stderr, "%s\n%s", st.text().c_str(), set.Usage().c_str());
  std::exit(2);
}

}  // namespace brask::server
