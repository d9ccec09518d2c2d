#pragma once
// The library's configuration: the INI store `INIConfig` (sections holding keys, addressed as
// "section.key"), the process-wide manager `CfgMngr` that finds and loads "rulk.cfg", and the
// path and text helpers the library shares. The store is filled once by rulk_initialize and only
// read afterwards, so readers on any thread need no lock.
#include <boost/property_tree/ptree.hpp>
#include <string>
#include <vector>

#include "rulk/src/log.h"

namespace halcor::config {

class INIConfig {
 public:
  // Clears the store, then reads the file: 0, or -1 when it cannot be read or parsed (then
  // "Load config: <path> failed, exception: <reader's message>" goes to standard error).
  int load_config(const char* path);
  int load_config(const std::string& path) { return load_config(path.c_str()); }
  // The same over a text already in memory; `name` stands for the file in the reader's message.
  int load_text(const std::string& text, const std::string& name);

  // out's text after the value is stored in it; nullptr when the key is missing (out unchanged).
  const char* get_str_val(const std::string& key, std::string& out) const;
  // The whole value as a decimal int (blanks around it allowed), else def.
  int get_int_val(const char* key, int def) const;
  // "1", "0", "true", "false", else def.
  bool get_bool_val(const char* key, bool def) const;
  void set_str_val(const char* key, const char* value);
  void set_int_val(const char*, int) {}
  void set_bool_val(const char*, bool) {}
  // 1 when every key of this store has an equal text in other, else 0.
  int compare(const INIConfig& other) const;
  // Clears target, then stores every key of this store into it.
  void config_copy(INIConfig& target) const;

 private:
  boost::property_tree::ptree tree_;
};

template <typename T>
class Config {
 public:
  virtual ~Config() = default;
  T& store() { return store_; }
  const T& store() const { return store_; }

 private:
  T store_;
};

}  // namespace halcor::config

namespace halcor::rulk {

class CfgMngr {
 public:
  // path NULL or "": get_bin_pathname() + "/" + "rulk.cfg". The path must name an existing file
  // that is not a directory. 0, or -1.
  int load(const char* path);
  config::Config<config::INIConfig>& config() { return config_; }
  const config::INIConfig& store() const { return config_.store(); }

 private:
  config::Config<config::INIConfig> config_;
};

// The configuration store of the process (the manager's).
const config::INIConfig& Settings();

// Directory of the running executable, ending in "/"; empty when it cannot be found.
std::string get_bin_pathname();
// Rewrites path in place: "/" and "\\" become sep (after an optional leading "\\\\"), runs of
// separators shrink to one, and sep is appended to an existing directory. Returns the length.
std::size_t normalize_path(std::string& path, char sep);
// Appends the pieces of text between any of delims to out; each piece cut to 399 bytes and,
// with trim or skip_empty, bytes <= 32 removed at both ends; skip_empty drops empty pieces.
void split_tokens(const std::string& text, std::vector<std::string>& out, const char* delims,
                  bool trim, bool skip_empty);
// Trims bytes <= 32 at both ends.
std::string trim_blanks(const std::string& s);

// The log settings of the section "logger" of store.
LoggerSettings load_logger_cfg(const config::INIConfig& store);
// Starts the library's log from the manager's store: 0 or the open's error.
int start_library_log();

}  // namespace halcor::rulk
