#pragma once
// Spill files of the tracing library: spans that found every consumer queue full are written,
// one record each, to hourly pairs of files in SpillDir and sent again once the spill queue has
// been quiet for LingerSec seconds.
//
//   "span.spill.<YYYY-MM-DD-HH>.data"  records back to back, the hour in local time
//   "span.spill.<YYYY-MM-DD-HH>.idx"   one line per record: its length in decimal
//   record: type letter, L (one byte), span id (L bytes), trace id (32 bytes), the one-span
//           SpanBatch encoding
//
// A write that fails or comes out short cuts both files back to their last good size, so the
// index always describes the data; a pair opened for writing is first cut back to the records
// its index describes (the process may have ended inside a write). Read-back takes only pairs of
// other hours, oldest first; it stops at the first record the agent does not take and keeps that
// record and the ones after it (the pair is rewritten to hold only them); a pair is deleted once
// all its records were sent or when its index or data is damaged (after what could be sent).
//
// Only the spill task touches the files and the re-sender connection; callers reach it through
// the bounded queue with non-blocking puts.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/backoff.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/status.h"
#include "korrin/vrindle/delivery.h"
#include "korrin/vrindle/vrindle.h"

namespace korrin::vrindle {

// The parts of a record; nullopt when the bytes cannot be one.
struct SpillRecord {
  char typeLetter = '0';
  std::string spanId;
  std::string traceId;
  std::string body;
};
// The record of a span and its encoded one-span batch; nullopt for a span id over 255 bytes
// or a trace id that is not 32 bytes.
std::optional<std::string> BuildRecord(const Span& span, std::string_view body);
std::optional<SpillRecord> RetrieveSpanInfo(std::string_view record);
// "YYYY-MM-DD-HH" of a broken-down local time.
std::string SegmentName(const std::tm& local);
// True for "span.spill.<segment>.data" with a well-formed segment; the segment goes to *segment.
bool IsSpillDataName(std::string_view name, std::string* segment);

inline constexpr std::chrono::seconds kReopenPeriod{10};

class SpillTask {
 public:
  // Creates SpillDir, opens the current hour's pair and the queue; the task is started by Run.
  // Fails when SpillDir is empty. A folder or pair that cannot be made, opened or written is
  // tried again at most once per kReopenPeriod (library clock), one line per period per kind;
  // spans spilled meanwhile are dropped (counted in the repeated line).
  static base::Result<std::unique_ptr<SpillTask>> Create(Library& lib, const Settings& s,
                                                         std::string host, std::string port,
                                                         std::chrono::milliseconds timeout);
  ~SpillTask();
  SpillTask(const SpillTask&) = delete;
  SpillTask& operator=(const SpillTask&) = delete;

  base::Chan<SpanPtr>& queue() { return chSpillBuffer_; }
  void Run(std::stop_token st);

 private:
  struct File {
    int fd = -1;
    std::string path;
    int64_t size = 0;  // last good size
  };
  SpillTask(Library& lib, const Settings& s, std::string host, std::string port,
            std::chrono::milliseconds timeout);
  std::string CurrentSegment();
  std::string PathOf(const std::string& segment, const char* ext) const;
  bool OpenFile(File& f, const std::string& path, const char* failMsg);
  void OpenFailed();  // closes the pair; the next try waits for the period
  // Cuts an open pair back to the records its index describes (a write cut short by a crash).
  void Reconcile();
  void spillSpan(const SpanPtr& span);
  // Reads back every eligible pair; false when a send failed (read-back stops for now).
  bool ReadBackAll();
  bool readBack(const std::string& segment);
  bool sendLog(const SpillRecord& record);

  Library& lib_;
  const Settings& settings_;
  base::Chan<SpanPtr> chSpillBuffer_;
  File data_, index_;
  std::string spillSegmentDateName_;
  int64_t currentContentSize_ = 0;
  // After a failed try to open the pair, the next one waits kReopenPeriod.
  base::Backoff reopen_{kReopenPeriod, kReopenPeriod};
  FlumeClient reverseSpillFlumeClient_;
  flume::Event reverseSpillEvent_;
};

}  // namespace korrin::vrindle
