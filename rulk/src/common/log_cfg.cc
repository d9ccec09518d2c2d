/*
 * Reads settings from a sectioned key=value text file and holds the text helpers that this needs.
 * get_value() walks the file line by line, remembers the latest section header and cuts each other
 * line with split_list(). lookup_word() runs the same splitter over its own table rows, so words
 * and file values follow one set of rules. Nothing is kept between calls, so a changed file is
 * seen at the next request.
 */
#include "rulk/src/common/log_cfg.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace rulk::common {
namespace {

// The cast keeps bytes from 128 up out of the blanks where char is signed; without it they would
// be negative and be stripped.
bool is_blank(char c) { return static_cast<unsigned char>(c) <= 32; }

std::string_view strip(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

struct Word_Row {
  Log_Word_Table table;
  int value;
  const char* words;
};
// The table column matters because words repeat: "normal" is 15 as a level but 126 as a style.
constexpr Word_Row kWords[] = {
    {Log_Word_Table::level, 7, "low,warning"},   {Log_Word_Table::level, 15, "normal,medium,info"},
    {Log_Word_Table::level, 63, "detail,debug"}, {Log_Word_Table::level, -1, "all,full"},
    {Log_Word_Table::level, 0, "none"},          {Log_Word_Table::style, 61, "short,simple"},
    {Log_Word_Table::style, 126, "long,normal"}, {Log_Word_Table::style, 255, "all,full"},
    {Log_Word_Table::style, 256, "none"},
};

}  // namespace

void split_list(std::string_view text, std::vector<std::string>& out, std::string_view delimiters,
                bool trim, bool skip_empty, bool quotes) {
  auto add = [&](std::string_view piece) {
    // The cut comes before the strip, so leading blanks use up part of the 400 bytes.
    if (piece.size() > kLogMaxPiece) piece = piece.substr(0, kLogMaxPiece);
    if (trim || skip_empty) piece = strip(piece);
    if (skip_empty && piece.empty()) return;
    out.emplace_back(piece);
  };
  std::size_t start = 0;
  char open_quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Only the same quote character closes a run; an unclosed one takes the rest of the text into
    // the last piece.
    if (open_quote != 0) {
      if (c == open_quote) open_quote = 0;
      continue;
    }
    if (quotes && (c == '\'' || c == '"')) {
      open_quote = c;
      continue;
    }
    if (delimiters.find(c) != std::string_view::npos) {
      add(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last piece has no delimiter behind it. Empty text therefore still gives one empty piece
  // unless skip_empty is set.
  add(text.substr(start));
}

int lookup_word(int* out, std::string_view word, Log_Word_Table table) {
  const std::string w = lowered(word);
  for (const Word_Row& row : kWords) {
    if (row.table != table) continue;
    std::vector<std::string> words;
    split_list(lowered(row.words), words, ",;", true, true, true);
    for (const std::string& candidate : words) {
      if (candidate == w) {
        *out = row.value;
        return 0;
      }
    }
  }
  return -1;
}

int Log_Cfg_Heap_Reg::get_value(const char* key, std::string& out, const char* section) const {
  const std::string_view want_section = section != nullptr ? std::string_view(section) : section_;
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path_.c_str(), "r"), &std::fclose);
  if (!f) return -1;
  std::string current;
  char buf[kLogMaxLine + 1];
  while (std::fgets(buf, sizeof buf, f.get()) != nullptr) {
    const std::string_view line = strip(buf);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      current.assign(line.substr(1, line.size() - 2));
      continue;
    }
    std::vector<std::string> pieces;
    // Empty pieces are kept here, so "level=" gives "level" and "" and the value stays at index 1.
    split_list(line, pieces, "=", true, false, true);
    if (pieces.empty() || !equal_nocase(pieces[0], key) || !equal_nocase(current, want_section)) {
      continue;
    }
    // The first matching line ends the search even when its value is empty; later duplicates are
    // not looked at.
    if (pieces.size() > 1 && !pieces[1].empty()) out = pieces[1];
    return 0;
  }
  return 0;
}

std::int64_t log_cfg_number(const std::string& text) {
  return static_cast<std::int64_t>(std::strtoll(text.c_str(), nullptr, 0));
}

std::time_t log_file_mtime(const std::string& path) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mtime;
}

}  // namespace rulk::common
