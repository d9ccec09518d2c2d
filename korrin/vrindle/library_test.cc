/*
 * Exercises span flushing and one-time set-up on a fresh Library per case, with a fake clock, a
 * recording logger and a temporary directory. The fixture installs the logger before a case runs,
 * so cases can compare exact log lines along with returned statuses and files on disk. Once Init
 * has started the delivery tasks, their lines mix with the caller's, so the position of a line
 * proves something only before that point.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/clock.h"
#include "korrin/vrindle/test_log.h"
#include "korrin/vrindle/vrindle.h"
#include "test/support/temp_dir.h"

namespace korrin::vrindle {
namespace {

namespace fs = std::filesystem;

class LibraryTest : public ::testing::Test {
 protected:
  LibraryTest() : lib_(clock_) {
    log_ = std::make_shared<RecordingLog>();
    lib_.SetLogger(log_);
    dir_ = fs::path(tmp_.path()) / "lib";  // made by the cases that need it
  }

  base::Status InitWith(Settings s, const std::string& port = "5090") {
    s.SpillDir = (dir_ / "spill").string();
    return lib_.Init(s, "127.0.0.1", "4545", 4, "bj", "dx", "10.1.2.3", port, "svc");
  }
  // Neither "lib" nor "a" exists yet, so Init has to make the parents as well.
  Settings Dumping() {
    Settings s;
    s.DumpEnable = true;
    s.DumpDir = (dir_ / "a" / "trace").string();
    return s;
  }
  static size_t Files(const fs::path& d) {
    // directory_iterator throws on a missing directory, so that case is answered first.
    if (!fs::exists(d)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(d), fs::directory_iterator()));
  }
  SpanPtr Finished(bool abandon) {
    SpanPtr sp = lib_.NewSpan(kServerSpan, abandon);
    sp->Start().End();
    return sp;
  }

  // Order matters: members die in reverse, so lib_ joins its tasks while the clock and the
  // temporary directory still exist.
  test::TempDir tmp_{"vrindle_lib"};
  base::FakeClock clock_;
  Library lib_;
  std::shared_ptr<RecordingLog> log_;
  fs::path dir_;
};

TEST_F(LibraryTest, FlushRefusesNullAndUnfinishedSpans) {
  EXPECT_EQ(lib_.Flush(nullptr), base::Status("span is nil"));
  SpanPtr sp = lib_.NewSpan(kServerSpan, false);
  EXPECT_EQ(lib_.Flush(sp), base::Status("invalid span with no anno or no tag"));
  // Only the end is compared, because getSpan has already put the span_version entry in front.
  EXPECT_TRUE(sp->tags().ends_with("\x1einvalid\x1dno anno || no tag")) << sp->tags();
}

TEST_F(LibraryTest, FlushBeforeInitDropsQuietly) {
  EXPECT_TRUE(lib_.Flush(Finished(false)).ok());
  EXPECT_TRUE(log_->Lines().empty());
}

TEST_F(LibraryTest, InitMakesDumpDirAndFlushDumps) {
  ASSERT_TRUE(InitWith(Dumping()).ok());
  fs::path d = Dumping().DumpDir;
  ASSERT_TRUE(fs::is_directory(d));
  struct stat st;
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0700, 0700u);
  EXPECT_EQ(log_->Lines().front(), "debug vrindle: mkdir dumpdir.");

  SpanPtr kept = Finished(false);
  SpanPtr abandoned = Finished(true);
  EXPECT_TRUE(lib_.Flush(kept).ok());
  EXPECT_TRUE(lib_.Flush(abandoned).ok());  // dumped, held back from delivery
  EXPECT_EQ(Files(d), 2u);
  // The trailing "0" is the hierarchy that NewSpan gives a root span.
  std::ifstream in(d / (kept->traceId() + "_" + kept->spanIdTs() + "0"));
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, kept->ToString());
}

TEST_F(LibraryTest, DeliveryOffStillDumps) {
  Settings s = Dumping();
  s.DeliverEnable = false;
  ASSERT_TRUE(InitWith(s).ok());
  EXPECT_TRUE(lib_.Flush(Finished(false)).ok());
  EXPECT_EQ(Files(s.DumpDir), 1u);
}

TEST_F(LibraryTest, SecondInitOnlyChangesIdentity) {
  ASSERT_TRUE(InitWith(Settings()).ok());
  Settings dump = Dumping();
  EXPECT_TRUE(lib_.Init(dump, "h", "p", 1, "zz", "yy", "", "6000", "other").ok());
  const auto lines = log_->Lines();  // the started tasks log too
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "info vrindle: already init vrindle, ignore this operation."),
            lines.end());
  EXPECT_EQ(lib_.onceBCluster(), "zz");
  EXPECT_EQ(lib_.oncePort(), "6000");
  EXPECT_EQ(lib_.onceIPRune(), "167838211");
  EXPECT_FALSE(lib_.settings().DumpEnable);  // the first call's settings stay
  EXPECT_FALSE(fs::exists(dump.DumpDir));
}

TEST_F(LibraryTest, FailedDumpDirBlocksLaterInits) {
  fs::create_directories(dir_);
  // A plain file as parent: mkdir on it gives EEXIST and is passed over, then the one for "trace"
  // fails with ENOTDIR.
  std::ofstream(dir_ / "file") << "x";
  Settings s;
  s.DumpEnable = true;
  s.DumpDir = (dir_ / "file" / "trace").string();
  base::Status st = InitWith(s);
  EXPECT_EQ(st.text(), "mkdir " + (dir_ / "file" / "trace").string() + ": Not a directory");
  EXPECT_EQ(log_->Lines().back(), "error vrindle: mkdir dumpdir err : " + st.text() + ".");
  // OK here means only that the call was ignored; the failed first call had already taken the
  // gate.
  EXPECT_TRUE(InitWith(Dumping()).ok());
  EXPECT_EQ(log_->Lines().back(), "info vrindle: already init vrindle, ignore this operation.");
  EXPECT_FALSE(fs::exists(Dumping().DumpDir));
}

TEST_F(LibraryTest, PortTextOverSixCharactersIsRefused) {
  base::Status st = InitWith(Settings(), "1234567");
  EXPECT_FALSE(st.ok());
  // Still empty, as the length check runs before setGlobalConfig. It also runs before the gate, so
  // the next call can do the real set-up.
  EXPECT_EQ(lib_.oncePort(), "");
  EXPECT_TRUE(InitWith(Settings(), "123456").ok());
  EXPECT_NE(log_->Lines().back(), "info vrindle: already init vrindle, ignore this operation.");
  // The port field starts right after the flag at index 25, and six characters fill it without
  // padding.
  EXPECT_EQ(lib_.NewSpan(kServerSpan, false)->traceId().substr(26), "123456");
}

}  // namespace
}  // namespace korrin::vrindle
