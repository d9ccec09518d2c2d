#pragma once
// The output and lock objects under the template log (log_impl.h).
//
// Log_IO_FILE owns the open log file: it appends, measures, flushes and rolls the file into
// dated backups. It does no locking of its own: the log holds its lock around every call.
// Log_Thread_Mutex is the process-local lock of one log. Log_Uni_Type<IO, token> is IO under a
// distinct type, so that each token gives a log class of its own (and its own singleton).
#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "rulk/src/common/log_cfg.h"

namespace rulk::common {

class Log_Mutex {
 public:
  virtual ~Log_Mutex() = default;
  virtual int open(const char* name, void* attributes) = 0;  // 0 or the creation error
  virtual int close() = 0;
  virtual int lock(int timeout_ms) = 0;  // waits without limit; the time-out is ignored
  virtual int unlock() = 0;
  virtual void* native() = 0;
};

// A process-local mutex; the name given to open is not used.
class Log_Thread_Mutex : public Log_Mutex {
 public:
  int open(const char* name, void* attributes) override;
  int close() override;
  int lock(int timeout_ms) override;
  int unlock() override;
  void* native() override { return nullptr; }

 private:
  std::unique_ptr<std::mutex> mu_;  // created by open, destroyed by close
};

// Behaves exactly as Log_Thread_Mutex: it is not shared between processes.
class Log_Unix_Process_Mutex : public Log_Thread_Mutex {};

// Holds a name and never locks.
class Log_Win32_Process_Mutex : public Log_Mutex {
 public:
  int open(const char* name, void*) override {
    name_ = name != nullptr ? name : "";
    return 0;
  }
  int close() override { return 0; }
  int lock(int) override { return 0; }
  int unlock() override { return 0; }
  void* native() override { return name_.data(); }

 private:
  std::string name_;
};

class Log_IO {
 public:
  virtual ~Log_IO() = default;
  virtual int open(const char* name, Log_Mutex* lock, int mode) = 0;
  virtual int close() = 0;
  virtual int write(const char* text) = 0;
  virtual int write_w(const wchar_t* text) = 0;
  virtual long write_bytes(const void* bytes, std::size_t length) = 0;
  virtual int truncate() = 0;
  virtual void flush() = 0;
  virtual long long size() = 0;
  virtual int backup(const char* new_name) = 0;
  virtual FILE* handle() = 0;
  virtual Log_Mutex* lock() = 0;
  virtual void set_lock(Log_Mutex* lock) = 0;
  virtual const Log_Cfg* config() = 0;
  virtual void set_config(const Log_Cfg* cfg) = 0;
  virtual bool external() = 0;
};

class Log_IO_FILE : public Log_IO {
 public:
  Log_IO_FILE() = default;
  Log_IO_FILE(const Log_IO_FILE&) = delete;
  Log_IO_FILE& operator=(const Log_IO_FILE&) = delete;
  ~Log_IO_FILE() override { close(); }

  // Creates the missing directories of name (0755, top down), opens the file for appending
  // (0664) and, in mode 0, ends a non-empty file that does not end in a line feed with one.
  // 0 or the system error number; ENAMETOOLONG for a name over kLogMaxPath bytes.
  int open(const char* name, Log_Mutex* lock, int mode) override;
  int close() override;
  int write(const char* text) override;  // the stream's result, 0 when not open
  int write_w(const wchar_t* text) override;
  long write_bytes(const void* bytes, std::size_t length) override;  // count written
  int truncate() override;                                           // 0, -1 when not open
  void flush() override;
  long long size() override;  // 0 when not open
  // Prunes old backups (config's maxcount), appends the content to new_name unless that is the
  // open file itself, and empties the open file; the truncation's result.
  int backup(const char* new_name) override;
  FILE* handle() override { return file_; }
  Log_Mutex* lock() override { return lock_; }
  void set_lock(Log_Mutex* lock) override { lock_ = lock; }
  const Log_Cfg* config() override { return cfg_; }
  void set_config(const Log_Cfg* cfg) override { cfg_ = cfg; }
  bool external() override { return false; }

 private:
  FILE* file_ = nullptr;
  std::string name_;
  Log_Mutex* lock_ = nullptr;     // not owned
  const Log_Cfg* cfg_ = nullptr;  // not owned
};

template <typename IO, typename TOKEN>
class Log_Uni_Type : public IO {};

// Every slash and backslash becomes "/", runs of them shrink to one (a leading pair of
// backslashes stays).
std::string log_normalize_path(std::string_view name);
// Creates each missing directory of path's directory part, top down, with permissions 0755.
void log_make_dirs(std::string_view path);
// Deletes old dated backups of file as the log's rollover does: with maxcount > 0 and at least
// maxcount files "<base>_*.log" in file's directory, the second oldest (the only one, when there
// is one) is deleted. 0, or ENAMETOOLONG for a directory over kLogMaxPath bytes.
int log_prune_backups(std::string_view file, int maxcount);

}  // namespace rulk::common
