/*
 * Loads INI settings into a property tree, reads typed values from it and turns the logger section
 * into the settings that start the library's log. The manager picks the file, next to the
 * executable by default, and fills the one store that Settings hands out. Loading has to come
 * before the log is started, because an empty store yields only the defaults. Typed readers answer
 * a missing or malformed value with the caller's default and report no error. The path and text
 * helpers serve these steps.
 */
#include "rulk/src/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/property_tree/ini_parser.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "rulk/src/singleton.h"

namespace halcor::config {

namespace pt = boost::property_tree;

// A null path becomes an empty name, so it fails in the reader and is reported like a file that
// cannot be opened.
int INIConfig::load_config(const char* path) {
  tree_.clear();
  const std::string name = path == nullptr ? "" : path;
  try {
    pt::read_ini(name, tree_);
    return 0;
  } catch (const std::exception& e) {
    // Cleared again so that a failed load leaves an empty store.
    tree_.clear();
    std::cerr << "Load config: " << name << " failed, exception: " << e.what() << std::endl;
    return -1;
  }
}

int INIConfig::load_text(const std::string& text, const std::string& name) {
  tree_.clear();
  try {
    std::istringstream in(text);
    pt::read_ini(in, tree_);
    return 0;
  } catch (const std::exception& e) {
    tree_.clear();
    std::cerr << "Load config: " << name << " failed, exception: " << e.what() << std::endl;
    return -1;
  }
}

// The returned pointer refers to out's own buffer and is valid only until out changes or dies. A
// key with an empty value gives a pointer to an empty text, not nullptr.
const char* INIConfig::get_str_val(const std::string& key, std::string& out) const {
  auto v = tree_.get_optional<std::string>(pt::ptree::path_type(key, '.'));
  if (!v) return nullptr;
  out = *v;
  return out.c_str();
}

int INIConfig::get_int_val(const char* key, int def) const {
  std::string text;
  if (key == nullptr || get_str_val(key, text) == nullptr) return def;
  text = rulk::trim_blanks(text);
  // strtol would turn an empty text into 0 with end at the terminator, which the check below would
  // accept as a number.
  if (text.empty()) return def;
  // strtol sets errno only on failure, so an older error would otherwise reject a good value.
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  // The whole text must be a number: 42 passes, 42k gives def. Where long has 64 bits, 3000000000
  // converts without an error, and only the range test stops it from being cut to int.
  if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return def;
  return static_cast<int>(v);
}

// The match is exact and case-sensitive, so True or 2 gives def.
bool INIConfig::get_bool_val(const char* key, bool def) const {
  std::string text;
  if (key == nullptr || get_str_val(key, text) == nullptr) return def;
  text = rulk::trim_blanks(text);
  if (text == "1" || text == "true") return true;
  if (text == "0" || text == "false") return false;
  return def;
}

void INIConfig::set_str_val(const char* key, const char* value) {
  if (key == nullptr) return;
  const std::string k = key;
  // A path with an empty part names no key (and would trip the tree's path walk).
  if (k.empty() || k.front() == '.' || k.back() == '.' || k.find("..") != std::string::npos) return;
  // put creates missing sections on the way and overwrites an existing value.
  tree_.put(pt::ptree::path_type(key, '.'), value == nullptr ? "" : value);
}

// The test runs one way: keys found only in other do not matter, so a.compare(b) can be 1 while
// b.compare(a) is 0.
int INIConfig::compare(const INIConfig& other) const {
  // Walked by name, not by dotted path: a section or key name may hold "." itself.
  for (const auto& [name, node] : tree_) {
    auto o = other.tree_.find(name);
    if (o == other.tree_.not_found()) return 0;
    // A top-level node without children holds its value directly, so its own text is compared.
    if (node.empty()) {
      if (o->second.data() != node.data()) return 0;
      continue;
    }
    for (const auto& [key, leaf] : node) {
      auto ok = o->second.find(key);
      if (ok == o->second.not_found() || ok->second.data() != leaf.data()) return 0;
    }
  }
  return 1;
}

void INIConfig::config_copy(INIConfig& target) const { target.tree_ = tree_; }

}  // namespace halcor::config

namespace halcor::rulk {

int CfgMngr::load(const char* path) {
  std::string file = path == nullptr ? "" : path;
  if (file.empty()) file = get_bin_pathname() + "/" + "rulk.cfg";
  struct stat st {};
  // Returning here leaves the earlier store content in place and prints nothing, unlike a parse
  // failure, which empties the store.
  if (::stat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return -1;
  return config_.store().load_config(file);
}

const config::INIConfig& Settings() { return Singleton<CfgMngr>::instance().store(); }

std::string get_bin_pathname() {
  char buf[261];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string path;
  if (n < 0) {
    std::fprintf(stderr, "sp::get_bin_pathname | readlink failed, ret = %d, errno = %d.",
                 static_cast<int>(n), errno);
  } else {
    // readlink does not terminate the buffer, so the length comes from its result.
    path.assign(buf, static_cast<std::size_t>(n));
  }
  normalize_path(path, '/');
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::size_t normalize_path(std::string& path, char sep) {
  std::string out;
  std::size_t i = 0;
  if (path.compare(0, 2, "\\\\") == 0) {
    out = "\\\\";
    i = 2;
  }
  for (; i < path.size(); ++i) {
    char c = path[i];
    if (c == '/' || c == '\\') c = sep;
    // Directly after the kept leading pair one more separator is let through; later repeats are
    // dropped.
    if (c == sep && !out.empty() && out.back() == sep && out.size() > (out[0] == '\\' ? 2u : 0u)) {
      continue;
    }
    out.push_back(c);
  }
  struct stat st {};
  // This asks the file system, so a directory that does not exist yet gets no closing separator.
  if (!out.empty() && out.back() != sep && ::stat(out.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    out.push_back(sep);
  }
  path = std::move(out);
  return path.size();
}

// The bytes are compared as unsigned because char may be signed: UTF-8 bytes from 0x80 up would
// then be negative and be trimmed as blanks.
std::string trim_blanks(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
  return s.substr(b, e - b);
}

void split_tokens(const std::string& text, std::vector<std::string>& out, const char* delims,
                  bool trim, bool skip_empty) {
  constexpr std::size_t kMaxPiece = 399;
  const std::string d = delims == nullptr ? "" : delims;
  std::size_t start = 0;
  // Running to i == size treats the end of the text as a delimiter and so emits the last piece.
  // With a comma as delimiter, "a,,b" gives a, an empty piece and b; skip_empty leaves a and b.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && d.find(text[i]) == std::string::npos) continue;
    // The cut comes before the trim, so leading blanks count towards the 399 bytes; the excess is
    // dropped, not carried into another piece.
    std::string piece = text.substr(start, std::min(i - start, kMaxPiece));
    if (trim || skip_empty) piece = trim_blanks(piece);
    if (!(skip_empty && piece.empty())) out.push_back(std::move(piece));
    start = i + 1;
  }
}

LoggerSettings load_logger_cfg(const config::INIConfig& store) {
  LoggerSettings s;
  s.level = store.get_int_val("logger.level", 4);
  s.console_level = s.level;
  s.output = store.get_int_val("logger.output", 1);
  s.perfthres = store.get_int_val("logger.perfthres", 1);
  std::string text;
  s.file = "qorv.log";
  // An empty value counts as missing and keeps the default.
  if (store.get_str_val("logger.file", text) != nullptr && !text.empty()) s.file = text;
  text.clear();
  s.title = "Qorv RULK Library Log";
  if (store.get_str_val("logger.title", text) != nullptr && !text.empty()) s.title = text;
  s.maxsize = store.get_int_val("logger.maxsize", 10485760);
  if (s.maxsize < 81920) s.maxsize = 81920;  // the floor the log's own reading applies
  s.maxcount = store.get_int_val("logger.maxcount", 20);
  // Zero or a negative count falls back to 20, the same as a missing key.
  if (s.maxcount <= 0) s.maxcount = 20;
  s.section = "logger";
  s.config_path.clear();  // the library's log never re-reads a file
  return s;
}

int start_library_log() {
  LoggerSettings s(load_logger_cfg(Settings()));
  s.parse_log_cfg(nullptr, nullptr);  // no file: overwrite and flush off, maxsize floor
  s.module = ~static_cast<std::uintptr_t>(0);
  return StartLibraryLog(s);
}

}  // namespace halcor::rulk
