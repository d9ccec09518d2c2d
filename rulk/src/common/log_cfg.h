#pragma once
// Settings of the template log (log_impl.h): the read-only interface Log_Cfg, the plain record
// Log_Cfg_T that implements it, and the small INI reader Log_Cfg_Heap_Reg that fills a record
// from one section of a key=value file.
//
// A record is a plain value: not thread-safe; the log copies it at open and owns its copy.
// Texts are returned as C strings that live as long as the record.
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace rulk::common {

// Level bits.
enum : int {
  LOG_CRT = 1,
  LOG_ERR = 2,
  LOG_WAN = 4,
  LOG_INF = 8,
  LOG_VBS = 16,
  LOG_DBG = 32,
  LOG_PRF = 64,
  LOG_TRC = 128,
  LOG_SPK = 256,
};
// Output bits.
enum : int { LOG_OUT_FILE = 1, LOG_OUT_CONSOLE = 2 };
// Style bits (the line prefix); LOG_STYLE_RAW alone means no banners, no prefix, no line feed.
enum : int {
  LOG_STYLE_SHORT_TIME = 1,
  LOG_STYLE_LONG_TIME = 2,
  LOG_STYLE_LEVEL = 4,
  LOG_STYLE_THREAD = 8,
  LOG_STYLE_NEWLINE = 16,
  LOG_STYLE_SUBJECT = 32,
  LOG_STYLE_PROCESS = 64,
  LOG_STYLE_RAW = 256,
};

// Longest path the log accepts (file, settings file, backup directory); longer ones are refused
// with ENAMETOOLONG.
inline constexpr std::size_t kLogMaxPath = 260;
// Settings lines are read in pieces of at most this many bytes; list pieces are cut to
// kLogMaxPiece bytes.
inline constexpr std::size_t kLogMaxLine = 999;
inline constexpr std::size_t kLogMaxPiece = 400;
// The smallest maxsize parse_log_cfg leaves.
inline constexpr std::int64_t kLogMinMaxSize = 81920;

// Read operations of a log configuration.
class Log_Cfg {
 public:
  virtual ~Log_Cfg() = default;
  virtual const char* get_file() const = 0;
  virtual const char* get_title() const = 0;
  virtual const char* get_config_path() const = 0;
  virtual const char* get_locale() const = 0;
  virtual std::int64_t get_maxsize() const = 0;
  virtual bool get_overwrite() const = 0;
  virtual int get_output() const = 0;
  virtual int get_level() const = 0;
  virtual int get_style() const = 0;
  virtual int get_subjects() const = 0;
  virtual bool get_flush() const = 0;
  virtual int get_maxcount() const = 0;
  virtual int get_cache_size() const = 0;
  virtual int get_mode() const = 0;
  virtual int get_perfthres() const = 0;
  virtual bool get_reserved_flag() const = 0;
  virtual bool get_cf_asyn() const = 0;
  virtual bool get_head() const = 0;
  virtual bool get_thr_vip() const = 0;
  virtual std::uintptr_t get_module() const = 0;
  virtual int get_console_level() const = 0;
  virtual int get_charset() const = 0;
  virtual std::time_t get_open_seconds() const = 0;
  virtual int get_open_millis() const = 0;
  virtual const char* get_server() const = 0;
};

// Splits text at any of the delimiter characters and appends the pieces (each cut to
// kLogMaxPiece bytes) to out. trim or skip_empty: strip bytes <= 32 at both ends; skip_empty:
// drop pieces that are then empty; quotes: a quoted run (' or ") does not split and keeps its
// quote characters.
void split_list(std::string_view text, std::vector<std::string>& out, std::string_view delimiters,
                bool trim, bool skip_empty, bool quotes);

// Word tables for levels and styles.
enum class Log_Word_Table { level, style };
// 0 and *out set when word (ASCII case ignored) is in the table; -1 and *out unchanged otherwise.
int lookup_word(int* out, std::string_view word, Log_Word_Table table);

class Log_Cfg_Heap {
 public:
  virtual ~Log_Cfg_Heap() = default;
};

// Reads single values from one section of a key=value file; the file is opened per request and
// nothing is kept between requests.
class Log_Cfg_Heap_Reg : public Log_Cfg_Heap {
 public:
  Log_Cfg_Heap_Reg(std::string section, std::string path)
      : section_(std::move(section)), path_(std::move(path)) {}
  // 0 (out set when the key has a non-empty value, else unchanged) or -1 when the file cannot
  // be opened. A null section means the reader's own.
  int get_value(const char* key, std::string& out, const char* section = nullptr) const;

 private:
  std::string section_;
  std::string path_;
};

// Number with its base from its prefix (0x hexadecimal, leading 0 octal), read up to the first
// character that does not fit; no number gives 0.
std::int64_t log_cfg_number(const std::string& text);

// The settings record. HEAP is the reader parse_log_cfg uses, BASE the interface it implements.
template <typename HEAP, typename BASE>
class Log_Cfg_T : public BASE {
 public:
  Log_Cfg_T() = default;
  // Defaults, then file and title when non-null, and mode; modes 1 and 3 (binary) mean raw style.
  Log_Cfg_T(const char* file_name, const char* title_text, int open_mode) {
    if (file_name != nullptr) file = file_name;
    if (title_text != nullptr) title = title_text;
    mode = open_mode;
    if (mode == 1 || mode == 3) style = LOG_STYLE_RAW;
  }
  Log_Cfg_T(const Log_Cfg_T&) = default;
  Log_Cfg_T& operator=(const Log_Cfg_T&) = default;

  const char* get_file() const override { return file.c_str(); }
  const char* get_title() const override { return title.c_str(); }
  const char* get_config_path() const override { return config_path.c_str(); }
  const char* get_locale() const override { return locale.c_str(); }
  std::int64_t get_maxsize() const override { return maxsize; }
  bool get_overwrite() const override { return overwrite; }
  int get_output() const override { return output; }
  int get_level() const override { return level; }
  int get_style() const override { return style; }
  int get_subjects() const override { return subjects; }
  bool get_flush() const override { return flush; }
  int get_maxcount() const override { return maxcount; }
  int get_cache_size() const override { return cache_size; }
  int get_mode() const override { return mode; }
  int get_perfthres() const override { return perfthres; }
  bool get_reserved_flag() const override { return reserved_flag; }
  bool get_cf_asyn() const override { return cf_asyn; }
  bool get_head() const override { return head; }
  bool get_thr_vip() const override { return thr_vip; }
  std::uintptr_t get_module() const override { return module; }
  int get_console_level() const override { return console_level; }
  int get_charset() const override { return charset; }
  std::time_t get_open_seconds() const override { return open_seconds; }
  int get_open_millis() const override { return open_millis; }
  const char* get_server() const override { return server.c_str(); }

  // Copies the source's settings through its read operations; the lists, config_path,
  // section, perfthres and server stay as they are. A null source changes nothing.
  void copy_log_cfg(const BASE* src) {
    if (src == nullptr) return;
    maxsize = src->get_maxsize();
    maxcount = src->get_maxcount();
    overwrite = src->get_overwrite();
    output = src->get_output();
    level = src->get_level();
    style = src->get_style();
    subjects = src->get_subjects();
    module = src->get_module();
    flush = src->get_flush();
    mode = src->get_mode();
    head = src->get_head();
    locale = src->get_locale() != nullptr ? src->get_locale() : "";
    console_level = src->get_console_level();
    charset = src->get_charset();
    if (const char* f = src->get_file(); f != nullptr && *f != '\0') file = f;
    if (const char* t = src->get_title(); t != nullptr && *t != '\0') title = t;
    config_mtime = 0;
    open_seconds = src->get_open_seconds();
    open_millis = src->get_open_millis();
    reserved_flag = src->get_reserved_flag();
    cf_asyn = src->get_cf_asyn();
    cache_size = src->get_cache_size();
    thr_vip = src->get_thr_vip();
  }

  // Reads the settings of one section of a key=value file. A null section or path keeps the
  // current one. Returns 0, or ENAMETOOLONG (nothing changed) for a path over kLogMaxPath bytes.
  int parse_log_cfg(const char* section_name = nullptr, const char* path = nullptr);

  std::string file = "qorv.log";
  std::string title = "Running Information";
  std::int64_t maxsize = 0xA00000;
  int maxcount = 20;
  int output = LOG_OUT_FILE;
  int level = 7;
  int style = 255;
  int subjects = -1;
  bool overwrite = false;
  bool flush = false;
  bool head = true;
  bool reserved_flag = false;
  bool thr_vip = false;
  std::uintptr_t module = 0;
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  std::string config_path;
  std::string section = "logger";
  std::time_t config_mtime = 0;
  int mode = 0;
  std::string locale = ".ACP";
  int console_level = 7;
  int charset = 0;
  std::time_t open_seconds = 0;
  int open_millis = 0;
  int perfthres = 0;
  bool cf_asyn = false;
  int cache_size = 0;
  std::string server;
};

// Modification time of path in seconds, 0 when it cannot be examined.
std::time_t log_file_mtime(const std::string& path);

template <typename HEAP, typename BASE>
int Log_Cfg_T<HEAP, BASE>::parse_log_cfg(const char* section_name, const char* path) {
  if (path != nullptr && std::string_view(path).size() > kLogMaxPath) return ENAMETOOLONG;
  if (path == nullptr && config_path.size() > kLogMaxPath) return ENAMETOOLONG;
  if (section_name != nullptr) section = section_name;
  if (path != nullptr) config_path = path;
  config_mtime = log_file_mtime(config_path);

  const HEAP reader(section, config_path);
  std::string v;
  // Present: the reader found the key with a non-empty value.
  auto present = [&](const char* key) {
    v.clear();
    return reader.get_value(key, v) == 0 && !v.empty();
  };
  auto number = [&] { return log_cfg_number(v); };
  if (present("output")) output = static_cast<int>(number());
  if (present("subjects")) subjects = static_cast<int>(number());
  if (present("maxsize")) maxsize = number();
  overwrite = present("overwrite") && number() != 0;
  flush = present("flush") && number() != 0;
  if (present("maxcount")) maxcount = static_cast<int>(number());
  if (present("mode")) mode = static_cast<int>(number());
  if (present("head")) head = number() != 0;
  if (present("locale")) locale = v;
  if (present("charset")) {
    const std::int64_t c = number();
    if (c >= 0 && c <= 2) charset = static_cast<int>(c);
  }
  if (present("perfthres")) perfthres = static_cast<int>(number());
  if (present("server")) server = v;
  if (present("cf_asyn")) cf_asyn = number() != 0;
  if (present("cache_size")) cache_size = static_cast<int>(number());
  if (present("thr_vip")) thr_vip = number() != 0;
  const bool has_level = present("level");
  if (has_level) {
    level = static_cast<int>(number());
    if (level == 0) lookup_word(&level, v, Log_Word_Table::level);
  }
  if (present("style")) {
    style = static_cast<int>(number());
    lookup_word(&style, v, Log_Word_Table::style);
  }
  const bool has_console = present("console_level");
  if (has_console) {
    console_level = static_cast<int>(number());
    if (console_level == 0) lookup_word(&console_level, v, Log_Word_Table::level);
  }
  if (present("title")) title = v;
  if (present("file")) file = v;
  if (present("include")) split_list(v, include, ";,", true, true, true);
  if (present("exclude")) split_list(v, exclude, ";,", true, true, true);
  if (has_level && !has_console) console_level = level;
  if (maxsize < kLogMinMaxSize) maxsize = kLogMinMaxSize;
  return 0;
}

}  // namespace rulk::common
