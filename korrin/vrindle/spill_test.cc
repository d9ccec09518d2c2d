/*
 * Checks spilling from two sides: the record and file-name functions on their own, then a running
 * library whose spans skip the consumer queues and land in hourly files. Tests flush spans or lay
 * out file pairs by hand, move the fixture's clock to end a quiet period, and compare the events
 * the scripted agent got with the keys of the spans. The spill task works alongside the test, so
 * results are polled for, and a step that depends on an earlier write waits for it before the
 * clock moves on.
 */
#include "korrin/vrindle/spill.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <string>
#include <vector>

#include "korrin/vrindle/delivery_fixture.h"
#include "korrin/vrindle/span_batch.h"

namespace korrin::vrindle::testing {
namespace {

// 2023-11-14 06:59 UTC, 09:59 at UTC+3.
const auto k0659 = std::chrono::system_clock::from_time_t(1699945140);

TEST(SpillRecordTest, LayoutAndReadingBack) {
  base::FakeClock clock;
  Library lib(clock);
  // Meta bytes put together by hand: a 32-byte trace id, the length byte 0x1a = 26, 26 bytes of
  // spanIdTs, then the hierarchy "0". The record's span id joins the last two, which makes 27
  // bytes.
  std::string meta(32, '1');
  meta[8] = '9';
  meta += '\x1a';
  meta += std::string(26, 'a') + "0";
  SpanPtr sp = lib.FromMeta(meta, 3);
  ASSERT_NE(sp, nullptr);
  const std::string body(300, 'b');
  auto rec = BuildRecord(*sp, body);
  ASSERT_TRUE(rec.has_value());
  // 1 type letter + 1 length byte + 27 span id + 32 trace id + 300 body = 361; the trace id
  // therefore starts at 2 + 27 = 29.
  EXPECT_EQ(rec->size(), 361u);
  EXPECT_EQ((*rec)[0], 'c');
  EXPECT_EQ(static_cast<unsigned char>((*rec)[1]), 27u);
  EXPECT_EQ(rec->substr(2, 27), std::string(26, 'a') + "0");
  EXPECT_EQ(rec->substr(29, 32), sp->traceId());
  auto back = RetrieveSpanInfo(*rec);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->typeLetter, 'c');
  EXPECT_EQ(back->spanId, std::string(26, 'a') + "0");
  EXPECT_EQ(back->traceId, sp->traceId());
  EXPECT_EQ(back->body, body);

  // Records that cannot be one: too short for their id and trace id.
  for (std::string bad : {std::string(), std::string("c"),
                          std::string("c\x05"
                                      "abc"),
                          rec->substr(0, 60)}) {
    // The third input announces 5 id bytes but holds 3. The last one has 60 bytes, one less than
    // the 2 + 27 + 32 = 61 that come before the body.
    EXPECT_FALSE(RetrieveSpanInfo(bad).has_value()) << bad.size();
  }
}

TEST(SpillRecordTest, OnlyHourlyDataFilesAreSpillFiles) {
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"span.spill.2024-03-07-09.data", true},
      {"span.spill.2024-03-07-09.idx", false},
      {"other.data.bak", false},
      {"span.spill.2024-03-07-09.data.tmp", false},
      {"span.spill.2024-03-07-9.data", false},
      {"span.spill.../../x-09.data", false},
      {"span.spill.2024x03-07-09.data", false},
  };
  // The segment taken from a name is used to build paths again, so only the exact 13-character
  // hour form may pass; a one-digit hour, a wrong separator or path parts must be refused.
  for (const auto& c : cases) {
    std::string seg;
    EXPECT_EQ(IsSpillDataName(c.name, &seg), c.want) << c.name;
    if (c.want) {
      EXPECT_EQ(seg, "2024-03-07-09");
    }
  }
  // std::tm counts years from 1900 and months from 0, so 124 and 2 stand for 2024 and March;
  // month, day and hour must be padded to two digits.
  std::tm t{};
  t.tm_year = 124;
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 9;
  EXPECT_EQ(SegmentName(t), "2024-03-07-09");
}

// Adds to the delivery fixture the paths of a pair, its index lines, and pairs laid out as an
// earlier process would have left them.
class SpillTest : public DeliveryTest {
 protected:
  // Every span goes to the spill queue.
  Settings Spilling() const {
    Settings s = Base();
    // With no tries at the consumer queues, Flush goes straight on to the spill queue.
    s.FlushRetryCount = 0;
    return s;
  }
  fs::path Data(const std::string& seg) const {
    return SpillDir() / ("span.spill." + seg + ".data");
  }
  fs::path Index(const std::string& seg) const {
    return SpillDir() / ("span.spill." + seg + ".idx");
  }
  // A sent pair goes one file after the other: waits for both.
  bool PairGone(const std::string& seg) const {
    return base::Eventually([&] { return !fs::exists(Data(seg)) && !fs::exists(Index(seg)); });
  }
  std::vector<std::string> IndexLines(const std::string& seg) const {
    std::vector<std::string> lines;
    std::stringstream in(ReadAll(Index(seg)));
    // getline also returns a last line that has no line feed, so an unfinished index line is
    // counted too.
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  bool WaitLines(const std::string& seg, std::size_t n) const {
    return base::Eventually([&] { return IndexLines(seg).size() >= n; });
  }
  // A pair of an earlier run: the records of the spans, one index line each, and extra as is.
  std::vector<SpanPtr> WritePair(const std::string& seg, int n,
                                 const std::string& extraIndex = "") {
    fs::create_directories(SpillDir());
    std::vector<SpanPtr> spans;
    std::string data, index;
    for (int i = 0; i < n; ++i) {
      // Alternates server (even i) and client (odd i) spans, so both type letters are written and
      // must come back in the events' keys.
      SpanPtr sp = Finished(i % 2 ? kClientSpan : kServerSpan);
      auto body = SerializeSpans(*lib_, {sp});
      auto rec = BuildRecord(*sp, *body);
      data += *rec;
      index += std::to_string(rec->size()) + "\n";
      spans.push_back(sp);
    }
    // Opening without app truncates, so a pair already there for this hour is replaced. Each
    // temporary stream closes at the end of its statement, which leaves the files complete for
    // whatever reads them next.
    std::ofstream(Data(seg), std::ios::binary) << data;
    std::ofstream(Index(seg), std::ios::binary) << index << extraIndex;
    return spans;
  }
  std::string KeyOf(const SpanPtr& sp) const {
    // The value expected in the "r.k" header: trace id, span id, type letter and a closing 1,
    // joined by '#'.
    return sp->traceId() + "#" + sp->spanIdTs() + sp->spanIdHierarchy() + "#" +
           (sp->spanType() == kClientSpan ? "c" : "s") + "#1";
  }
};

TEST_F(SpillTest, SpansFillTheFilesOfTheirLocalHourAndEarlierHoursAreSentBack) {
  clock_.SetWall(k0659);
  Start(Spilling());
  SpanPtr a = Finished(kClientSpan);
  ASSERT_TRUE(lib_->Flush(a).ok());
  // The line must be on disk before the clock passes the hour; otherwise span a could still be
  // waiting in the queue and end up in the hour-10 pair.
  ASSERT_TRUE(WaitLines("2023-11-14-09", 1));
  const std::string recA = *BuildRecord(*a, *SerializeSpans(*lib_, {a}));
  EXPECT_EQ(ReadAll(Data("2023-11-14-09")), recA);
  EXPECT_EQ(IndexLines("2023-11-14-09"), std::vector<std::string>{std::to_string(recA.size())});

  clock_.SetWall(k0659 + 2min);  // 10:01 local
  SpanPtr b = Finished();
  ASSERT_TRUE(lib_->Flush(b).ok());
  ASSERT_TRUE(WaitLines("2023-11-14-10", 1));
  EXPECT_TRUE(Logged("info vrindle: update spill data file - [" + Data("2023-11-14-10").string() +
                     "] success, now reset curContSize and seek it to end"));

  Advance(5s);  // quiet for LingerSec: the hour-09 pair goes back to the agent
  ASSERT_TRUE(WaitEvents("trace", 1));
  auto ev = Events("trace")[0];
  EXPECT_EQ(ev.headers["r.k"], KeyOf(a));
  // Bytes 8 to 20 of a trace id are its 13 digits of creation milliseconds.
  EXPECT_EQ(ev.headers["timestamp"], a->traceId().substr(8, 13));
  EXPECT_EQ(ev.headers["k.t"], "trace-v2");
  EXPECT_EQ(ev.body, *SerializeSpans(*lib_, {a}));
  EXPECT_TRUE(PairGone("2023-11-14-09"));
  EXPECT_TRUE(fs::exists(Data("2023-11-14-10")));
  EXPECT_EQ(Events("trace").size(), 1u);
}

TEST_F(SpillTest, ReadBackKeepsWhatTheAgentDidNotTake) {
  clock_.SetWall(k0659);
  auto older = WritePair("2023-11-14-07", 3);
  auto old = WritePair("2023-11-14-08", 1);
  fs::create_directories(SpillDir());
  std::ofstream(SpillDir() / "other.data.bak") << "x";
  // The first record is taken and the second refused. The agent lists a refused event as well,
  // which is why two events arrive in the first round and older[1] shows up again in the second.
  agent_->Script({Reply::kOk, Reply::kFailed});
  Settings s = Spilling();
  s.HerderInterval = 3600;  // no status report takes the scripted replies
  Start(s);
  Advance(5s);
  ASSERT_TRUE(WaitEvents("trace", 2));
  // The failed second record and the third stay; the next hour waits for the next quiet period.
  ASSERT_TRUE(base::Eventually([&] { return IndexLines("2023-11-14-07").size() == 2; }));
  EXPECT_TRUE(fs::exists(Data("2023-11-14-08")));
  auto evs = Events("trace");
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].headers["r.k"], KeyOf(older[0]));
  EXPECT_EQ(evs[1].headers["r.k"], KeyOf(older[1]));

  // The wait for two index lines above shows that the pair has been rewritten, so this second
  // quiet period starts from the shortened files. It sends two records of hour 07 and one of hour
  // 08, giving 2 + 3 = 5 events.
  Advance(5s);
  ASSERT_TRUE(WaitEvents("trace", 5));
  ASSERT_TRUE(PairGone("2023-11-14-08"));
  evs = Events("trace");
  ASSERT_EQ(evs.size(), 5u);
  EXPECT_EQ(evs[2].headers["r.k"], KeyOf(older[1]));
  EXPECT_EQ(evs[3].headers["r.k"], KeyOf(older[2]));
  EXPECT_EQ(evs[4].headers["r.k"], KeyOf(old[0]));
  EXPECT_TRUE(PairGone("2023-11-14-07"));
  EXPECT_TRUE(fs::exists(SpillDir() / "other.data.bak"));
}

TEST_F(SpillTest, DamagedPairsEndAfterWhatCouldBeSent) {
  clock_.SetWall(k0659);
  struct Case {
    const char* seg;
    std::string extraIndex;  // after one good line
    const char* line;        // the error logged
  } cases[] = {
      {"2023-11-14-05", "x1\n", "error vrindle: read index value failed "},
      {"2023-11-14-06", "5000\n", "error vrindle: read data file failed "},
      {"2023-11-14-07", "1\n", "error vrindle: unparsable spill record of 1 bytes"},
  };
  std::vector<SpanPtr> sent;
  for (const auto& c : cases) sent.push_back(WritePair(c.seg, 1, c.extraIndex)[0]);
  // Supplies the single byte that the extra index line "1" describes: the read succeeds and the
  // failure comes from parsing the record instead.
  std::ofstream(Data("2023-11-14-07"), std::ios::binary | std::ios::app) << "z";
  Start(Spilling());
  Advance(5s);
  ASSERT_TRUE(WaitEvents("trace", 3));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seg);
    ASSERT_TRUE(PairGone(c.seg));
    EXPECT_TRUE(LoggedPrefix(c.line));
  }
  // One quiet period covers all three pairs, so a damaged pair must not stop read-back of the
  // later ones. The events follow the hours, oldest first.
  auto evs = Events("trace");
  ASSERT_EQ(evs.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(evs[i].headers["r.k"], KeyOf(sent[i]));
}

TEST_F(SpillTest, DataWithoutIndexIsDeletedUnsent) {
  clock_.SetWall(k0659);
  WritePair("2023-11-14-08", 1);
  fs::remove(Index("2023-11-14-08"));
  Start(Spilling());
  Advance(5s);
  ASSERT_TRUE(base::Eventually([&] { return !fs::exists(Data("2023-11-14-08")); }));
  EXPECT_TRUE(LoggedPrefix("error vrindle: read index file failed "));
  EXPECT_TRUE(Events("trace").empty());
}

TEST_F(SpillTest, APairCutShortByACrashIsMendedBeforeWriting) {
  clock_.SetWall(k0659);
  const std::string seg = "2023-11-14-09";
  // Two index lines are whole; the "12" without a line feed describes no record, and neither do
  // the extra data bytes added below.
  auto kept = WritePair(seg, 2, "12");  // a last index line without its end
  const auto good = fs::file_size(Data(seg));
  std::ofstream(Data(seg), std::ios::binary | std::ios::app) << "torn record";
  Start(Spilling());
  SpanPtr next = Finished();
  ASSERT_TRUE(lib_->Flush(next).ok());
  ASSERT_TRUE(WaitLines(seg, 3));
  const std::string rec = *BuildRecord(*next, *SerializeSpans(*lib_, {next}));
  const std::string data = ReadAll(Data(seg));
  // The new record must start right where the second good one ends, with nothing of the torn bytes
  // left between them.
  ASSERT_EQ(data.size(), good + rec.size());
  EXPECT_EQ(data.substr(good), rec);
  EXPECT_EQ(IndexLines(seg).back(), std::to_string(rec.size()));
}

TEST_F(SpillTest, SizeLimitInGiB) {
  struct Case {
    int64_t gib;
    bool written;
  } cases[] = {{0, false}, {1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gib);
    Fresh();
    clock_.SetWall(k0659);
    WritePair("2023-11-14-08", 1);
    Settings s = Spilling();
    s.MaxSpillContentSize = c.gib;
    Start(s);
    ASSERT_TRUE(lib_->Flush(Finished()).ok());
    // The task takes the span before it honours a quiet period, so once the earlier pair went
    // back the span has been handled.
    ASSERT_TRUE(base::Eventually([&] {
      // Advances again on each poll, so a step of the clock that comes too early for the task only
      // costs another round.
      if (Events("trace").empty()) Advance(5s);
      return !Events("trace").empty();
    }));
    EXPECT_EQ(IndexLines("2023-11-14-09").size(), c.written ? 1u : 0u);
    // file_size throws for a missing file, so this also requires that the pair is opened under a
    // limit of 0, just never filled.
    EXPECT_EQ(fs::file_size(Data("2023-11-14-09")) > 0, c.written);
  }
}

// A spill folder that cannot be made at the start (a file stands in its way) does not turn
// spilling off: it is tried again at most once per 10 s, and once it can be made the next span
// is written.
TEST_F(SpillTest, FolderBlockedAtTheStartIsTriedAgain) {
  clock_.SetWall(k0659);
  const std::string seg = "2023-11-14-09";
  // Only the parent folder is made here, since ofstream creates no folders; the plain file then
  // takes the name SpillDir needs.
  fs::create_directories(dir_);
  { std::ofstream(SpillDir().string()) << "in the way"; }
  Start(Spilling());
  ASSERT_TRUE(lib_->Flush(Finished()).ok());  // within the period: dropped, one line
  ASSERT_TRUE(base::Eventually([&] { return LoggedPrefix("error vrindle: spill file not open"); }));
  std::size_t mkdirs = 0;
  for (const auto& m : log_->Lines())
    mkdirs += m.rfind("error vrindle: mkdir spillDir err", 0) == 0 ? 1 : 0;
  // The try at the start has failed already, and the flush inside the same period must not cause a
  // second one.
  EXPECT_EQ(mkdirs, 1u);
  fs::remove(SpillDir());
  // Exactly kReopenPeriod, the earliest moment at which the next span may try the folder again.
  Advance(std::chrono::seconds(10));
  ASSERT_TRUE(lib_->Flush(Finished()).ok());
  ASSERT_TRUE(WaitLines(seg, 1));
}

TEST_F(SpillTest, ShortWriteCutsBothFilesBack) {
  clock_.SetWall(k0659);
  const std::string seg = "2023-11-14-09";
  Start(Spilling());
  ASSERT_TRUE(lib_->Flush(Finished()).ok());
  ASSERT_TRUE(WaitLines(seg, 1));
  const auto good = fs::file_size(Data(seg));

  // A file size limit lets the next record's bytes in only partly.
  struct sigaction ign {
  }, old{};
  // Going over the limit raises SIGXFSZ, which ends the process by default; when it is ignored,
  // write returns a short count or an error that the task can handle.
  ign.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ign, &old);
  rlimit was{};
  getrlimit(RLIMIT_FSIZE, &was);
  rlimit lim = was;
  // Only the soft limit is lowered, so the process may raise it again afterwards.
  lim.rlim_cur = good + 100;
  setrlimit(RLIMIT_FSIZE, &lim);
  ASSERT_TRUE(lib_->Flush(Finished()).ok());
  // The outcome is kept in a variable and asserted after the limit and signal handler are
  // restored, because a failing ASSERT returns at once and would leave both in force for later
  // tests.
  const bool logged =
      base::Eventually([&] { return LoggedPrefix("error vrindle: spill data error with "); });
  setrlimit(RLIMIT_FSIZE, &was);
  sigaction(SIGXFSZ, &old, nullptr);
  ASSERT_TRUE(logged);
  EXPECT_EQ(fs::file_size(Data(seg)), good);

  // The pair is opened again only after 10 s: a span spilled before then is dropped.
  ASSERT_TRUE(lib_->Flush(Finished()).ok());
  ASSERT_TRUE(base::Eventually([&] { return LoggedPrefix("error vrindle: spill file not open"); }));
  EXPECT_EQ(fs::file_size(Data(seg)), good);
  Advance(std::chrono::seconds(10));
  ASSERT_TRUE(lib_->Flush(Finished()).ok());
  ASSERT_TRUE(WaitLines(seg, 2));
  // Only the first and last spans remain: the cut-short record and the dropped span leave no
  // bytes. The sum relies on spans from Finished() giving records of equal length.
  EXPECT_EQ(fs::file_size(Data(seg)), 2 * good);
  EXPECT_EQ(IndexLines(seg),
            (std::vector<std::string>{std::to_string(good), std::to_string(good)}));
}

}  // namespace
}  // namespace korrin::vrindle::testing
