/*
 * Turns request bytes into a LoaderInput and a LoaderOutput into response bytes, choosing the path
 * by the exact version string. A v2 request is decoded straight into the record, has its item
 * statuses checked and gets its "source" header set; a v1 request is decoded into EngInputData and
 * rebuilt by AdaptV1Input, which takes the audio-output form when "vcn" is non-empty and the plain
 * form otherwise. On the way back v2 is encoded as it stands, while AdaptV1Output copies each
 * payload into a v1 item and adds speex sizes. The calls share only constant tables, so none
 * depends on an earlier one.
 */
#include "vemor/protocol/adapter.h"

#include "vemor/frame/errors.h"

namespace vemor::protocol {

namespace {

constexpr std::string_view kDefaultAue = "speex-wb";
// Stands in when a speex-org encoding has no single level part, or has one that is no table key
// but reads as 1 to 10, such as "05".
constexpr std::string_view kDefaultSpeexLevel = "8";

// A missing key and an empty value look the same to the caller.
std::string Get(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// Splits `s` at every `sep`, as a list of parts (an empty text is one empty part).
std::vector<std::string_view> Split(std::string_view s, char sep) {
  // The parts are views into `s`, so the text must outlive them. "a;" gives "a" and an empty part.
  std::vector<std::string_view> parts;
  size_t from = 0;
  for (;;) {
    const size_t at = s.find(sep, from);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(from));
      return parts;
    }
    parts.push_back(s.substr(from, at - from));
    from = at + 1;
  }
}

// A MetaDesc for one v1 item: desc entries first, then the fixed keys, which replace desc
// entries of the same name.
MetaDesc ItemDesc(const MetaData& item, const std::string& encoding) {
  MetaDesc d;
  d.name = item.data_id;
  d.dataType = static_cast<MetaDesc::DataType>(item.data_type);
  for (const auto& [k, v] : item.desc) d.attribute.insert_or_assign(k, v);
  d.attribute.insert_or_assign(std::string(kAttrEncoding), encoding);
  d.attribute.insert_or_assign(std::string(kAttrSeq), std::to_string(item.frame_id));
  d.attribute.insert_or_assign(std::string(kAttrStatus),
                               std::to_string(static_cast<int32_t>(item.status)));
  return d;
}

// The refusal of a frame status the engine does not know; the text names the value as sent.
base::Status BadStatus(const std::string& name, std::string_view value) {
  return base::Status(std::string(frame::ErrorInvalidData.text()) + ": frame status \"" +
                          std::string(value) + "\" of \"" + name + "\" is not 0 to 3",
                      frame::kInvalidData);
}

// Every item's status must be one the engine knows (0 begin to 3 once): the value reaches the
// engine as its status enumeration. A v2 item without a status attribute reads as 0.
base::Status CheckStatuses(const LoaderInput& ei) {
  for (const Payload& p : ei.pl) {
    if (!p.meta) continue;
    auto it = p.meta->attribute.find(std::string(kAttrStatus));
    if (it == p.meta->attribute.end()) continue;
    const std::string& v = it->second;
    // The length test comes first, so v[0] is not read from an empty text; it also refuses
    // spellings such as "03" or "1 ".
    if (v.size() != 1 || v[0] < '0' || v[0] > '3') return BadStatus(p.meta->name, v);
  }
  return base::Status();
}

}  // namespace

// Keys are matched as text: "5" is found, "05" is not. The table is built once, on the first call.
const std::map<std::string, compressibility>& SpeexEncRate() {
  static const std::map<std::string, compressibility> k{
      {"1", {"640", "15"}}, {"2", {"640", "20"}},  {"3", {"640", "25"}}, {"4", {"640", "32"}},
      {"5", {"640", "42"}}, {"6", {"640", "52"}},  {"7", {"640", "60"}}, {"8", {"640", "70"}},
      {"9", {"640", "86"}}, {"10", {"640", "106"}}};
  return k;
}

const std::map<std::string, std::string>& AufFlag() {
  static const std::map<std::string, std::string> k{{"3", "8000"}, {"4", "16000"}, {"46", "24000"}};
  return k;
}

base::Status AdaptV1Input(const EngInputData& in, LoaderInput& ei) {
  ei.Clear();
  // Checked before anything is filled in, since the audio-output form may overwrite an item's
  // status with "2" and would hide a bad one.
  for (const MetaData& item : in.data_list) {
    const int32_t st = static_cast<int32_t>(item.status);
    if (st < MetaData::BEGIN || st > MetaData::ONCE) {
      return BadStatus(item.data_id, std::to_string(st));
    }
  }
  // Headers: "source" first, so that a client's own "source" replaces it.
  ei.headers.clear();
  ei.headers.emplace("source", kSourceV1);
  for (const auto& [k, v] : in.eng_param) ei.headers.insert_or_assign(k, v);
  // A second copy: the defaults filled in below change params, while the headers keep what the
  // client sent.
  ei.params = in.eng_param;
  auto& params = ei.params;

  const std::string ent = Get(ei.headers, "ent");
  const std::string vcn = Get(ei.headers, "vcn");

  if (!vcn.empty()) {
    // Audio-output form.
    ei.serviceId = vcn;
    ei.serviceName = vcn;
    ei.sync_id = static_cast<int32_t>(in.sync_id);
    // Stays true for an empty list, so a request without items counts as ONCE.
    bool all_once = true;
    for (const MetaData& item : in.data_list) {
      if (item.status != MetaData::ONCE) all_once = false;
    }
    ei.state = all_once ? LoaderInput::ONCE : LoaderInput::STREAM;

    std::string aue = Get(params, "aue");
    if (aue.empty()) aue = kDefaultAue;
    // "speex-org" becomes "speex-org;8"; "speex-org;5" already names its level and is kept.
    if (aue.find("speex-org") != std::string::npos && aue.find(';') == std::string::npos) {
      aue += ";8";
    }
    params["aue"] = aue;
    if (Get(params, "sfl") == "0" && aue == "lame") params["gao"] = "1";
    std::string rate;
    if (auto it = params.find("auf"); it != params.end()) {
      if (auto f = AufFlag().find(it->second); f != AufFlag().end()) rate = f->second;
    }
    // Replaces the client's own "rate": only "auf" decides here, so "46" gives "24000" whatever
    // "rate" said. An absent or unknown code leaves it empty and the request is refused.
    params["rate"] = rate;
    if (rate.empty()) return frame::ErrorPbAdapter.ToStatus(frame::kPbAdapter);

    const std::string tte = Get(params, "tte");
    for (const MetaData& item : in.data_list) {
      Payload& p = ei.pl.emplace_back();
      p.data = item.data;
      p.meta = ItemDesc(item, tte);
      // In a stream each item is marked "2", whatever status it came with; in a ONCE request the
      // items keep their "3".
      if (ei.state == LoaderInput::STREAM) p.meta->attribute[std::string(kAttrStatus)] = "2";
      // The last item wins, and in.sync_id remains only when there are no items. Frame id
      // 4294967295 becomes -1.
      ei.sync_id = static_cast<int32_t>(item.frame_id);
    }
    MetaDesc& want = ei.expect.emplace_back();
    want.name = "audio";
    want.dataType = MetaDesc::AUDIO;
    want.attribute[std::string(kAttrEncoding)] = aue;
    want.attribute[std::string(kAttrSampleRate)] = rate;
    return base::Status();
  }

  // Plain form.
  ei.serviceId = ent;
  ei.serviceName = ent;
  ei.sync_id = static_cast<int32_t>(in.sync_id);
  ei.state = LoaderInput::STREAM;
  const std::string spx_fsize = Get(params, "spx_fsize");
  const std::string rate = Get(params, "rate");
  for (const MetaData& item : in.data_list) {
    MetaDesc d = ItemDesc(item, item.encoding);
    // Set after ItemDesc, so these two replace desc entries of the same name. A parameter that was
    // not sent gives an empty attribute.
    d.attribute[std::string(kAttrFrameSize)] = spx_fsize;
    d.attribute[std::string(kAttrSampleRate)] = rate;
    // "audio/L16;rate=16000" splits into two parts, and the second into "rate" and "16000", which
    // replaces the rate parameter. "audio/L16;16000" has no "=" and keeps the parameter.
    const auto parts = Split(item.format, ';');
    if (parts.size() == 2) {
      const auto kv = Split(parts[1], '=');
      if (kv.size() == 2) d.attribute[std::string(kAttrSampleRate)] = std::string(kv[1]);
    }
    ei.sync_id = static_cast<int32_t>(item.frame_id);
    Payload& p = ei.pl.emplace_back();
    p.meta = std::move(d);
    // A one-byte audio block is a placeholder of v1 clients: passed on without data.
    if (!(item.data_type == MetaData::AUDIO && item.data.size() == 1)) p.data = item.data;
  }
  return base::Status();
}

base::Status InputAdapter(std::string_view version, std::string_view input, LoaderInput& ei) {
  if (version == "v2") {
    base::Status s = ei.Decode(input);
    if (!s.ok()) return s;
    if (s = CheckStatuses(ei); !s.ok()) return s;
    // Overwrites a "source" sent by the client, unlike v1, where the client's value wins.
    ei.headers.insert_or_assign("source", std::string(kSourceV2));
    return base::Status();
  }
  if (version == "v1") {
    EngInputData in;
    base::Status s = in.Decode(input);
    if (!s.ok()) return s;
    return AdaptV1Input(in, ei);
  }
  return frame::ErrorPbVersion.ToStatus(frame::kPbVersion);
}

EngOutputData AdaptV1Output(const LoaderOutput& eo) {
  EngOutputData out;
  out.ret = eo.code;
  out.err = eo.err;
  out.status = static_cast<EngOutputData::DataStatus>(eo.status);
  for (const Payload& p : eo.pl) {
    const MetaDesc& meta = p.GetMeta();
    MetaData& m = out.data_list.emplace_back();
    m.data_id = meta.name;
    m.data_type = static_cast<MetaData::DataType>(meta.dataType);
    m.encoding = AttrText(meta.attribute, kAttrEncoding);
    m.data = p.data;
    // "-1" keeps its low 32 bits, 4294967295; a missing or non-numeric "seq" gives 0.
    m.frame_id = static_cast<uint32_t>(ParseAttrInt(AttrText(meta.attribute, kAttrSeq)));
    // The response's status is the fallback for an item without its own. A "status" that is
    // present but not a number gives 0, not the fallback.
    m.status = static_cast<MetaData::DataStatus>(eo.status);
    if (auto it = meta.attribute.find(std::string(kAttrStatus)); it != meta.attribute.end()) {
      m.status = static_cast<MetaData::DataStatus>(static_cast<int32_t>(ParseAttrInt(it->second)));
    }
    m.desc = meta.attribute;
    if (m.encoding.find("speex-org") != std::string::npos) {
      const auto parts = Split(m.encoding, ';');
      std::string level =
          parts.size() == 2 ? std::string(parts[1]) : std::string(kDefaultSpeexLevel);
      // Brings any level to a table key, so that at() below cannot throw: "12" becomes "10", "0"
      // and "x" become "1", and "05" reads as 5 but is no key, so it becomes "8".
      if (SpeexEncRate().find(level) == SpeexEncRate().end()) {
        const int64_t n = ParseAttrInt(level);
        level = n > 10 ? "10" : n < 1 ? "1" : std::string(kDefaultSpeexLevel);
      }
      const compressibility& row = SpeexEncRate().at(level);
      m.desc["speex_level"] = level;
      m.desc["speex_from"] = row.original;
      m.desc["speex_to"] = row.encFrame;
    }
  }
  return out;
}

base::Result<std::string> OutputAdapter(std::string_view version, const LoaderOutput& eo) {
  if (version == "v2") return eo.Encode();
  if (version == "v1") return AdaptV1Output(eo).Encode();
  return frame::ErrorPbVersion.ToStatus(frame::kPbVersion);
}

}  // namespace vemor::protocol
