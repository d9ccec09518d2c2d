/*
 * Turns session data between its wire encoding and the plain form the engine works on, in both
 * directions. Incoming items get a decoder on first sight of their DataId, are decoded, and audio
 * then passes through that stream's resampler. Results go the opposite way: resampled if the
 * expected rate differs, encoded if an encoder exists, then given a descriptor and frame number.
 * Codecs, resamplers, expected descriptors and counters live in inst.work(), keyed by DataId, so
 * each call continues the streams that earlier calls began.
 */
#include "vemor/instance/media.h"

#include <chrono>

#include "base/map_find.h"
#include "brask/utils/logger.h"
#include "vemor/codec/codec.h"
#include "vemor/dp/resampler.h"
#include "vemor/instance/worker_span.h"
#include "vemor/protocol/v2.h"

namespace vemor::instance {

namespace {

using Clock = std::chrono::steady_clock;
// The comparisons are strict: a step measured at 100 ms stays quiet, one at 101 ms is logged.
constexpr int64_t kSlowMs = 100;  // slower decoding or resampling is logged

// An absent key and an empty value look the same to callers: both give "".
std::string Attr(const std::map<std::string, std::string>& m, const char* key) {
  const std::string* v = base::FindText(m, key);
  return v ? *v : std::string();
}

// A codec creation result as an owned instance or (code, error).
template <typename R>
CodeErr Store(R r, std::unique_ptr<codec::Instance>& out) {
  // On failure `out` is left untouched, so callers must test the returned code before storing the
  // pointer.
  if (!r.ok()) return CodeErr::FromStatus(r.status());
  out = std::move(*r);
  return {};
}

CodeErr Fail(const base::Status& st) { return CodeErr::FromStatus(st); }

// Renders the expected outputs for the mismatch log, as in "map[a:<nil> b:<nil>]" for two entries
// with null descriptors.
std::string ExpectText(const ServiceInst& inst) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, d] : inst.work().expect) {
    if (!first) out += " ";
    first = false;
    out += k + ":" + (d ? d->String() : std::string("<nil>"));
  }
  return out + "]";
}

std::string WallText(std::chrono::system_clock::time_point t) {
  return brask::utils::FormatLogTime(t);
}

}  // namespace

// Sets up a stream's decoder, and for audio its resampler, from the first item carrying that
// DataId. Later items return at once, so a changed type or attribute on them has no effect on the
// decoder.
CodeErr dpLazyInit(ServiceInst& inst, const buffer::DataMeta& item, const MediaOptions& opt) {
  if (inst.work().decoder.count(item.DataId)) return {};
  // Static so that `a` can refer to it when the item has no descriptor; every attribute then reads
  // as "".
  static const std::map<std::string, std::string> kNone;
  const auto& a = item.Desc ? item.Desc->attribute : kNone;
  std::unique_ptr<codec::Instance> dec;
  CodeErr made;
  switch (item.DataType) {
    case 0:
      made = Store(codec::NewTxtcodec(Attr(a, "encoding"), Attr(a, "compress")), dec);
      break;
    case 1:
      made = Store(
          codec::NewAucodec(Attr(a, "encoding"), Attr(a, "sample_rate"), Attr(a, "frame_size")),
          dec);
      break;
    case 2:
      made = Store(codec::NewImgcodec(Attr(a, "encoding")), dec);
      break;
    case 3:
      made = Store(codec::NewVdcodec(Attr(a, "encoding"), Attr(a, "frame_rate"), Attr(a, "width"),
                                     Attr(a, "height")),
                   dec);
      break;
    default:
      return {frame::kInvalidData, frame::ErrorInvalidData};
  }
  if (!made.ok()) {
    inst.log().Errorw("codec start fail", "code", made.code, "error", made.err.ToString(), "name",
                      item.DataId);
    return made;
  }
  // Stored only after creation succeeded, so a failed creation leaves no entry and the next item
  // with this DataId tries again.
  inst.work().decoder[item.DataId] = std::move(dec);
  if (item.DataType == 1) {
    auto rs = std::make_unique<dp::AudioResampler>();
    dp::AudioResampler* r = rs.get();
    inst.work().dpar[item.DataId] = std::move(rs);
    // Only 8000 Hz audio in a pbVersion1 session with resample_able set is raised to 16000. Other
    // audio streams still own a resampler in dpar, just one on which Init was not called here.
    if (codec::ParseWhole(Attr(a, "sample_rate")) == 8000 && inst.work().pbVersion1 &&
        opt.resample_able) {
      base::Status st = r->Init(1, 8000, 16000, 10);
      if (!st.ok()) return {frame::kResampleInit, frame::Error::New(st.text())};
    }
  }
  return {};
}

// Decodes a batch in order and stops at the first error. Items finished before the error stay in
// the result next to the code, unlike outputProc, which drops them.
InputResult inputProc(ServiceInst& inst, const std::vector<buffer::DataMeta>& items,
                      const MediaOptions& opt) {
  InputResult out;
  out.items.reserve(items.size());
  TraceSpan* span = inst.span().get();
  for (const buffer::DataMeta& item : items) {
    CodeErr ce = dpLazyInit(inst, item, opt);
    if (!ce.ok()) {
      out.code = ce.code;
      out.err = ce.err;
      return out;
    }
    DataMeta e;
    e.DataId = item.DataId;
    e.DataType = item.DataType;
    e.DataStatus = item.Status;
    e.DataFrame = item.FrameId;
    if (item.Desc) e.DataDesc = item.Desc->attribute;
    // An item without data still goes through, carrying its id, status, frame number and
    // attributes.
    if (item.Data) {
      // The wall clock only supplies readable times for the log; the cost comes from the steady
      // clock, which clock adjustments don't disturb.
      const auto wall0 = std::chrono::system_clock::now();
      const auto t0 = Clock::now();
      codec::Instance* dec = inst.work().decoder[item.DataId].get();
      // The last-status flag tells the decoder that the stream ends here. With a null decoder the
      // bytes are copied unchanged.
      base::Result<std::string> d = dec ? dec->Decode(*item.Data, IsLastStatus(item.Status))
                                        : base::Result<std::string>(*item.Data);
      if (!d.ok()) {
        base::Status st = d.status();
        inst.log().Errorw("codec::Decode fail", "errNum", st.code(), "errInfo", st.text(), "sid",
                          inst.sid());
        CodeErr f = Fail(st);
        out.code = f.code;
        out.err = f.err;
        return out;
      }
      e.Data = std::move(*d);
      spanDecodePerf(span, t0);
      if (int64_t cost = ElapsedMs(t0); cost > kSlowMs) {
        inst.log().Errorw("codec::Decode cost", "start:", WallText(wall0),
                          "end:", WallText(std::chrono::system_clock::now()), "cost", cost, "sid",
                          inst.sid());
      }
      // Both totals count decoded bytes before resampling: a block decoded to 640 bytes adds 640
      // to bytes and, for audio, 640 to audioLen, whatever size ProcessInt returns.
      inst.work().bytes += static_cast<int64_t>(e.Data.size());
      if (item.DataType == 1) {
        inst.work().audioLen += static_cast<int64_t>(e.Data.size());
        const auto rwall0 = std::chrono::system_clock::now();
        const auto r0 = Clock::now();
        auto it = inst.work().dpar.find(item.DataId);
        if (it != inst.work().dpar.end() && it->second) e.Data = it->second->ProcessInt(0, e.Data);
        spanResamplePerf(span, r0);
        if (int64_t cost = ElapsedMs(r0); cost > kSlowMs) {
          inst.log().Errorw("codec::Resample cost", "start:", WallText(rwall0),
                            "end:", WallText(std::chrono::system_clock::now()), "cost:", cost,
                            "sid", inst.sid());
        }
      }
    }
    spanWriteMeta(span, e);
    out.items.push_back(std::move(e));
  }
  return out;
}

// Prepares the output side of a stream. In pbVersion1 sessions the encoder is built from session
// parameters rather than item attributes; for audio, a resampler is then added if the rates
// differ.
CodeErr enCodecV1(ServiceInst& inst, const DataMeta& item) {
  if (!inst.work().encoder.count(item.DataId) && inst.work().pbVersion1) {
    const StrMap& p = inst.params();
    std::unique_ptr<codec::Instance> enc;
    CodeErr made;
    switch (item.DataType) {
      case 0:
        made = Store(codec::NewTxtcodec(Attr(p, "aue"), ""), enc);
        break;
      case 1:
        made = Store(codec::NewAucodec(Attr(p, "aue"), Attr(p, "rate"), Attr(p, "spx_fsize")), enc);
        break;
      case 2:
        made = Store(codec::NewImgcodec(Attr(p, "aue")), enc);
        break;
      case 3:
        made = Store(codec::NewVdcodec(Attr(p, "aue"), "", "", ""), enc);
        break;
      default:
        return {frame::kInvalidData, frame::ErrorInvalidData};
    }
    if (!made.ok()) return made;
    inst.work().encoder[item.DataId] = std::move(enc);
    auto desc = std::make_shared<protocol::MetaDesc>();
    desc->name = item.DataId;
    desc->dataType = static_cast<protocol::MetaDesc::DataType>(item.DataType);
    // The expectation takes its type from the item itself, so outputProc's lookup and type check
    // pass for this item. It has no attributes, hence no wanted rate, and the resampler step below
    // is skipped.
    inst.work().expect[item.DataId] = std::move(desc);
  }
  if (item.DataType == 1 && !inst.work().outdpar.count(item.DataId)) {
    auto ex = inst.work().expect.find(item.DataId);
    const std::string in_rate = Attr(item.DataDesc, "sample_rate");
    if (ex != inst.work().expect.end() && ex->second && !in_rate.empty()) {
      const std::string want = Attr(ex->second->attribute, "sample_rate");
      // No expected rate known: the result keeps its own rate (a resampler to rate 0 would only
      // fail the session).
      if (want != in_rate && !want.empty()) {
        auto rs = std::make_unique<dp::AudioResampler>();
        dp::AudioResampler* r = rs.get();
        inst.work().outdpar[item.DataId] = std::move(rs);
        // An item at "16000" with "8000" expected gives Init(1, 16000, 8000, 10). Text that
        // doesn't parse as a number becomes rate 0.
        base::Status st = r->Init(1, codec::ParseWhole(in_rate).value_or(0),
                                  codec::ParseWhole(want).value_or(0), 10);
        if (!st.ok()) return {frame::kResampleInit, frame::Error::New(st.text())};
      }
    }
  }
  return {};
}

// Resampling comes before encoding because it works on samples, not on encoded bytes. Either step
// is skipped when the stream has no such object, so with neither the data returns as it came.
base::Result<std::string> EncodeResult(ServiceInst& inst, const DataMeta& item) {
  std::string block = item.Data;
  auto rs = inst.work().outdpar.find(item.DataId);
  if (rs != inst.work().outdpar.end() && rs->second) block = rs->second->ProcessInt(0, block);
  auto enc = inst.work().encoder.find(item.DataId);
  if (enc == inst.work().encoder.end() || !enc->second) return block;
  base::Result<std::string> e = enc->second->Encode(block, IsLastStatus(item.DataStatus));
  if (!e.ok()) {
    const base::Status st = e.status();
    inst.log().Errorw("codec::Encode fail", "errNum", st.code(), "errInfo", st.text(), "sid",
                      inst.sid());
  }
  return e;
}

// Builds the outgoing items, all or nothing: any failure empties the list and returns only the
// code and error.
OutputResult outputProc(ServiceInst& inst, const std::vector<DataMeta>& items) {
  OutputResult out;
  out.items.reserve(items.size());
  TraceSpan* span = inst.span().get();
  auto fail = [&](int code, frame::Error err) {
    out.items.clear();
    out.code = code;
    out.err = std::move(err);
    return out;
  };
  for (const DataMeta& item : items) {
    // Must run before the lookup below, since for pbVersion1 it may create the very entry being
    // looked up.
    CodeErr ce = enCodecV1(inst, item);
    if (!ce.ok()) return fail(ce.code, ce.err);
    auto ex = inst.work().expect.find(item.DataId);
    if (ex == inst.work().expect.end() || !ex->second) {
      inst.log().Errorw("invalid expect . attr is nil", "key", item.DataId, "sid", inst.sid());
      return fail(frame::kInvalidOutput, frame::ErrorInvalidOutput);
    }
    const protocol::MetaDesc& want = *ex->second;
    if (static_cast<int64_t>(want.dataType) != item.DataType) {
      inst.log().Errorw("invalid expect. datatype is not match", "key", item.DataId, "expect",
                        ExpectText(inst), "output", item.DataType, "sid", inst.sid());
      return fail(frame::kInvalidOutput, frame::ErrorInvalidOutput);
    }
    // A new DataId starts at 0. FrameId takes the value before the increment and "seq" the value
    // after, so the first result has FrameId 0 and seq "1", the second 1 and "2".
    uint64_t& counter = inst.work().outPutLastId[item.DataId];
    const uint64_t frame_no = counter++;
    auto desc = std::make_shared<protocol::MetaDesc>();
    desc->attribute = item.DataDesc;
    desc->name = want.name;
    desc->dataType = want.dataType;
    // Expected attributes override the result's own, and seq and status are written last so that
    // neither source can replace them.
    for (const auto& [k, v] : want.attribute) desc->attribute[k] = v;
    desc->attribute["seq"] = std::to_string(counter);
    desc->attribute["status"] = std::to_string(item.DataStatus);

    buffer::DataMeta o;
    // An empty result bypasses the encoder and AppendDownData, yet still uses up a frame number
    // and is sent on with its status.
    if (!item.Data.empty()) {
      base::Result<std::string> e = EncodeResult(inst, item);
      if (!e.ok()) return fail(e.status().code(), frame::Error::New(e.status().text()));
      std::string data = std::move(*e);
      // The event takes `data` before it is moved into the output item; reversing the two would
      // record a moved-from string. Both share one descriptor, so a later change to it would show
      // in both.
      inst.AppendDownData(eventStorage{data, item.DataId, desc});
      o.Data = std::move(data);
    }
    o.DataId = item.DataId;
    o.FrameId = frame_no;
    o.Status = item.DataStatus;
    o.DataType = item.DataType;
    o.Desc = std::move(desc);
    spanReadMeta(span, item);
    out.items.push_back(std::move(o));
  }
  return out;
}

}  // namespace vemor::instance
