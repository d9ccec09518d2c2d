/*
 * Turns log calls into finished lines and sends them to a file, the console or both. An entry
 * passes the settings check, the level and subject filters and the prefix builder, then goes to
 * the file through write_line(), which rolls the file over first when the line would not fit.
 * Lines are built in a per-thread buffer outside the lock, and file writes happen under it. open()
 * sets up settings, then lock, then file, and close() undoes the file before the lock. While the
 * log runs, check_config() takes over some settings from a changed settings file.
 */
#include "rulk/src/common/log_impl.h"

#include <algorithm>
#include <climits>

namespace rulk::common {

// Maps a level bit to its name by its position. Level 4 stops at k = 2 and gives kNames[3], "WAN";
// a value between two bits takes the upper one, so 5 gives "INF". 0 and 1 both give "CRT", and
// values outside 0 to 256 give "UNK".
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
    // No slash or colon here, unlike the long form, whose slashes would act as directory
    // separators in a path. The text stops at seconds, so two calls within one second give the
    // same name.
    std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm);
    return buf;
  }
  std::strftime(buf, sizeof buf, short_form ? "%H:%M:%S" : "%y/%m/%d-%H:%M:%S", &tm);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  char out[80];
  // Before the epoch the remainder is negative, and adding 1000 brings it back into 0 to 999: -1
  // becomes 999.
  std::snprintf(out, sizeof out, "%s %03d", buf, static_cast<int>(ms < 0 ? ms + 1000 : ms));
  return out;
}

// Converts by the current C locale. A byte that does not convert is passed on as one wide
// character, so bad input neither stops the conversion nor loses the rest of the line.
std::wstring log_widen(const char* text) {
  std::wstring out;
  if (text == nullptr) return out;
  std::mbstate_t state{};
  const char* p = text;
  const char* end = text + std::strlen(text);
  while (p < end) {
    wchar_t wc;
    const std::size_t n = std::mbrtowc(&wc, p, static_cast<std::size_t>(end - p), &state);
    // The first two values are the invalid and the incomplete sequence. The state is reset
    // afterwards because a failed conversion leaves it unspecified, and moving on by one byte
    // ensures that the loop ends.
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

// The counterpart of log_widen(). A character that the locale cannot express is reduced to its low
// byte instead of ending the conversion.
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
  // A dot counts as the start of an extension only after the last slash. "logs/app.txt" loses
  // ".txt", while "logs.d/app" stays whole; both then get the time and ".log".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) stem.resize(dot);
  return stem + "_" + log_time_text(t, true, false) + ".log";
}

// One buffer per thread lets lines be built without the lock. The next entry of the same thread
// overwrites it, so the pointer must not be kept across entries.
char* log_line_buffer() {
  thread_local char buf[kLogLineBuffer];
  return buf;
}

// Separate from log_line_buffer(), so text formatted here can be handed to log_entry(), which
// copies it into the line buffer with memcpy and needs the two not to overlap.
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
    // snprintf returns the length it wanted, not what fitted. Capping n at the last byte keeps the
    // remaining size at 1 or more for the next part.
    if (w > 0) n = std::min(kLogLineBuffer - 1, n + static_cast<std::size_t>(w));
  };
  // The long time wins when both time bits are set; log_entry() makes the same choice and fills
  // only the text used here.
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
  // Pads or cuts the subject to exactly 8 characters so that the columns line up: "network-io"
  // becomes "network-".
  if ((style & LOG_STYLE_SUBJECT) && subject != nullptr) put("[%-8.8s]", subject);
  return n;
}

std::size_t finish_line(char* buf, std::size_t used, bool blank, const char* text, int style) {
  // Room for the text: the buffer less the terminator and, with style bit 16, a line feed.
  const std::size_t cap = kLogLineBuffer - 1 - ((style & LOG_STYLE_NEWLINE) ? 1 : 0);
  // The prefix may fill the buffer up to its terminator, so it is cut again here to leave room for
  // the line feed.
  std::size_t n = std::min(used, cap);
  if (blank && n < cap) buf[n++] = ' ';
  const std::size_t len = std::min(std::strlen(text), cap - n);
  std::memcpy(buf + n, text, len);
  n += len;
  // Text that already ends in a line feed or CR gets no second one. The test for n == 0 must come
  // first, as buf[n - 1] would otherwise lie before the buffer.
  if ((style & LOG_STYLE_NEWLINE) && (n == 0 || (buf[n - 1] != '\n' && buf[n - 1] != '\r'))) {
    buf[n++] = '\n';
  }
  buf[n] = '\0';
  return n;
}

}  // namespace log_detail

// The members of the two instantiations below (the only ones).

template <typename IO, typename LOCK, typename CFG>
int Log_Impl_T<IO, LOCK, CFG>::open(const CFG* cfg, IO* io, void*) {
  // Opening an open log first releases the old file and lock, before their pointers are
  // overwritten below.
  close();
  // Settings of a passed-in io come first; cfg, when given, then replaces the whole record,
  // including what was just copied.
  if (io != nullptr && io->config() != nullptr) cfg_->copy_log_cfg(io->config());
  if (cfg != nullptr) *cfg_ = *cfg;
  if (cfg_->open_seconds == 0) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_->WallNow().time_since_epoch());
    cfg_->open_millis = static_cast<int>(ms.count() % 1000);
  }
  // setlocale acts on the whole process, and the conversions in log_widen() and log_narrow()
  // depend on it. With "skip" or an empty text the program's locale is left alone.
  if (!cfg_->locale.empty()) {
    if (cfg_->locale == "null") {
      std::setlocale(LC_ALL, nullptr);
    } else if (cfg_->locale == "empty") {
      std::setlocale(LC_ALL, "");
    } else if (cfg_->locale != "skip") {
      std::setlocale(LC_ALL, cfg_->locale.c_str());
    }
  }
  load_live();
  // A shared io brings its lock, so that logs writing through it exclude each other. own_lock_
  // records that close() must not delete it.
  if (io != nullptr && io->lock() != nullptr) {
    lock_ = io->lock();
    own_lock_ = false;
  } else {
    // The title makes the name: "Running Information" gives
    // "Qorv_Logger_Mutex_Running_Information".
    std::string name = "Qorv_Logger_Mutex_" + cfg_->title;
    for (char& c : name) {
      if (c == ' ') c = '_';
    }
    if (name.size() > 256) name.resize(256);
    auto* m = new LOCK();
    const int err = m->open(name.c_str(), nullptr);
    if (err != 0) {
      std::printf("Log_Impl_T::open open lock name %s failed, error = %d.\n", name.c_str(), err);
      delete m;
    } else {
      lock_ = m;
      own_lock_ = true;
    }
  }
  // Without file output io_ stays null, and the write methods test for that. The lock is already
  // set up at this point.
  if ((cfg_->output & LOG_OUT_FILE) == 0) return 0;
  lock();
  int result = 0;
  if (io != nullptr) {
    io_ = io;
    own_io_ = false;
  } else {
    auto* file = new IO();
    // The file object gets the lock and the settings before its open(), and the settings pointer
    // refers to this log's own record, not to the caller's.
    file->set_lock(lock_);
    file->set_config(cfg_.get());
    result = file->open(cfg_->file.c_str(), lock_, cfg_->mode);
    io_ = file;
    own_io_ = true;
    if (result != 0) {
      // After a failed open the object is dropped and the error returned, while the lock stays
      // until close().
      delete file;
      io_ = nullptr;
      own_io_ = false;
    } else if (cfg_->head) {
      write_header(true);
    }
  }
  unlock();
  return result;
}

// The file goes first, while the lock still exists. A borrowed lock is only forgotten; an owned
// one is closed and deleted. Clearing the pointer makes a second call harmless.
template <typename IO, typename LOCK, typename CFG>
int Log_Impl_T<IO, LOCK, CFG>::close() {
  close_file();
  if (own_lock_ && lock_ != nullptr) {
    lock_->close();
    delete lock_;
  }
  lock_ = nullptr;
  own_lock_ = false;
  return 0;
}

// Exclude is tested first and wins: with exclude "db" and include "net", the text "net db down" is
// dropped. An entry matches the whole subject or any part of the text. An empty include list lets
// everything else pass. An empty entry would match each text, which is why the parser drops empty
// pieces.
template <typename IO, typename LOCK, typename CFG>
bool Log_Impl_T<IO, LOCK, CFG>::filtered_out(const char* subject, const char* text) const {
  for (const std::string& e : cfg_->exclude) {
    if ((subject != nullptr && e == subject) || std::strstr(text, e.c_str()) != nullptr) {
      return true;
    }
  }
  if (cfg_->include.empty()) return false;
  for (const std::string& e : cfg_->include) {
    if ((subject != nullptr && e == subject) || std::strstr(text, e.c_str()) != nullptr) {
      return false;
    }
  }
  return true;
}

template <typename IO, typename LOCK, typename CFG>
void Log_Impl_T<IO, LOCK, CFG>::write_line(const char* line, std::size_t length, bool wide) {
  lock();
  // Exceptions end here, so unlock() below is reached and a failing log write does not unwind into
  // the program that logs.
  try {
    if (io_ != nullptr) {
      // Tested before the write, so a line is never split over two files. With maxsize 81920 and
      // 81900 bytes written, 20 more still fit and 21 cause a rollover. The size test and the
      // write share one lock, so no other thread using it can write in between.
      if (cfg_->maxsize < io_->size() + static_cast<long long>(length)) rollover();
      if (wide) {
        io_->write_w(log_widen(line).c_str());
      } else {
        io_->write_bytes(line, length);
      }
      if (flush_each_line()) io_->flush();
    }
  } catch (...) {
    std::printf("\nLog_Impl_T<IO, LOCK, CFG>::log_msg_i catch exception CATCHED.");
  }
  unlock();
}

template <typename IO, typename LOCK, typename CFG>
void Log_Impl_T<IO, LOCK, CFG>::log_msg_i(const char* subject, int level, int style,
                                          const char* text) {
  if (!cfg_->cf_asyn) check_config();
  log_entry(subject, level, style, text != nullptr ? text : "", false);
}

template <typename IO, typename LOCK, typename CFG>
void Log_Impl_T<IO, LOCK, CFG>::log_msg_i_w(const wchar_t* subject, int level, int style,
                                            const wchar_t* text) {
  check_config();  // also with cf_asyn, unlike a narrow entry
  // Wide entries become narrow here, so filters and prefix have one implementation. A null subject
  // is passed on as null, not as "": null leaves the subject column out, while an empty one prints
  // eight blanks.
  const std::string narrow_text = log_narrow(text != nullptr ? text : L"");
  const std::string narrow_subject = subject != nullptr ? log_narrow(subject) : std::string();
  log_entry(subject != nullptr ? narrow_subject.c_str() : nullptr, level, style,
            narrow_text.c_str(), true);
}

template <typename IO, typename LOCK, typename CFG>
void Log_Impl_T<IO, LOCK, CFG>::log_entry(const char* subject, int level, int style,
                                          const char* text, bool wide) {
  // Style 0 selects the log's own style. The mask removes the raw bit 256, so a raw style ends up
  // as 0, which means no prefix and no line feed.
  const int use_style = (style != 0 ? style : this->style()) & 0xff;
  const int output = this->output();
  // Levels are bits of a mask: an entry of level 8 is dropped with 7 and passes with 63. This runs
  // before time and text are put together, so a dropped entry costs little.
  if (output == 0 || (level & this->level()) == 0) return;
  if (filtered_out(subject, text)) return;
  char* buf = log_line_buffer();
  std::string time_long;
  std::string time_short;
  if (use_style & LOG_STYLE_LONG_TIME) {
    time_long = time_text(false, false);
  } else if (use_style & LOG_STYLE_SHORT_TIME) {
    time_short = time_text(false, true);
  }
  std::size_t n =
      log_detail::build_prefix(buf, use_style, level_name(level), subject, time_long, time_short);
  // A narrow entry's text follows its prefix after a blank, and has none without a prefix; a
  // wide entry's text always starts after one.
  n = log_detail::finish_line(buf, n, wide || n > 0, text, use_style);
  // The file takes the line wide with charset 2 and narrow with charset 1; with charset 0, as the
  // entry came. A narrow line goes out as the same bytes whether written narrow or wide.
  const bool write_wide = wide ? cfg_->charset != 1 : cfg_->charset == 2;
  // File and console are independent bits, and the console has a level mask of its own on top of
  // the one already passed.
  if (output & LOG_OUT_FILE) write_line(buf, n, write_wide);
  if ((output & LOG_OUT_CONSOLE) && (level & console_level()) != 0) {
    std::fwrite(buf, 1, n, stdout);
  }
}

// Writes the bytes as they are, with no prefix, filter or size check, so this call does not start
// a rollover. Gives -1 when no file is open.
template <typename IO, typename LOCK, typename CFG>
long Log_Impl_T<IO, LOCK, CFG>::write_raw(const void* bytes, std::size_t length) {
  lock();
  const long n = io_ != nullptr ? io_->write_bytes(bytes, length) : -1;
  unlock();
  return n;
}

template <typename IO, typename LOCK, typename CFG>
void Log_Impl_T<IO, LOCK, CFG>::write_separator(char c) {
  std::string line(80, c);
  line.push_back('\n');
  lock();
  if (io_ == nullptr) {
    unlock();
    return;
  }
  if (cfg_->charset == 2) {
    io_->write_w(log_widen(line.c_str()).c_str());
  } else {
    io_->write(line.c_str());
  }
  io_->flush();
  unlock();
}

// Takes no lock itself: open() and rollover() come here through the header and trailer with the
// lock already held. Banners are flushed at once, whatever the flush setting.
template <typename IO, typename LOCK, typename CFG>
void Log_Impl_T<IO, LOCK, CFG>::write_text(const char* text) {
  if (io_ == nullptr) return;
  if (cfg_->charset == 2) {
    io_->write_w(log_widen(text).c_str());
  } else {
    io_->write(text);
  }
  io_->flush();
}

template <typename IO, typename LOCK, typename CFG>
void Log_Impl_T<IO, LOCK, CFG>::write_header(bool created) {
  // A raw log holds nothing but its entries, so banners are left out even when head is set.
  if (cfg_->style == LOG_STYLE_RAW) return;
  char text[4096];
  const int pid = static_cast<int>(::getpid());
  std::snprintf(text, sizeof text,
                "=============================================================\n"
                "\tOstrane log file\n\tSubject :    %s\n\t%s-Time :    %s\n"
                "\tApplication: %s %s\n\tModule:      %s %s\n\tPID: %d (0x%04x) Version: %s\n"
                "=============================================================\n",
                cfg_->title.c_str(), created ? "Created" : "Continued",
                time_text(false, false).c_str(), "", " ", "", " ", pid, static_cast<unsigned>(pid),
                "");
  write_text(text);
}

template <typename IO, typename LOCK, typename CFG>
void Log_Impl_T<IO, LOCK, CFG>::write_trailer(bool end) {
  if (cfg_->style == LOG_STYLE_RAW) return;
  char text[4096];
  const int pid = static_cast<int>(::getpid());
  std::snprintf(text, sizeof text,
                "=============================================================\n"
                "\t%s %s-Time: %s\n\tPID: %d (0x%04x)\n"
                "=============================================================\n",
                cfg_->title.c_str(), end ? "End" : "Continue", time_text(false, false).c_str(), pid,
                static_cast<unsigned>(pid));
  write_text(text);
}

// Must be called with the lock held, as write_line() does. The trailer has to be written before
// backup() to close the old contents, and the header after it to begin the new ones. With
// overwrite set, the name passed is the log file's own instead of a time-stamped one.
template <typename IO, typename LOCK, typename CFG>
void Log_Impl_T<IO, LOCK, CFG>::rollover() {
  if (io_ == nullptr) return;
  const std::string name =
      cfg_->overwrite ? cfg_->file : log_backup_name(cfg_->file, clock_->WallNow());
  if (cfg_->head) write_trailer(false);
  io_->backup(name.c_str());
  if (cfg_->head) write_header(false);
}

template <typename IO, typename LOCK, typename CFG>
void Log_Impl_T<IO, LOCK, CFG>::check_config() {
  if (cfg_->config_path.empty()) return;
  const std::time_t now = std::chrono::system_clock::to_time_t(clock_->WallNow());
  // A cheap unlocked look first: lines in between checks pay only for this.
  if (now - last_check_.load(std::memory_order_relaxed) <= 10) return;
  lock();
  // Asked again under the lock, because another thread may have done the check while this one
  // waited. With a last check at 100, second 110 is still too early and 111 is due.
  if (now - last_check_.load(std::memory_order_relaxed) > 10) {
    const std::time_t mtime = log_file_mtime(cfg_->config_path);
    // Any difference counts, not just a later time, so putting back an older settings file is
    // noticed too.
    if (mtime != cfg_->config_mtime) {
      cfg_->config_mtime = mtime;
      // The file is parsed into a copy, and only chosen fields are taken over. File name, title
      // and size limit thus stay as they were at open, and keys missing from the file mostly keep
      // their present values.
      CFG copy(*cfg_);
      copy.parse_log_cfg(nullptr, nullptr);
      cfg_->output = copy.output;
      cfg_->level = copy.level;
      cfg_->console_level = copy.level;
      cfg_->flush = copy.flush;
      cfg_->style = copy.style;
      cfg_->perfthres = copy.perfthres;
      load_live();
    }
    // Stored even when nothing changed, so the file is examined at most once per interval.
    last_check_.store(now, std::memory_order_relaxed);
  }
  unlock();
}

// The member bodies live in this source file, so another combination of types needs its own line
// here or it will not link.
template class Log_Impl_T<Rulk_Log_IO, Log_Thread_Mutex, Log_Cfg_Rec>;
template class Log_Impl_T<Tarvel_Log_IO, Log_Thread_Mutex, Log_Cfg_Rec>;

}  // namespace rulk::common
