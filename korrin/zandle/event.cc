/*
 * Builds, prints, dumps and delivers the event of one session. newEvent stamps type, sid and time,
 * and the builders then fill the public fields in place. Flush checks the sid, appends the
 * ToString text to the dump file if that is switched on, then offers a shared reference to the
 * sender queues and last to the spill queue. Settings and queues are read through thread-local
 * snapshots, and the outcome is counted in gauges(). Building must be finished before Flush,
 * because a sender may read the event from then on.
 */
#include "korrin/zandle/event.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "korrin/zandle/json_writer.h"
#include "korrin/zandle/log.h"
#include "korrin/zandle/settings.h"
#include "korrin/zandle/state.h"

namespace korrin::zandle {
namespace {

constexpr std::size_t kSidLength = 32;

// A sid names a file in the dump directory; one that could name another path is refused.
bool UsableFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

// The new string becomes the owner, so the result is not null() even for empty input.
SharedBytes SharedBytes::Copy(std::string_view bytes) {
  return Of(std::make_shared<const std::string>(bytes));
}

std::string TagValue::FixedSix(double v) {
  // printf would give "nan" and "inf" in lower case and no plus sign, so these values are spelled
  // out first.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The largest double has 309 digits before the point; with sign, point, six decimals and the
  // terminator that makes 318 bytes, which fit.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%f", v);
  return buf;
}

EventData& EventData::WithSid(std::string sid) {
  Sid = std::move(sid);
  return *this;
}
EventData& EventData::WithUid(std::string uid) {
  Uid = std::move(uid);
  return *this;
}
EventData& EventData::WithSyncId(std::int64_t syncid) {
  Syncid = syncid;
  return *this;
}
EventData& EventData::WithSub(std::string sub) {
  Sub = std::move(sub);
  return *this;
}
EventData& EventData::WithName(std::string name) {
  Name = std::move(name);
  return *this;
}
EventData& EventData::WithEndpoint(std::string endpoint) {
  RememberIP(endpoint);
  Endpoint = std::move(endpoint);
  return *this;
}

EventData& EventData::Tag(const KV& kv) {
  if (kv.Value.supported()) {
    Tags[kv.Key] = kv.Value.text();
  } else {
    errorf("unsupported tag type %v", kv.Value.text());
    // The key is still set, so an unsupported value wipes the text an earlier call stored.
    Tags[kv.Key] = "";
  }
  return *this;
}

EventData& EventData::TagDS(std::string ds) { return Tag({"ds", std::move(ds)}); }

EventData& EventData::Output(const std::string& key, std::string value) {
  Outputs[key].push_back(std::move(value));
  return *this;
}

EventData& EventData::Desc(std::string text) {
  Descs.push_back(std::move(text));
  return *this;
}

EventData& EventData::Media(std::string key, std::string type, std::string header,
                            SharedBytes data) {
  auto m = std::make_shared<Medium>();
  m->Key = std::move(key);
  m->Type = std::move(type);
  m->Header = std::move(header);
  m->Data = std::move(data);
  Medias.push_back(std::move(m));
  return *this;
}

void WriteMediaList(JsonWriter& w, const std::vector<std::shared_ptr<Medium>>& medias) {
  // An empty list becomes null, not [], unlike tags and outputs, which print {} when empty.
  if (medias.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& m : medias) {
    if (!m) {
      w.Null();
      continue;
    }
    w.BeginObject();
    w.Key("key");
    w.String(m->Key);
    w.Key("type");
    w.String(m->Type);
    w.Key("header");
    w.String(m->Header);
    w.Key("data");
    if (m->Data.null()) {
      w.Null();
    } else {
      w.Base64(m->Data.span());
    }
    w.EndObject();
  }
  w.EndArray();
}

std::string EventData::ToString() const {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("type");
  w.Int(Type);
  w.Key("sid");
  w.String(Sid);
  w.Key("uid");
  w.String(Uid);
  w.Key("syncid");
  w.Int(Syncid);
  w.Key("sub");
  w.String(Sub);
  w.Key("timestamp");
  w.Int(Timestamp);
  w.Key("name");
  w.String(Name);
  w.Key("endpoint");
  w.String(Endpoint);
  w.Key("tags");
  w.BeginObject();
  for (const auto& [k, v] : Tags) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
  w.Key("outputs");
  w.BeginObject();
  for (const auto& [k, list] : Outputs) {
    w.Key(k);
    w.BeginArray();
    for (const auto& v : list) w.String(v);
    w.EndArray();
  }
  w.EndObject();
  w.Key("descs");
  if (Descs.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& d : Descs) w.String(d);
    w.EndArray();
  }
  w.Key("media");
  WriteMediaList(w, Medias);
  w.EndObject();
  return out;
}

void EventData::dump(const std::string& dir) const {
  const std::string path = dir + "/" + Sid;
  if (!UsableFileName(Sid)) {
    errorf("open dump file %s failed with error %v", path, "invalid file name");
    return;
  }
  // O_APPEND puts a new document after those of earlier flushes with the same sid; the umask
  // narrows mode 0666, for example 022 gives 0644.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    errorf("open dump file %s failed with error %v", path,
           "open " + path + ": " + std::strerror(errno));
    return;
  }
  std::string text = ToString();
  text.push_back('\n');
  // write may take part of the text: done marks the resume point, EINTR repeats the call and any
  // other failure leaves the loop.
  std::size_t done = 0;
  while (done < text.size()) {  // a write failure is ignored
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

base::Status EventData::Flush() {
  base::Status result;
  Catch("flush", [&] {
    // Checked before the dump and the queues, so a short sid leaves nothing but the error entry.
    // This is the one path that sets a non-ok result.
    if (Sid.size() < kSidLength) {
      errorf("sid is invalid, sid=%s", Sid);
      result = base::Status("sid is invalid, ignore this unvalid event");
      return;
    }
    // Snapshots of this thread, taken without a lock; each is refreshed only here.
    thread_local ThreadSnapshot<Settings> settings_snapshot;
    thread_local ThreadSnapshot<Queues> queues_snapshot;
    const Settings* settings =
        &settings_snapshot.Get(SettingsVersion(), [] { return GetSettings(); });
    if (settings->DumpEnable) dump(settings->DumpDir);
    debugf("delivery enable = %v", settings->DeliverEnable);
    if (!settings->DeliverEnable) return;

    const Queues* queues = &queues_snapshot.Get(QueuesVersion(), [] { return CurrentQueues(); });
    // Throws std::bad_weak_ptr when no shared_ptr holds the event; Catch absorbs it, after the
    // dump but before any push.
    const std::shared_ptr<EventData> self = shared_from_this();
    const auto n = static_cast<std::int64_t>(queues->senders.size());
    for (int i = 0; n > 0 && i < settings->FlushRetryCount; ++i) {
      const std::int64_t now = CurrentTimeMillis();
      // The time picks the sender: 3001 with three senders gives 1. Adding n keeps the index
      // non-negative for a clock before the epoch, and n > 0 in the loop condition guards the
      // division.
      std::int64_t index = ((now % n) + n) % n;
      if (queues->gates.size() == queues->senders.size()) {
        // A sender whose agent stalls is passed over for the next one that takes events.
        std::int64_t k = 0;
        // A null gate counts as open; j may run past the end, so it wraps. With n = 3, index 2 and
        // gates 2 and 0 shut, k stops at 2 and index becomes 1.
        const auto shut = [&](std::int64_t j) {
          const auto& gate = queues->gates[static_cast<std::size_t>(j % n)];
          return gate && GateShut(gate->load(), now);
        };
        while (k < n && shut(index + k)) ++k;
        if (k == n) break;  // none: the spill file keeps the event
        index = (index + k) % n;
      }
      debugf("current balanceIndex = %d", index);
      const auto& q = queues->senders[static_cast<std::size_t>(index)];
      if (q && q->TryPush(self)) {
        debugf("flush to consumer[%d] successful", index);
        gauges().flushSuccessGauge.fetch_add(1);
        return;
      }
    }
    // Reached when the tries are used up, there are no senders or all gates are shut. A push that
    // fails here falls through to the drop.
    if (settings->SpillEnable && queues->spill && queues->spill->TryPush(self)) {
      gauges().flushSpillGauge.fetch_add(1);
      return;
    }
    gauges().flushFailedGauge.fetch_add(1);
    infof(
        "drop a event due to no capacity to save, must exceed `BuffSize` or `ConsumerNum` "
        "to cover all metric");
  });
  return result;
}

bool EventData::operator==(const EventData& o) const {
  if (Type != o.Type || Sid != o.Sid || Uid != o.Uid || Syncid != o.Syncid || Sub != o.Sub ||
      Timestamp != o.Timestamp || Name != o.Name || Endpoint != o.Endpoint || Tags != o.Tags ||
      Outputs != o.Outputs || Descs != o.Descs || Medias.size() != o.Medias.size()) {
    return false;
  }
  for (std::size_t i = 0; i < Medias.size(); ++i) {
    const Medium* a = Medias[i].get();
    const Medium* b = o.Medias[i].get();
    if ((a == nullptr) != (b == nullptr)) return false;
    // Medium compares bytes through view(), so absent data equals empty data here although their
    // JSON differs.
    if (a && !(*a == *b)) return false;
  }
  return true;
}

std::shared_ptr<EventData> newEvent(std::int64_t type, std::string sid) {
  auto ev = std::make_shared<EventData>();
  ev->Type = type;
  ev->Sid = std::move(sid);
  ev->Timestamp = CurrentTimeMillis();
  return ev;
}

std::shared_ptr<EventData> NewEventWithNamePort(std::int64_t type, std::string sid,
                                                std::string service_name, std::string port) {
  // Must come before the moves below, which may empty service_name and port.
  RememberNamePort(type, service_name, port);
  auto ev = newEvent(type, std::move(sid));
  ev->Tag({"port", std::move(port)});
  ev->Tag({"serviceName", std::move(service_name)});
  return ev;
}

}  // namespace korrin::zandle
