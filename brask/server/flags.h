#pragma once
// brask/server/flags.h: the process-wide command-line flag registry.
//
// FlagSet holds named flags of three kinds (integer, text, boolean) and parses a command line
// in the usual single-dash style: "-name value", "-name=value", and the same with two dashes;
// a boolean flag takes no separate value ("-v", or "-v=false"). Parsing stops at the first
// argument that is not a flag, or after "--".
//
// CommandLine() is the process's set. It already holds the framework server's flags
// (m, c, dc, p, g, s, u); a service adds its own flags to it before it parses the command line
// with ParseCommandLine(), which prints the usage and exits 2 on a bad command line.
//
// Thread-safety: register and parse on one task at process start; afterwards the values are
// only read (the pointers returned by registration stay valid for the life of the set).
// Nothing blocks.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"

namespace brask::server {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Registration. The returned pointer holds the default until Parse sets the flag.
  // Registering a name twice returns the first registration's value.
  int64_t* Int(const std::string& name, int64_t def, const std::string& usage);
  std::string* String(const std::string& name, const std::string& def, const std::string& usage);
  bool* Bool(const std::string& name, bool def, const std::string& usage);

  // Parses args (without the program name). Errors:
  //   "flag provided but not defined: -x", "flag needs an argument: -c",
  //   "invalid value \"a\" for flag -m: parse error", "bad flag syntax: ---x".
  // "-h" / "-help" (when not registered) give the text "help requested".
  base::Status Parse(const std::vector<std::string>& args);

  // "Usage of <program>:" then two lines per flag, sorted by name.
  std::string Usage() const;
  void set_program(std::string p) { program_ = std::move(p); }

 private:
  enum class Kind { kInt, kString, kBool };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string def_text;
    std::unique_ptr<int64_t> i;
    std::unique_ptr<std::string> s;
    std::unique_ptr<bool> b;
  };
  base::Status SetValue(const std::string& name, Flag& f, const std::string& value);

  std::string program_;
  std::map<std::string, Flag> flags_;
};

// The process's flag set, made on first use with the framework server's flags registered.
FlagSet& CommandLine();

// The framework server's flags in CommandLine(), filled by parsing.
struct ServerFlags {
  int64_t* cfg_mode;           // "-m", default -1
  std::string* cfg_name;       // "-c"
  std::string* cfg_default;    // "-dc"
  std::string* project;        // "-p"
  std::string* group;          // "-g"
  std::string* service;        // "-s"
  std::string* companion_url;  // "-u"
};
const ServerFlags& GetServerFlags();

// Parses argv into CommandLine(). "-h"/"-help" print the usage and exit 0; any other error
// prints the error and the usage on standard error and exits 2.
void ParseCommandLine(int argc, char** argv);

}  // namespace brask::server
