#include "vemor/buffer/data_buf.h"

#include "base/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vemor::buffer {
namespace {

using namespace std::chrono_literals;

std::vector<DataMeta> Frame(const std::string& payload) {
  DataMeta m;
  m.Data = payload;
  m.DataId = "audio";
  return {m};
}

std::string PayloadOf(const ReadResult& r) {
  return r.ok() && !r.list.empty() && r.list[0].Data ? *r.list[0].Data
                                                     : "<" + std::to_string(r.err_num) + ">";
}

// The buffer expects `n` next and holds nothing: a write of n - 1 is dropped as late, one of n is
// the one list read back.
void ExpectNext(DataBuf& b, uint64_t n) {
  if (n > 0) EXPECT_EQ(b.WriteData(n - 1, Frame("late")), 0);
  EXPECT_EQ(b.WriteData(n, Frame("next")), 0);
  EXPECT_EQ(PayloadOf(b.ReadDataNonBlock()), "next");
  EXPECT_EQ(b.ReadDataNonBlock().err_num, 10300);
}

class DataBufTest : public ::testing::Test {
 protected:
  void SetUp() override { buf_.Init(1000, 500, 0); }
  DataBuf buf_;
};

TEST_F(DataBufTest, OutOfOrderWritesAreReadInSequence) {
  buf_.WriteData(0, Frame("a"));
  buf_.WriteData(2, Frame("c"));
  buf_.WriteData(1, Frame("b"));
  EXPECT_EQ(PayloadOf(buf_.ReadDataNonBlock()), "a");
  EXPECT_EQ(PayloadOf(buf_.ReadDataNonBlock()), "b");
  EXPECT_EQ(PayloadOf(buf_.ReadDataNonBlock()), "c");
  EXPECT_EQ(buf_.ReadDataNonBlock().err_num, 10300);
}

TEST_F(DataBufTest, TimedOutReaderSkipsTheGapAndLateWriteIsDropped) {
  buf_.WriteData(0, Frame("a"));
  buf_.WriteData(2, Frame("c"));
  EXPECT_EQ(PayloadOf(buf_.ReadDataWithTime(0)), "a");
  EXPECT_EQ(PayloadOf(buf_.ReadDataWithTime(10)), "c");
  EXPECT_EQ(buf_.WriteData(1, Frame("b")), 0);
  EXPECT_EQ(buf_.ReadDataNonBlock().err_num, 10300);
  ExpectNext(buf_, 3);
}

TEST_F(DataBufTest, ReplacementAndEmptyWrites) {
  buf_.WriteData(1, Frame("old"));
  buf_.WriteData(1, Frame("new"));
  buf_.WriteData(0, {});  // an empty write only advances the sequence
  EXPECT_EQ(PayloadOf(buf_.ReadDataNonBlock()), "new");
  ExpectNext(buf_, 2);
}

TEST_F(DataBufTest, FullQueueHoldsTheWriteUntilThereIsRoom) {
  DataBuf small;
  small.Init(0, 2, 0);
  for (int i = 0; i < 3; ++i) small.WriteData(i, Frame(std::to_string(i)));
  // "2" waits among the early writes, which hold two at most: one more fits, then none.
  EXPECT_EQ(small.WriteData(4, Frame("4")), 0);
  EXPECT_EQ(small.WriteData(5, Frame("5")), frame::kSeqBufferFull);
  EXPECT_EQ(PayloadOf(small.ReadDataNonBlock()), "0");
  // "2" moved into the freed slot: two early writes fit again.
  EXPECT_EQ(small.WriteData(5, Frame("5")), 0);
  EXPECT_EQ(small.WriteData(6, Frame("6")), frame::kSeqBufferFull);
  for (const char* want : {"1", "2", "4", "5"})
    EXPECT_EQ(PayloadOf(small.ReadDataNonBlock()), want);
}

TEST_F(DataBufTest, EarlyWritesAreBoundedByTheCapacity) {
  DataBuf small;
  small.Init(0, 3, 0);
  std::vector<std::string> warnings;
  small.SetWarnSink([&](const std::string& w) { warnings.push_back(w); });
  // Early writes beyond the cap are dropped, and their writer is told so.
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(small.WriteData(i, Frame(std::to_string(i))), i <= 3 ? 0 : frame::kSeqBufferFull);
  }
  EXPECT_EQ(warnings.size(), 2u);
  EXPECT_EQ(small.WriteData(2, Frame("2")), 0);  // replacing a held write takes no room
  small.WriteData(0, Frame("0"));                // the due write is always accepted
  for (const char* want : {"0", "1", "2"}) EXPECT_EQ(PayloadOf(small.ReadDataNonBlock()), want);
}

TEST_F(DataBufTest, HeldBytesAreBoundedWhateverTheFrameSizes) {
  static_assert(DataBuf::kMaxHeldBytes == 64u << 20);
  const std::string big(16u << 20, 'x');
  // In-order frames that the reader does not take: four fill the bound, the fifth is dropped and
  // its writer told.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(buf_.WriteData(i, Frame(big)), 0) << i;
  EXPECT_EQ(buf_.WriteData(4, Frame(big)), frame::kSeqBufferFull);
  EXPECT_EQ(buf_.WriteData(5, Frame(big)), frame::kSeqBufferFull);  // early ones alike
  // Reading frees room again.
  EXPECT_EQ(buf_.ReadDataNonBlock().list.size(), 1u);
  EXPECT_EQ(buf_.WriteData(4, Frame(big)), 0);
  // A released buffer holds nothing, and one frame alone is taken whatever its size.
  buf_.Release();
  EXPECT_EQ(buf_.WriteData(0, Frame(std::string((64u << 20) + 1, 'y'))), 0);
  EXPECT_EQ(buf_.ReadDataNonBlock().list.size(), 1u);
}

TEST_F(DataBufTest, HugeSequenceNumbersSkipUnsigned) {
  const uint64_t big = (1ULL << 63) + 5;
  buf_.WriteData(big, Frame("big"));
  buf_.WriteData(7, Frame("seven"));
  EXPECT_EQ(PayloadOf(buf_.ReadDataNonBlock()), "seven");  // lowest unsigned number first
  EXPECT_EQ(PayloadOf(buf_.ReadDataNonBlock()), "big");
  ExpectNext(buf_, big + 1);
}

TEST_F(DataBufTest, EmptyBufferWaitsItsDefaultThenReports10300) {
  base::FakeClock clock;
  buf_.SetClock(clock);
  ReadResult r;
  std::thread reader([&] { r = buf_.ReadDataWithTime(); });
  clock.WaitForSleepers(1);
  clock.Advance(999ms);
  EXPECT_EQ(clock.sleepers(), 1);  // still waiting
  clock.Advance(1ms);
  reader.join();
  EXPECT_EQ(r.err_num, 10300);
  EXPECT_TRUE(r.err == frame::ErrorSeqBufferEmpty);
  EXPECT_FALSE(r.err == frame::Error::New("seqBuffer empty right now"));
}

// A wait of any size is a wait on the clock, never an overflow of it.
TEST_F(DataBufTest, HugeWaitIsAPlainLongWait) {
  base::FakeClock clock;
  buf_.SetClock(clock);
  ReadResult r;
  std::thread reader([&] { r = buf_.ReadDataWithTime(UINT64_MAX); });
  clock.WaitForSleepers(1);
  buf_.WriteData(0, Frame("a"));
  reader.join();
  EXPECT_EQ(PayloadOf(r), "a");
}

TEST_F(DataBufTest, StopEndsTheWaitAtOnceAsItsTimeWouldHave) {
  base::FakeClock clock;
  buf_.SetClock(clock);
  std::stop_source stop;
  ReadResult r;
  std::thread reader([&] { r = buf_.ReadDataWithTime(60000, stop.get_token()); });
  clock.WaitForSleepers(1);
  stop.request_stop();
  reader.join();
  EXPECT_EQ(r.err_num, 10300);
  buf_.WriteData(0, Frame("a"));  // a ready list is still taken when already stopped
  EXPECT_EQ(PayloadOf(buf_.ReadDataWithTime(60000, stop.get_token())), "a");
}

TEST_F(DataBufTest, ReleaseAndSignalWakeAWaitingReader) {
  for (int how = 0; how < 2; ++how) {
    SCOPED_TRACE(how == 0 ? "Release" : "Signal");
    std::atomic<int> code{-1};
    std::thread reader([&] { code = buf_.ReadDataWithTime(60000).err_num; });
    EXPECT_TRUE(base::Eventually([&] {  // repeats the wake until the reader has taken it
      if (code.load() != -1) return true;
      how == 0 ? buf_.Release() : buf_.Signal();
      return false;
    }));
    reader.join();
    EXPECT_EQ(code.load(), 10301);
    buf_.Release();
  }
  buf_.WriteData(0, Frame("again"));  // base number after Release
  EXPECT_EQ(PayloadOf(buf_.ReadDataNonBlock()), "again");
}

TEST_F(DataBufTest, PendingSignalEndsTheNextReadAndASecondSignalWaits) {
  buf_.Signal();
  std::atomic<bool> second_done{false};
  std::thread second([&] {
    buf_.Signal();
    second_done = true;
  });
  std::this_thread::sleep_for(20ms);  // real time in which the second signal must not end
  EXPECT_FALSE(second_done.load());
  EXPECT_EQ(buf_.ReadDataWithTime(5000).err_num, 10301);
  second.join();
  EXPECT_EQ(buf_.ReadDataWithTime(5000).err_num, 10301);
}

TEST_F(DataBufTest, FiniClosesAndLateWritesAreHarmless) {
  buf_.Fini();
  EXPECT_EQ(buf_.WriteData(0, Frame("x")), 0);
  EXPECT_EQ(buf_.ReadDataNonBlock().err_num, 10301);
  EXPECT_EQ(buf_.ReadDataWithTime(1000).err_num, 10301);
  buf_.Signal();  // returns at once
}

TEST(DataBufConcurrencyTest, WriterAndReaderLoseNothingInOrder) {
  DataBuf buf;
  buf.Init(1000, 500, 0);
  constexpr int kFrames = 4000;
  std::atomic<int> read{0};
  std::thread writer([&] {
    for (int i = 0; i < kFrames; i += 2) {
      while (i - read.load() > 400) std::this_thread::yield();  // stay within the capacity
      buf.WriteData(i + 1, Frame(std::to_string(i + 1)));       // pairs written swapped
      buf.WriteData(i, Frame(std::to_string(i)));
    }
  });
  while (read.load() < kFrames) {
    ReadResult r = buf.ReadDataWithTime(5000);
    ASSERT_EQ(r.err_num, 0) << "at " << read.load();
    ASSERT_EQ(*r.list[0].Data, std::to_string(read.load()));
    ++read;
  }
  writer.join();
}

}  // namespace
}  // namespace vemor::buffer
