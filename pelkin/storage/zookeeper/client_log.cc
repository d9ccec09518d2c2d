/*
 * Routes messages of the C client to the log of the handle they came from. A message enters
 * through a slot's callback function, which finds the owner under the slot's lock and calls Write;
 * Write parses the level, applies the window and hands what passes to the sink. Construction
 * claims a slot and publishes the owner last; destruction clears the owner first and frees the
 * slot afterwards.
 */
#include "pelkin/storage/zookeeper/client_log.h"

#include <array>
#include <cstring>
#include <string_view>
#include <utility>

#include "pelkin/log/log.h"

namespace pelkin::storage::zookeeper {
namespace {

constexpr std::size_t kSlots = 64;

struct Slot {
  std::mutex mu;
  ClientLog* owner = nullptr;  // guarded by mu
};

std::array<Slot, kSlots>& Slots() {
  static auto* slots = new std::array<Slot, kSlots>;  // lives to process end: clients may log late
  return *slots;
}

template <std::size_t I>
void SlotCallback(const char* message) {
  Slot& s = Slots()[I];
  std::lock_guard lk(s.mu);
  if (s.owner) s.owner->Write(message);
}

template <std::size_t... I>
constexpr std::array<ClientLog::Callback, kSlots> MakeCallbacks(std::index_sequence<I...>) {
  return {&SlotCallback<I>...};
}
constexpr auto kCallbacks = MakeCallbacks(std::make_index_sequence<kSlots>{});

// The client's lines look like "<time>:<pid>(0x<thread>):ZOO_ERROR@<function>@<line>: <text>";
// what is kept starts at the level word.
struct Parsed {
  bool keep = false;
  ClientLog::Level level = ClientLog::Level::kWarn;
  std::string_view text;
};
// The error word is looked for first; a message with neither word leaves keep false. text points
// into the caller's message and is valid only as long as that is.
Parsed Parse(std::string_view m) {
  while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.remove_suffix(1);
  Parsed p;
  for (auto [word, level] : {std::pair{"ZOO_ERROR@", ClientLog::Level::kError},
                             std::pair{"ZOO_WARN@", ClientLog::Level::kWarn}}) {
    if (auto at = m.find(word); at != std::string_view::npos) {
      p.keep = true;
      p.level = level;
      p.text = m.substr(at);
      return p;
    }
  }
  return p;
}

std::mutex g_slots_mu;               // taking and giving back slots
std::array<bool, kSlots> g_taken{};  // guarded by g_slots_mu

}  // namespace

void SharedCallback(const char* message) {
  // Extra handles share one window as well as one callback. The logger is fetched for each line,
  // not captured once.
  static auto* shared =
      new ClientLog(ClientLog::SharedTag{}, [](ClientLog::Level level, const std::string& line) {
        ClientLog::Through(log::GetLog())(level, line);
      });
  shared->Write(message);
}

ClientLog::Sink ClientLog::Through(std::shared_ptr<log::Logger> l) {
  return [l = std::move(l)](Level level, const std::string& line) {
    if (!l) return;
    if (level == Level::kError) {
      l->Errorf("%s", line);
    } else {
      l->Warnf("%s", line);
    }
  };
}

ClientLog::ClientLog(Sink sink, std::chrono::milliseconds window, Clock now)
    : sink_(std::move(sink)), window_(window), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
  {
    std::lock_guard lk(g_slots_mu);
    for (std::size_t i = 0; i < kSlots; ++i) {
      if (!g_taken[i]) {
        g_taken[i] = true;
        slot_ = static_cast<int>(i);
        break;
      }
    }
  }
  if (slot_ < 0) {
    callback_ = &SharedCallback;
    return;
  }
  callback_ = kCallbacks[static_cast<std::size_t>(slot_)];
  Slot& s = Slots()[static_cast<std::size_t>(slot_)];
  std::lock_guard lk(s.mu);
  s.owner = this;
}

ClientLog::ClientLog(SharedTag, Sink sink)
    : sink_(std::move(sink)),
      window_(std::chrono::seconds(10)),
      now_([] { return std::chrono::steady_clock::now(); }),
      callback_(&SharedCallback) {}

ClientLog::~ClientLog() {
  if (slot_ >= 0) {
    Slot& s = Slots()[static_cast<std::size_t>(slot_)];
    {
      // Waits for a callback in progress. This must come before the slot is given back, or a new
      // ClientLog could claim it and have its owner reset to null here.
      std::lock_guard lk(s.mu);
      s.owner = nullptr;
    }
    std::lock_guard lk(g_slots_mu);
    g_taken[static_cast<std::size_t>(slot_)] = false;
  }
  std::lock_guard lk(mu_);
  Flush();
}

void ClientLog::Write(const char* message) {
  const Parsed p = Parse(message ? message : "");
  std::lock_guard lk(mu_);
  if (!p.keep) return;
  const auto now = now_();
  // With a 10 s window and a line passed at 0 s, one at 9.9 s is counted and one at 10 s passes.
  // Only passing lines move last_pass_, so a steady stream cannot extend the window.
  if (passed_any_ && now - last_pass_ < window_) {
    ++left_out_;
    return;
  }
  Flush();
  passed_any_ = true;
  last_pass_ = now;
  // The sink runs with mu_ held, so it must not write to this ClientLog again.
  sink_(p.level, "zookeeper client: " + std::string(p.text));
}

void ClientLog::Flush() {
  if (left_out_ == 0) return;
  sink_(Level::kWarn,
        "zookeeper client: " + std::to_string(left_out_) + " more warnings and errors left out");
  left_out_ = 0;
}

}  // namespace pelkin::storage::zookeeper
