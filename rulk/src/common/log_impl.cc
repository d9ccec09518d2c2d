#include "rulk/src/common/log_impl.h"

#include <algorithm>
#include <climits>

namespace rulk::common {

const char* log_level_name(int level) {
  static const char* const kNames[] = {"UNK", "CRT", "ERR", "WAN", "INF",
                                       "VBS", "DBG", "PRF", "TRC", "SPK"};
  if (level < 0 || level > 256) return kNames[0];
  if (level <= 1) return kNames[1];
  int k = 0;
  while ((1 << k) < level) ++k;  // the smallest power of two not below the level
  return kNames[k + 1];
}

std::string log_time_text(base::Clock::wall_time_point t, bool for_file_name, bool short_form) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[64];
  if (for_file_name) {
    std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm);
    return buf;
  }
  std::strftime(buf, sizeof buf, short_form ? "%H:%M:%S" : "%y/%m/%d-%H:%M:%S", &tm);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  char out[80];
  std::snprintf(out, sizeof out, "%s %03d", buf, static_cast<int>(ms < 0 ? ms + 1000 : ms));
  return out;
}

std::wstring log_widen(const char* text) {
  std::wstring out;
  if (text == nullptr) return out;
  std::mbstate_t state{};
  const char* p = text;
  const char* end = text + std::strlen(text);
  while (p < end) {
    wchar_t wc;
    const std::size_t n = std::mbrtowc(&wc, p, static_cast<std::size_t>(end - p), &state);
    if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2) || n == 0) {
      out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*p)));
      state = std::mbstate_t{};
      ++p;
    } else {
      out.push_back(wc);
      p += n;
    }
  }
  return out;
}

std::string log_narrow(const wchar_t* text) {
  std::string out;
  if (text == nullptr) return out;
  char mb[MB_LEN_MAX];
  std::mbstate_t state{};
  for (const wchar_t* p = text; *p != L'\0'; ++p) {
    const std::size_t n = std::wcrtomb(mb, *p, &state);
    if (n == static_cast<std::size_t>(-1)) {
      out.push_back(static_cast<char>(*p));
      state = std::mbstate_t{};
    } else {
      out.append(mb, n);
    }
  }
  return out;
}

std::string log_backup_name(const std::string& file, base::Clock::wall_time_point t) {
  std::string stem = file;
  const std::size_t dot = stem.rfind('.');
  const std::size_t slash = stem.find_last_of("/\\");
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) stem.resize(dot);
  return stem + "_" + log_time_text(t, true, false) + ".log";
}

char* log_line_buffer() {
  thread_local char buf[kLogLineBuffer];
  return buf;
}

char* log_format_buffer() {
  thread_local char buf[kLogLineBuffer];
  return buf;
}

namespace log_detail {

std::size_t build_prefix(char* buf, int style, const char* level_name, const char* subject,
                         const std::string& time_long, const std::string& time_short) {
  std::size_t n = 0;
  auto put = [&](const char* format, auto... args) {
    const int w = std::snprintf(buf + n, kLogLineBuffer - n, format, args...);
    if (w > 0) n = std::min(kLogLineBuffer - 1, n + static_cast<std::size_t>(w));
  };
  if (style & LOG_STYLE_LONG_TIME) {
    put("[%s]", time_long.c_str());
  } else if (style & LOG_STYLE_SHORT_TIME) {
    put("[%s]", time_short.c_str());
  }
  if (style & LOG_STYLE_LEVEL) put("[%s]", level_name);
  if (style & LOG_STYLE_PROCESS) put("[Px%04x]", static_cast<unsigned>(::getpid()));
  if (style & LOG_STYLE_THREAD) {
    put("[Tx%04x]", static_cast<unsigned>(static_cast<std::uint64_t>(::pthread_self())));
  }
  if ((style & LOG_STYLE_SUBJECT) && subject != nullptr) put("[%-8.8s]", subject);
  return n;
}

std::size_t finish_line(char* buf, std::size_t used, bool blank, const char* text, int style) {
  // Room for the text: the buffer less the terminator and, with style bit 16, a line feed.
  const std::size_t cap = kLogLineBuffer - 1 - ((style & LOG_STYLE_NEWLINE) ? 1 : 0);
  std::size_t n = std::min(used, cap);
  if (blank && n < cap) buf[n++] = ' ';
  const std::size_t len = std::min(std::strlen(text), cap - n);
  std::memcpy(buf + n, text, len);
  n += len;
  if ((style & LOG_STYLE_NEWLINE) && (n == 0 || (buf[n - 1] != '\n' && buf[n - 1] != '\r'))) {
    buf[n++] = '\n';
  }
  buf[n] = '\0';
  return n;
}

}  // namespace log_detail

template class Log_Impl_T<Rulk_Log_IO, Log_Thread_Mutex, Log_Cfg_Rec>;
template class Log_Impl_T<Tarvel_Log_IO, Log_Thread_Mutex, Log_Cfg_Rec>;

}  // namespace rulk::common
