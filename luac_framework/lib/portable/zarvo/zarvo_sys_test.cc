/*
 * Tests the device identifier and the clocks against faked system calls. Link-time wrappers
 * replace the interface list, the hardware-address query, the wall clock and the two file paths,
 * all steered by the globals below. The library keeps its identifier for the life of a process, so
 * each identifier case runs in a forked child that sends its result back through a pipe. The clock
 * tests run in the test process itself and set the network-time globals directly, creating the
 * mutex in SetUp and destroying it in TearDown.
 */
#include "luac_framework/lib/portable/zarvo/zarvo_sys.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "luac_framework/lib/portable/zarvo/zarvo_sys_paths.h"
#include "test/support/temp_dir.h"

// ---- link-time wrappers ----

namespace {

// While false, the wrapper passes through to the real clock, so tests outside ClockTest see true
// time.
bool g_fake_clock = false;
struct timeval g_now = {};

struct FakeInterface {
  std::string name;
  unsigned char mac[6];
  // An ARPHRD_ value, or 0 for an interface whose hardware-address query must fail.
  unsigned short family;
};
// Interface indexes start at 1, so the element at position i answers to index i + 1.
std::vector<FakeInterface> g_interfaces;
// Counts index lookups, including the failing one that ends a walk. A forked child increments its
// own copy, so the count has to be reported through the pipe.
int g_index_queries = 0;

std::string g_scratch;

}  // namespace

extern "C" {
int __real_gettimeofday(struct timeval* tv, void* tz);
int __wrap_gettimeofday(struct timeval* tv, void* tz) {
  if (!g_fake_clock) return __real_gettimeofday(tv, tz);
  *tv = g_now;
  return 0;
}

char* __wrap_if_indextoname(unsigned index, char* name) {
  // Atomic so that the count stays exact should several threads walk the interfaces at once.
  __atomic_add_fetch(&g_index_queries, 1, __ATOMIC_RELAXED);
  if (index == 0 || index > g_interfaces.size()) {
    errno = ENXIO;
    return nullptr;
  }
  // The name must fit the caller's IF_NAMESIZE buffer, terminator included.
  std::strcpy(name, g_interfaces[index - 1].name.c_str());
  return name;
}

int __real_ioctl(int fd, unsigned long request, ...);
int __wrap_ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  // Takes exactly one pointer argument, which is the form SIOCGIFHWADDR uses; other requests are
  // forwarded with the same pointer.
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (request != SIOCGIFHWADDR) return __real_ioctl(fd, request, arg);
  auto* req = static_cast<struct ifreq*>(arg);
  for (const auto& itf : g_interfaces) {
    if (itf.name == req->ifr_name) {
      // Leaves the loop for the shared failure below, the same result as for an unknown name.
      if (itf.family == 0) break;  // no hardware address
      req->ifr_hwaddr.sa_family = itf.family;
      std::memcpy(req->ifr_hwaddr.sa_data, itf.mac, 6);
      return 0;
    }
  }
  errno = ENODEV;
  return -1;
}

const char* __real_ZarvoSysMarkerPath(void);
int __real_ZarvoSysIdentifierPath(char* out, size_t size);
const char* __wrap_ZarvoSysMarkerPath(void) {
  // Static so that the returned pointer outlives the call; the next call rewrites it, which lets
  // the path follow g_scratch.
  static std::string path;
  path = g_scratch + "/HelvorSys.conf";
  return path.c_str();
}
int __wrap_ZarvoSysIdentifierPath(char* out, size_t size) {
  return std::snprintf(out, size, "%s/identifier", g_scratch.c_str());
}
}

namespace {

namespace fs = std::filesystem;

// Runs body in a child process (a process of its own: the identifier is kept per process) and
// returns what it printed.
std::string InChild(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "<pipe>";
  // The child starts with a copy of the parent's memory, including g_interfaces and g_scratch. The
  // parent must therefore not ask for the identifier itself, or later children would inherit it as
  // already known.
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const std::string out = body();
    if (write(fds[1], out.data(), out.size()) < 0) _exit(2);
    // Leaves at once, without running the exit handlers inherited from the test process or
    // returning into gtest.
    _exit(0);
  }
  // The parent's write end has to be closed first; while it is open, read would not report end of
  // file and the loop below would hang.
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Covers a crash by signal as well as the exit code 2 of a failed write, so that a broken child
  // cannot pass for an empty answer.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed>";
  return out;
}

std::string DeviceId() {
  const char* id = ZarvoSys_GetDeviceID();
  // Turns NULL into text, since a std::string cannot be built from it and the pipe carries only
  // characters.
  return id == nullptr ? "<null>" : id;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const FakeInterface kLo{"lo", {0, 0, 0, 0, 0, 0}, ARPHRD_LOOPBACK};
const FakeInterface kEns3{"ens3", {0x52, 0x54, 0, 0x12, 0x34, 0x56}, ARPHRD_ETHER};
const FakeInterface kEth0{"eth0", {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x01}, ARPHRD_ETHER};
const FakeInterface kEth1{"eth1", {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x02}, ARPHRD_ETHER};
const FakeInterface kWlan0{"wlan0", {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}, ARPHRD_ETHER};

class DeviceIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    g_scratch = tmp_.path();
  }
  ::test::TempDir tmp_{"zarvo_sys"};
};

// The interfaces are listed with the preferred names last, so the expected result can only come
// from the ranking and not from the order of the walk.
TEST_F(DeviceIdTest, ChoosesTheInterfaceByName) {
  const struct {
    std::vector<FakeInterface> itfs;
    const char* want;
  } cases[] = {
      {{kLo, kEns3, kEth1, kEth0, kWlan0}, "helvor_mac=wlan0:0a:0b:0c:0d:0e:0f"},
      {{kLo, kEns3, kEth1, kEth0}, "helvor_mac=eth0:aa:bb:cc:dd:ee:01"},
      {{kLo, kEns3, kEth1}, "helvor_mac=eth1:aa:bb:cc:dd:ee:02"},
      {{kLo, kEns3}, "helvor_mac=ens3:52:54:00:12:34:56"},
      {{kLo}, "<null>"},
      {{}, "<null>"},
      // The walk stops at the first interface without a hardware address.
      {{kLo, FakeInterface{"tun0", {}, 0}, kEth0}, "<null>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Both files go before each case; otherwise the child would read the identifier stored by the
    // previous one.
    fs::remove(g_scratch + "/HelvorSys.conf");
    fs::remove(g_scratch + "/identifier");
    g_interfaces = c.itfs;
    EXPECT_EQ(InChild(DeviceId), c.want);
  }
}

TEST_F(DeviceIdTest, StoredOnceAndReadByLaterProcesses) {
  g_interfaces = {kLo, kEth0};
  const std::string first = InChild([] {
    const std::string a = DeviceId();
    // A second call touches no file: removing both changes nothing.
    fs::remove(g_scratch + "/HelvorSys.conf");
    fs::remove(g_scratch + "/identifier.keep");
    // The identifier is set aside and later renamed back, so that the second call runs with
    // neither file in place while the parent can still inspect the contents.
    fs::copy_file(g_scratch + "/identifier", g_scratch + "/identifier.keep");
    fs::remove(g_scratch + "/identifier");
    const std::string b = DeviceId();
    fs::rename(g_scratch + "/identifier.keep", g_scratch + "/identifier");
    return a + "|" + b;
  });
  EXPECT_EQ(first, "helvor_mac=eth0:aa:bb:cc:dd:ee:01|helvor_mac=eth0:aa:bb:cc:dd:ee:01");
  // The child removed the marker and did not write it again, which shows that the second call was
  // answered from memory.
  EXPECT_FALSE(fs::exists(g_scratch + "/HelvorSys.conf"));

  // The marker holds the first 17 bytes of the stored location; the identifier is not plain.
  std::ofstream(g_scratch + "/HelvorSys.conf", std::ios::binary)
      .write(reinterpret_cast<const char*>(VALUE_LOCATION), 17);
  const std::string stored = ReadFile(g_scratch + "/identifier");
  EXPECT_EQ(stored.size(), std::strlen("helvor_mac=eth0:aa:bb:cc:dd:ee:01"));
  EXPECT_EQ(stored.find("helvor"), std::string::npos);

  // A later process reads the stored identifier, whatever its interfaces are now.
  g_interfaces = {kLo, kWlan0};
  // Reset before the fork, so the 0 expected from the child proves that it did not walk the
  // interfaces.
  g_index_queries = 0;
  EXPECT_EQ(InChild([] { return DeviceId() + "|" + std::to_string(g_index_queries); }),
            "helvor_mac=eth0:aa:bb:cc:dd:ee:01|0");
  // Without the marker it builds again.
  fs::remove(g_scratch + "/HelvorSys.conf");
  // One file alone is not enough: the identifier for eth0 is still there, yet it is rebuilt from
  // wlan0 and both files are rewritten.
  EXPECT_EQ(InChild(DeviceId), "helvor_mac=wlan0:0a:0b:0c:0d:0e:0f");
  EXPECT_EQ(ReadFile(g_scratch + "/HelvorSys.conf"),
            std::string(reinterpret_cast<const char*>(VALUE_LOCATION), 17));
}

// A machine with only a loopback stores an empty result, and an interface that appears later does
// not change it.
TEST_F(DeviceIdTest, AnEmptyIdentifierIsStoredAndKept) {
  g_interfaces = {kLo};
  EXPECT_EQ(InChild(DeviceId), "<null>");
  EXPECT_TRUE(fs::exists(g_scratch + "/HelvorSys.conf"));
  EXPECT_EQ(fs::file_size(g_scratch + "/identifier"), 0u);
  g_interfaces = {kLo, kEth0};
  EXPECT_EQ(InChild(DeviceId), "<null>");  // the stored (empty) identifier is used unchanged
}

TEST_F(DeviceIdTest, FirstCallersOnEightThreadsGetOneIdentifier) {
  g_interfaces = {kLo, kEth1};
  const std::string out = InChild([] {
    std::vector<std::thread> threads;
    std::vector<std::string> ids(8);
    // Each thread writes its own element of a vector sized beforehand, so the results need no
    // lock.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&ids, i] { ids[i] = DeviceId(); });
    for (auto& t : threads) t.join();
    for (const auto& id : ids) {
      if (id != ids[0]) return std::string("differ");
    }
    // One build: the interfaces were walked once (indexes 1, 2 and the missing 3).
    return ids[0] + "|" + std::to_string(g_index_queries);
  });
  EXPECT_EQ(out, "helvor_mac=eth1:aa:bb:cc:dd:ee:02|3");
}

TEST(DeviceIdPlacesTest, TheLibraryKeepsItsOwnFiles) {
  EXPECT_STREQ(__real_ZarvoSysMarkerPath(), "/etc/HelvorSys.conf");
  char path[64];
  const int len = __real_ZarvoSysIdentifierPath(path, sizeof path);
  // The array has 18 bytes; the last decodes to the terminator and is not counted.
  EXPECT_EQ(len, 17);
  EXPECT_EQ(std::string(path).rfind("/etc/", 0), 0u) << path;
  EXPECT_NE(std::memcmp(path, VALUE_LOCATION, 17), 0);  // not stored in the clear
}

// ---- clocks ----

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake_clock = true;
    // 1700000000.2 s, which is 22:13:20.200 UTC on 14 November 2023.
    g_now = {1700000000, 200000};
    g_ntpOffset = 0;
    g_ntpDelayRtt = 0;
    g_ntpLastUpdate = 0;
    // ZarvoSys_NtpProcess returns the unlock result, so the expected 0 depends on a real mutex
    // being here.
    g_globalNtpOffsetLock = native_mutex_create("ntp", 0);
  }
  void TearDown() override {
    g_fake_clock = false;
    g_ntpOffset = 0;
    native_mutex_destroy(g_globalNtpOffsetLock);
    g_globalNtpOffsetLock = nullptr;
  }
};

// The steps build on each other: each is judged against the last accepted sample, and the clock
// advances for refused samples too. The final 399 exceeds the stored 300 and passes only because
// 1801 s have gone by since that was accepted.
TEST_F(ClockTest, NetworkTimeSamples) {
  const struct {
    long advance;  // seconds before the sample
    double delay, offset;
    bool taken;
  } steps[] = {
      {0, 1000, 1.0, true},     // the first is always taken
      {5, 2000, 2.0, false},    // larger
      {5, 200, 3.0, true},      // smaller: always
      {1800, 300, 4.0, false},  // exactly 1800 s later: not yet
      {1, 300, 5.0, true},      // more than 1800 s and below 400
      {1801, 400, 6.0, false},  // not below 400
      {0, 399, 7.0, true},
  };
  double want_offset = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.offset);
    g_now.tv_sec += s.advance;
    EXPECT_EQ(ZarvoSys_NtpProcess(s.delay, s.offset), 0);
    if (s.taken) {
      want_offset = s.offset;
      EXPECT_EQ(g_ntpLastUpdate, g_now.tv_sec);
      EXPECT_EQ(g_ntpDelayRtt, s.delay);
    }
    // Checked after refused samples too, where the offset must still be that of the last accepted
    // one.
    EXPECT_EQ(g_ntpOffset, want_offset);
  }
}

TEST_F(ClockTest, LocalTimeAddsTheOffset) {
  setenv("TZ", "UTC", 1);
  tzset();
  ZarvoSysTime plain{};
  ZarvoSys_GetLocalTime(&plain);
  EXPECT_EQ(plain.wYear, 2023);
  EXPECT_EQ(plain.wMonth, 11);
  EXPECT_EQ(plain.wDay, 14);
  EXPECT_EQ(plain.wDayOfWeek, 2);  // a Tuesday
  EXPECT_EQ(plain.wHour, 22);
  EXPECT_EQ(plain.wMinute, 13);
  EXPECT_EQ(plain.wSecond, 20);
  EXPECT_EQ(plain.wMilliseconds, 200);
  const struct timeval back = ZarvoSys_MkTime(&plain);
  EXPECT_EQ(back.tv_sec, g_now.tv_sec);  // the current second
  EXPECT_EQ(back.tv_usec, 200000);

  // One hour and 500 ms: 22:13:20.200 becomes 23:13:20.700.
  g_ntpOffset = 3600.5;
  ZarvoSysTime moved{};
  ZarvoSys_GetLocalTime(&moved);
  EXPECT_EQ(ZarvoSys_MkTime(&moved).tv_sec - back.tv_sec, 3600);
  EXPECT_EQ(moved.wHour, 23);
  EXPECT_EQ(moved.wMilliseconds, 700);
  // 20.200 s less 0.5 s is 19.700 s, so the second has to borrow.
  g_ntpOffset = -0.5;  // across a second backwards
  ZarvoSys_GetLocalTime(&moved);
  EXPECT_EQ(moved.wSecond, 19);
  EXPECT_EQ(moved.wMilliseconds, 700);
  ZarvoSys_GetLocalTime(nullptr);
  EXPECT_EQ(ZarvoSys_MkTime(nullptr).tv_sec, -1);

  // A zone with daylight saving: the record still maps back to the same second.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  g_ntpOffset = 0;
  // Works because ZarvoSys_MkTime leaves the choice of daylight saving to mktime; read as standard
  // time, the record would map to a second one hour off.
  g_now.tv_sec = 1690000000;  // July: summer time
  ZarvoSys_GetLocalTime(&plain);
  EXPECT_EQ(ZarvoSys_MkTime(&plain).tv_sec, g_now.tv_sec);
  unsetenv("TZ");
  tzset();
}

TEST_F(ClockTest, WallClockReaders) {
  EXPECT_EQ(ZarvoSys_GetTime(), 1700000000);
  EXPECT_EQ(ZarvoSys_GetMilliTime(), 1700000000200LL);
  struct timeval tv {};
  EXPECT_EQ(ZarvoSys_Gettimeofday(&tv), 0);
  EXPECT_EQ(tv.tv_sec, 1700000000);
  EXPECT_EQ(ZarvoSys_Gettimeofday(nullptr), -1);
}

TEST(ZarvoSysTest, IdentitiesAndConstants) {
  EXPECT_STREQ(ZarvoSys_GetOSType(), "Linux");
  char model[8];
  // Holds where int has 4 bytes and long and pointers have 8; three digits and the terminator fit
  // the 8-byte buffer.
  EXPECT_STREQ(ZarvoSys_GetDataModel(model), "488");
  EXPECT_EQ(ZarvoSys_GetDataModel(nullptr), nullptr);
  EXPECT_EQ(ZarvoSys_GetProcessID(), getpid());
  EXPECT_TRUE(pthread_equal(ZarvoSys_GetThreadID(), pthread_self()));
  const uint32_t t0 = ZarvoSys_GetTickCount();
  // A full millisecond must pass, so the tick, cut to whole milliseconds, has to change.
  EXPECT_EQ(ZarvoSys_SleepMS(1), 0);
  EXPECT_NE(ZarvoSys_GetTickCount(), t0);
  EXPECT_EQ(ZarvoSys_GetCpuProcTime(), 0);
  EXPECT_EQ(ZarvoSys_GetMemFree(), 0);
  ZarvoSys_GetCpuOccupy();
}

}  // namespace
