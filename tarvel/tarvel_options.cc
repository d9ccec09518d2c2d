/*
 * Holds the process-wide options and host lists and fills the options from a key=value file.
 * parse_options works on a copy of the record, routes each recognised line to its field through a
 * table of pointers, and assigns the copy back only once the whole file has been read.
 */
#include "tarvel/tarvel_options.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "tarvel/tarvel_errors.h"

namespace tarvel {

// Built on the first call, so it is ready even for code that runs during static initialisation.
TarvelOptions& tarvel_options() {
  static TarvelOptions options;
  return options;
}

TarvelHosts& tarvel_hosts() {
  static TarvelHosts hosts;
  return hosts;
}

namespace {

// A line echoed in a message: at most 256 bytes of it.
std::string Echo(const std::string& line) { return line.substr(0, 256); }

// Reading stops at the first character that is not part of the number: "5000ms" gives 5000, and
// text without digits gives 0.
std::int32_t decimal(const std::string& text) {
  return static_cast<std::int32_t>(std::strtol(text.c_str(), nullptr, 10));
}

}  // namespace

int parse_options(const char* file_name) {
  TarvelOptions next = tarvel_options();
  const TarvelOptions defaults;
  next.data_buffer_size = defaults.data_buffer_size;
  next.zk_timeout = defaults.zk_timeout;
  next.max_computer_name = defaults.max_computer_name;

  // Exactly one of text and number is set, and it points into next, so nothing reaches the live
  // record early.
  struct Key {
    const char* name;
    std::string* text;
    std::int32_t* number;
  };
  const Key keys[] = {
      {"service_url", &next.service_url, nullptr},
      {"path_get_sub_url", &next.path_get_sub_url, nullptr},
      {"feed_back_sub_url", &next.feed_back_sub_url, nullptr},
      {"zoo_query_url", &next.zoo_query_url, nullptr},
      {"cfg_dump_path", &next.cfg_dump_path, nullptr},
      {"dynamic_dump_file", &next.dynamic_dump_file, nullptr},
      {"static_dump_file", &next.static_dump_file, nullptr},
      {"local_log_path", &next.local_log_path, nullptr},
      {"local_log_file", &next.local_log_file, nullptr},
      {"local_cfg_path", &next.local_cfg_path, nullptr},
      {"default_port", &next.default_port, nullptr},
      {"local_port_flag", &next.local_port_flag, nullptr},
      {"data_buffer_size", nullptr, &next.data_buffer_size},
      {"zk_timeout", nullptr, &next.zk_timeout},
      {"max_computer_name", nullptr, &next.max_computer_name},
  };

  // A null name becomes an empty one, which does not open; the loop is then skipped and the call
  // still returns 0.
  std::ifstream in(file_name != nullptr ? file_name : "", std::ios::binary);
  std::string raw;
  while (in && std::getline(in, raw)) {
    std::size_t start = 0;
    while (start < raw.size() && raw[start] == ' ') ++start;
    const std::string line = raw.substr(start);
    if (!line.empty() && (line[0] == '#' || line[0] == '\r' || line[0] == '\n')) continue;
    const Key* match = nullptr;
    for (const Key& k : keys) {
      const std::size_t n = std::char_traits<char>::length(k.name);
      // Matches a prefix in any letter case, and the first hit wins; a new key that begins another
      // key's name must come after it.
      if (line.size() >= n && ::strncasecmp(line.c_str(), k.name, n) == 0) {
        match = &k;
        break;
      }
    }
    if (match == nullptr) {
      std::fprintf(stderr, "Unknown line `%s`, skipped\n", Echo(line).c_str());
      continue;
    }
    const std::size_t n = std::char_traits<char>::length(match->name);
    // The "=" must follow directly: "zk_timeout =1" fails the parse.
    if (line.size() == n || line[n] != '=') {
      std::fprintf(stderr, "can not parse the token `%s`\n", Echo(line).c_str());
      return kTarvelBadArgument;
    }
    const std::string value = line.substr(n + 1);
    if (match->text != nullptr) {
      *match->text = value;
    } else {
      *match->number = decimal(value);
    }
  }
  tarvel_options() = next;
  return 0;
}

}  // namespace tarvel
