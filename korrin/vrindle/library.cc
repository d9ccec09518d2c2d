// Library: identity, span construction, logging, Init and Flush.
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>

#include "korrin/vrindle/vrindle.h"
#include "korrin/vrindle/delivery.h"
#include "korrin/internal/flume/thrift_output.h"

namespace korrin::vrindle {
namespace {

const Settings& DefaultSettings() {
  static const Settings* s = new Settings();
  return *s;
}

// Right-aligned in width bytes, '0' on the left.
std::string ZeroFill(const std::string& s, size_t width) {
  // Input longer than width loses its front: at width 4, "12345" gives "2345", while "bj" gives
  // "00bj".
  if (s.size() >= width) return s.substr(s.size() - width);
  return std::string(width - s.size(), '0') + s;
}

}  // namespace

// mkdir -p with mode 0755 for the directories it makes.
base::Status MakeDirs(const std::string& dir) {
  std::string path;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t slash = dir.find('/', pos);
    if (slash == std::string::npos) slash = dir.size();
    path = dir.substr(0, slash);
    pos = slash + 1;
    if (path.empty() || path == "." || path == "..") continue;
    // EEXIST is let through even when the name belongs to a plain file; the next mkdir below it,
    // or the stat after the loop, then fails.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      return base::Status("mkdir " + path + ": " + std::strerror(errno));
    }
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Status("mkdir " + dir + ": " + std::strerror(ENOTDIR));
  }
  return base::Status();
}

// Publishes a zero-filled identity first, so getSpan can build a full 32-character trace id before
// setGlobalConfig has run.
Library::Library(base::Clock& clock, Environment env) : clock_(clock), env_(std::move(env)) {
  auto first = std::make_unique<Identity>();
  first->prefix = "00000000";
  first->portField = "000000";
  identity_.store(first.get(), std::memory_order_release);
  identities_.push_back(std::move(first));
}

// The pointer is cleared before the object goes, so a later Deliver or StatusReport finds null
// instead of a Delivery being torn down.
Library::~Library() {
  deliveryReady_.store(nullptr, std::memory_order_release);
  delivery_.reset();  // stops and joins the tasks
}

std::tm Library::LocalTime(std::time_t t) const {
  if (env_.localTime) return env_.localTime(t);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

Library& Library::Process() {
  static Library* lib = new Library();  // lives to process end: spans may outlive main
  return *lib;
}

int64_t Library::CurrentTimeMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(clock_.WallNow().time_since_epoch())
      .count();
}

// The acquire load pairs with the release store in Init: whoever sees true also sees settings_
// fully copied. Init writes settings_ just once, so the reference needs no lock.
const Settings& Library::settings() const {
  return configured_.load(std::memory_order_acquire) ? settings_ : DefaultSettings();
}

// Changes a copy of the current identity and then publishes it, so a span being built never sees a
// half-changed one. An empty serviceIP or servicePort keeps the earlier value; bcluster, idc and
// serviceName are replaced even when empty.
void Library::setGlobalConfig(const std::string& bcluster, const std::string& idc,
                              const std::string& serviceIP, const std::string& servicePort,
                              const std::string& serviceName) {
  std::lock_guard lk(identity_mu_);
  auto next = std::make_unique<Identity>(*id());
  next->bcluster = bcluster;
  if (bcluster.size() > 4) {
    infof("len(%s) > 4, will be cut", bcluster);
    next->bcluster = bcluster.substr(0, 4);
  }
  next->idc = idc;
  if (idc.size() > 4) {
    infof("len(%s) > 4, will be cut", idc);
    next->idc = idc.substr(0, 4);
  }
  next->serviceName = serviceName;
  if (!serviceIP.empty()) next->ipRune = std::to_string(IPv4toRune(serviceIP));
  if (!servicePort.empty()) next->port = servicePort;
  next->endpoint = next->serviceName + kValueSep + next->ipRune + kValueSep + next->port;
  next->prefix = ZeroFill(next->bcluster, 4) + ZeroFill(next->idc, 4);
  next->portField = ZeroFill(next->port, 6);
  identity_.store(next.get(), std::memory_order_release);
  identities_.push_back(std::move(next));  // earlier snapshots stay valid for readers
}

// The trace id is 32 characters: 8 of prefix, 13 of milliseconds, 4 of sequence, one flag at index
// 25 and 6 of port. NewSpan, FromMeta and Flush count on these positions, so no width can change
// alone.
SpanPtr Library::getSpan() {
  int64_t micros = CurrentTimeMicros();
  int64_t millis = micros / 1000;
  uint64_t seq = atomicTraceId_.fetch_add(1, std::memory_order_relaxed) + 1;
  const Identity* ident = id();

  SpanPtr sp;
  {
    std::lock_guard lk(spare_mu_);
    if (!spare_.empty()) {
      sp = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  if (!sp) sp = std::make_shared<Span>(Span::Key{}, this);
  // Every span of a traced call comes here: the digits are written in place, without printf.
  char digits[40];
  std::string& tid = sp->traceId_;
  tid = ident->prefix;
  if (millis >= 0) {
    base::AppendLastDigits(tid, static_cast<uint64_t>(millis), 13);
  } else {
    // The sign counts toward the 13 places, so -5 becomes "-000000000005"; a longer number is cut
    // to its last 13 characters to hold the width.
    std::snprintf(digits, sizeof digits, "%013" PRId64, millis);
    std::string_view ms = digits;
    tid += ms.size() > 13 ? ms.substr(ms.size() - 13) : ms;
  }
  base::AppendLastDigits(tid, seq % 10000, 4);
  tid += 'a';
  tid += ident->portField;

  sp->timestamp_ = micros;
  sp->duration_ = 0;
  sp->spanType_ = kServerSpan;
  // Address in hex, then microseconds in decimal. A reused span has the same address again, so it
  // is the time that tells its ids apart.
  char* end =
      std::to_chars(digits, digits + sizeof digits, reinterpret_cast<uintptr_t>(sp.get()), 16).ptr;
  end = std::to_chars(end, digits + sizeof digits, micros).ptr;
  sp->spanIdTs_.assign(digits, end);
  // Appended, so a reused span must arrive with tags_ empty. From here on tags_ holds an entry,
  // which leaves the annos_ test in Flush to catch a span that was never finished.
  sp->tags_ += kEntrySep;
  sp->tags_ += "span_version";
  sp->tags_ += kValueSep;
  sp->tags_ += "1.1.0";
  return sp;
}

// Feeds the spare list that getSpan draws from. Spans worth keeping are cleared and packed to the
// front of the vector before the lock is taken; the vector is empty on return.
void Library::Recycle(std::vector<SpanPtr>& spans) {
  constexpr std::size_t kSpareMax = 1024;
  constexpr std::size_t kKeepBytes = 4096;  // a span that grew larger is not kept
  std::size_t kept = 0;
  for (SpanPtr& sp : spans) {
    // Only this list holds the span, and nobody can take a new hold of it: it is ours to clear.
    // The fence pairs with the release of the holds let go before.
    if (!sp || sp.use_count() != 1 || &sp->library() != this || sp->tags_.capacity() > kKeepBytes ||
        sp->annos_.capacity() > kKeepBytes || sp->tmpMeta_.capacity() > kKeepBytes) {
      sp.reset();
      continue;
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    sp->Clear();
    // With nothing dropped so far this moves an element onto itself; shared_ptr assigns through a
    // temporary, so the hold survives.
    spans[kept++] = std::move(sp);
  }
  {
    std::lock_guard lk(spare_mu_);
    for (std::size_t i = 0; i < kept && spare_.size() < kSpareMax; ++i) {
      spare_.push_back(std::move(spans[i]));
    }
  }
  spans.clear();  // what did not fit is freed here, outside the lock
}

SpanPtr Library::NewSpan(int32_t spanType, bool abandon) {
  SpanPtr sp = getSpan();
  // Index 25 is 8 + 13 + 4. With 'a', Flush still dumps the span but does not deliver it unless
  // ForceDeliver is set.
  sp->traceId_[25] = abandon ? 'a' : 'n';
  sp->timestamp_ = CurrentTimeMicros();
  sp->spanType_ = spanType;
  sp->spanIdHierarchy_ = "0";
  return sp;
}

// The layout is 32 bytes of trace id, one byte n, n bytes for spanIdTs_, and the rest for
// spanIdHierarchy_. The fields are copies, so the caller's buffer may go once this returns.
SpanPtr Library::FromMeta(std::string_view meta, int32_t spanType) {
  if (meta.size() < 34) return nullptr;
  // Without the unsigned cast, byte 255 would be -1 where char is signed; 33 + n would wrap to 32
  // and pass the check below.
  size_t n = static_cast<unsigned char>(meta[32]);
  if (meta.size() < 33 + n) {
    errorf("invalid spanIdTs in %s", meta);
    return nullptr;
  }
  // The spill record keeps the whole span id's length in one byte.
  if (meta.size() - 33 > 255) {
    errorf("span id longer than 255 bytes in %s", meta);
    return nullptr;
  }
  SpanPtr sp = getSpan();
  sp->tmpMeta_.assign(meta);
  sp->traceId_.assign(meta.substr(0, 32));
  sp->spanIdTs_.assign(meta.substr(33, n));
  sp->spanIdHierarchy_.assign(meta.substr(33 + n));
  sp->timestamp_ = CurrentTimeMicros();
  sp->spanType_ = spanType;
  return sp;
}

void Library::SetLogger(std::shared_ptr<CustomLogInterface> logger) {
  if (logger && this == &Process()) {
    // The program's logger also takes Thrift's own lines unless the program routes them to a
    // sink of its own (korrin/internal/flume/thrift_output.h).
    flume::OfferThriftSink([logger](std::string_view line) {
      const base::FmtArg arg[] = {base::FmtArg(line)};
      logger->Errorf("%s", arg);
    });
  }
  std::lock_guard lk(log_mu_);
  logger_ = std::move(logger);
}

std::string Library::TakeRuntimeError() {
  std::lock_guard lk(log_mu_);
  std::string s;
  s.swap(runtimeErrorInterpolation_);
  return s;
}

namespace {

void LogLeftOut(CustomLogInterface& logger, std::string_view format, int64_t left) {
  const base::FmtArg args[] = {base::FmtArg(left), base::FmtArg(format)};
  logger.Errorf("vrindle: %d more lines like \"%s\" left out", args);
}

}  // namespace

void Library::ClearRepeats() {
  const auto pending = repeats_.Clear();
  if (pending.empty()) return;
  std::shared_ptr<CustomLogInterface> logger;
  {
    // The logger is copied under the lock and called outside it, so one that calls back into the
    // library cannot deadlock on log_mu_.
    std::lock_guard lk(log_mu_);
    logger = logger_;
  }
  if (!logger) return;
  for (const auto& [format, left] : pending) LogLeftOut(*logger, format, left);
}

void Library::Log(int level, std::string_view format, const base::FmtArg* args, std::size_t n) {
  std::shared_ptr<CustomLogInterface> logger;
  int64_t left = 0;
  {
    std::lock_guard lk(log_mu_);
    if (level >= 2) runtimeErrorInterpolation_ = base::SprintfArgs(format, args, n);
    logger = logger_;
  }
  if (!logger) return;
  if (level == 3) {
    // The format is the key, not the finished text, so lines that differ only in their arguments
    // count as one kind. A positive result is the number held back earlier, reported before this
    // line.
    left = repeats_.Admit(format, clock_.Now());
    if (left < 0) return;  // counted; logged with the next line of its kind
    if (left > 0) LogLeftOut(*logger, format, left);
  }
  std::string prefixed = "vrindle: ";
  prefixed.append(format);
  std::span<const base::FmtArg> list(args, n);
  switch (level) {
    case 0:
      logger->Debugf(prefixed, list);
      break;
    case 1:
      logger->Infof(prefixed, list);
      break;
    default:
      logger->Errorf(prefixed, list);
      break;
  }
}

// The checks come first, so a refused call changes nothing. The identity is set before the
// once-only gate, so a repeated call still changes it, yet returns OK with its settings ignored.
base::Status Library::Init(const Settings& settings, const std::string& flumeHost,
                           const std::string& flumePort, int cNum, const std::string& bcluster,
                           const std::string& idc, const std::string& serviceIP,
                           const std::string& servicePort, const std::string& serviceName) {
  if (servicePort.size() > 6) {
    return base::Status("vrindle: service port \"" + servicePort +
                        "\" is longer than 6 characters");
  }
  const std::pair<const char*, int64_t> positive[] = {
      {"LingerSec", settings.LingerSec},
      {"BatchSize", settings.BatchSize},
      {"BuffSize", settings.BuffSize},
  };
  for (const auto& [name, value] : positive) {
    if (value < 1) {
      return base::Status(std::string("vrindle: ") + name + " must be at least 1, got " +
                          std::to_string(value));
    }
  }
  setGlobalConfig(bcluster, idc, serviceIP, servicePort, serviceName);
  int32_t expected = 0;
  // Goes from 0 to 1 and is not set back here, even when MakeDirs fails below; later calls then
  // end in this branch.
  if (!atomicInitInteger_.compare_exchange_strong(expected, 1)) {
    infof("already init vrindle, ignore this operation.");
    return base::Status();
  }
  settings_ = settings;
  configured_.store(true, std::memory_order_release);
  if (settings_.DumpEnable && !settings_.DumpDir.empty()) {
    debugf("mkdir dumpdir.");
    base::Status st = MakeDirs(settings_.DumpDir);
    if (!st.ok()) {
      errorf("mkdir dumpdir err : %v.", st);
      return st;
    }
  }
  delivery_ = std::make_unique<Delivery>(*this, settings_, flumeHost, flumePort, env_.flumeTimeout);
  if (cNum < 1) {
    infof("consumer cNum should not less than 1, using default cNum 8.");
    cNum = 8;
  }
  delivery_->Start(cNum);
  // Published after Start, so Deliver cannot hand a span to a Delivery that has not been started;
  // until then spans are dropped.
  deliveryReady_.store(delivery_.get(), std::memory_order_release);
  return base::Status();
}

// Dumping comes before the flag test, so abandoned spans reach the disk too. A return inside the
// lambda ends only the lambda, which is why the status travels in result.
base::Status Library::Flush(const SpanPtr& span) {
  if (!span) return base::Status("span is nil");
  base::Status result;
  Guard("Flush", [&] {
    if (span->annos_.empty() || span->tags_.empty()) {
      span->WithTag("invalid", "no anno || no tag");
      result = base::Status("invalid span with no anno or no tag");
      return;
    }
    const Settings& s = settings();
    if (s.DumpEnable) span->dump(s.DumpDir);
    if (!s.ForceDeliver && span->traceId_.size() > 25 && span->traceId_[25] == 'a') return;
    if (s.DeliverEnable) Deliver(span);
  });
  return result;
}

void Library::Deliver(const SpanPtr& span) {
  Delivery* d = deliveryReady_.load(std::memory_order_acquire);
  if (d) d->Place(span);
}

std::string Library::StatusReport() {
  Delivery* d = deliveryReady_.load(std::memory_order_acquire);
  return d ? d->Report() : std::string();
}

}  // namespace korrin::vrindle
