/*
 * Builds one event per finished session and hands it to the event library. Init must run first: it
 * stores the configuration, and every later step takes its on/off answer from there. When logging
 * is off Acquire gives a null event, which the Log calls and Release accept, so callers need no
 * check of their own. eventLogFlush drives the whole path: acquire, tag the headers, merge the
 * inputs, add media and texts, release.
 */
#include "vemor/apm/event_log.h"

#include <algorithm>
#include <string_view>

#include "brask/utils/library_log.h"
#include "brask/utils/logger.h"
#include "korrin/zandle/delivery.h"
#include "vemor/frame/secrets.h"
#include "vemor/instance/manager.h"

namespace vemor::apm {
namespace {

namespace zandle = korrin::zandle;

// The event library's log lines go to the framework logger.
using ZandleLog = brask::utils::LibraryLog<zandle::CustomLogInterface>;

}  // namespace

zandle::Settings EventSettings(const EventCfg& cfg, zandle::Settings base) {
  base.DumpEnable = cfg.Local;
  base.DeliverEnable = cfg.Remote;
  if (cfg.Remote) {
    // Cleared first because base may arrive with spilling on. With an empty path the directory and
    // size limit keep base's values, even if cfg.SpillSize is set.
    base.SpillEnable = false;
    if (!cfg.SpillPath.empty()) {
      base.SpillEnable = true;
      base.SpillDir = cfg.SpillPath;
      base.MaxSpillContentSize = cfg.SpillSize;
    }
  }
  return base;
}

std::string MediaHeader(const std::string& type, const std::map<std::string, std::string>& desc) {
  const bool audio = type == "audio";
  std::string out;
  auto add = [&out](std::string_view part) {
    if (!out.empty()) out.push_back(',');
    out.append(part);
  };
  // The map is walked in key order, so the header does not depend on how the description was
  // filled: "encoding" and its additions come before "sample_rate" and "rate".
  for (const auto& [k, v] : desc) {
    add(k + "=" + v);
    if (!audio) continue;
    if (k == "encoding") {
      add("aue=" + v);
      add("format=audio/L16");
    } else if (k == "sample_rate") {
      add("rate=" + v);
    }
  }
  return out;
}

base::Status EventLog::Init(const EventCfg& cfg, std::shared_ptr<brask::utils::Logger> log) {
  cfg_ = cfg;
  if (!on()) return base::Status();
  // Works on a copy of the current settings, so whatever EventCfg does not cover, such as the dump
  // directory, stays as the process set it. The result is installed before the library starts.
  zandle::Settings s = *zandle::GetSettings();
  if (log) s.Logger = std::make_shared<ZandleLog>(std::move(log));
  zandle::SetSettings(EventSettings(cfg_, std::move(s)));
  return zandle::Init(cfg_.Host, cfg_.Port, cfg_.ConsumerCnt, cfg_.S3accesskey, cfg_.S3secretKey,
                      cfg_.S3endpoint, cfg_.Zkhost);
}

void EventLog::Fini() {
  if (on()) zandle::Fini();
}

EventInst EventLog::Acquire(std::int64_t eventType, const std::string& sub, const std::string& srv,
                            const std::string& ip, const std::string& port,
                            const std::string& sid) const {
  if (!on()) return nullptr;
  // The sid is not checked here; one that is too short is only refused when Release flushes the
  // event.
  EventInst ev = zandle::NewEventWithNamePort(eventType, sid, srv, port);
  ev->WithSub(sub).WithEndpoint(ip);
  return ev;
}

void EventLog::LogMedia(const EventInst& ev, const std::string& key, const std::string& type,
                        const std::map<std::string, std::string>& desc,
                        zandle::SharedBytes data) const {
  if (!ev) return;
  ev->Media(key, type, MediaHeader(type, desc), std::move(data));
}

void EventLog::LogText(const EventInst& ev, const std::string& key,
                       const std::string& value) const {
  if (ev) ev->Output(key, value);
}

void EventLog::LogTag(const EventInst& ev, const std::string& key, const std::string& value) const {
  if (ev) ev->Tag({key, value});
}

base::Status EventLog::Release(const EventInst& ev) const {
  if (!ev) return base::Status();
  return ev->Flush();
}

void eventLogFlush(const EventLog& elog, const EventSource& source, const std::string& hdl,
                   const std::map<std::string, std::string>& header,
                   const std::vector<instance::eventStorage>& upstream,
                   const std::vector<instance::eventStorage>& downstream) {
  const EventInst ev = elog.Acquire(1, source.sub, source.srv, source.ip, source.port, hdl);
  if (!ev) return;
  // Headers (and below, media descriptions) pass the log's secret mask: tokens and credentials
  // never reach the record.
  for (const auto& [k, v] : header)
    elog.LogTag(ev, k, frame::IsSecretKey(k) ? std::string(frame::kSecretMask) : v);

  // Input streams by data id, in the order the ids first appear.
  struct Stream {
    std::shared_ptr<std::string> bytes;  // null: no payload yet
    std::shared_ptr<const protocol::MetaDesc> desc;
  };
  // A vector with a linear search, not a map, because a map would sort the media by id.
  std::vector<std::pair<std::string, Stream>> streams;
  for (const auto& e : upstream) {
    auto it = std::find_if(streams.begin(), streams.end(),
                           [&](const auto& s) { return s.first == e.dataId; });
    if (it == streams.end()) {
      // Copies the payload, since upstream is const and later payloads of the same id are appended
      // to this string. The first item's description stays; later ones are ignored.
      Stream s{e.data ? std::make_shared<std::string>(*e.data) : nullptr, e.Desc};
      streams.emplace_back(e.dataId, std::move(s));
    } else if (e.data) {
      Stream& s = it->second;
      if (s.bytes) {
        s.bytes->append(*e.data);
      } else {
        s.bytes = std::make_shared<std::string>(*e.data);
      }
    }
  }
  static const std::map<std::string, std::string> kNoDesc;
  for (auto& [id, s] : streams) {
    // Only an id that never had a payload is dropped; an empty but present payload still makes a
    // medium.
    if (!s.bytes) continue;
    // The medium's key is the description's name, not the data id that merged it. Without a
    // description the name and header are empty.
    const std::string name = s.desc ? s.desc->name : std::string();
    const std::string type = instance::DataTypeToString(s.desc ? s.desc->dataType : 0);
    elog.LogMedia(ev, name, type, s.desc ? frame::MaskSecrets(s.desc->attribute) : kNoDesc,
                  korrin::zandle::SharedBytes::Of(std::move(s.bytes)));
  }
  for (const auto& e : downstream) {
    // Outputs are not merged: two texts named "result" become two entries under that key, in
    // order.
    if (!e.data || !e.Desc || e.Desc->dataType != protocol::MetaDesc::TEXT) continue;
    elog.LogText(ev, e.Desc->name, *e.data);
  }
  (void)elog.Release(ev);
}

}  // namespace vemor::apm
