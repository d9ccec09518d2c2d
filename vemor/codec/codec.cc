/*
 * Turns a client's encoding name into a codec instance for one stream and forwards the stream's
 * blocks to the codec behind it. CodecInit fills four registries, one per data kind; each New
 * function then builds a description, and Make looks up the entry, starts it if there is one and
 * hands back the instance. CodecInit must have succeeded first: with empty registries every audio
 * name would be refused, while "h264" would silently pass through. Audio names also go through
 * normalize, which may rewrite them before the lookup.
 */
#include "vemor/codec/codec.h"

#include <charconv>
#include <map>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "vemor/codec/h264_codec.h"
#include "vemor/codec/qorv_codec.h"
#include "vemor/codec/speex_codec.h"
#include "vemor/frame/errors.h"

namespace vemor::codec {
namespace {

// A registry: encoding name -> entry; a present name with a null entry is pass-through.
using Registry = std::unordered_map<std::string, std::shared_ptr<const codecor>>;

// Kept apart by data kind, so a name counts only for its own kind: "h264" is known for video and
// refused for audio.
struct Registries {
  Registry aucodecs, txtcodecs, imgcodecs, vdcodecs;
};

// Filled once by CodecInit (under init_mu) and only read afterwards.
Registries& Regs() {
  // Process-wide: the codec plug-ins are loaded once per process.
  static Registries* regs = new Registries();  // lives to process end
  return *regs;
}
std::mutex init_mu;
// Stays false when the dispatcher fails to initialise, so a later CodecInit tries again.
bool registered = false;  // guarded by init_mu

using NameMap = std::map<int, std::vector<std::string>>;

// The key selects the codec kind in CodecInit: 0 is pass-through, 1 the dispatcher's qorvCodec, 2
// speexCodec. Clients that send "speex" with a frame size reach the names under 2 through
// normalize.
const NameMap& aucMap() {
  static const NameMap* m = new NameMap{
      {0, {"raw"}},
      {1,
       {"speex", "speex-wb", "ombrel", "tessik", "opus", "opus-wb", "opus-swb", "opus-ogg",
        "opus-h8", "opus-wb-h8", "lame", "amr", "amr-wb", "amr-wb-fx"}},
      {2, {"speex-org-nb", "speex-org-wb"}},
  };
  return *m;
}
const NameMap& vdcMap() {
  static const NameMap* m = new NameMap{{0, {""}}, {1, {"h264"}}};
  return *m;
}
// Text, like images below, has only kind 0, so its instances are pass-through whatever encoding is
// named.
const NameMap& txtMap() {
  static const NameMap* m = new NameMap{{0, {""}}};
  return *m;
}
const NameMap& imgMap() {
  static const NameMap* m = new NameMap{{0, {""}}};
  return *m;
}

// Looked up by the name before normalize's final renaming. A name without an entry starts with
// empty parameters.
const std::unordered_map<std::string, std::string>& aucParams() {
  static const auto* m = new std::unordered_map<std::string, std::string>{
      {"ombrel", "bandwidth=7000,bitrate=16000"},
      {"lame", "samplerate=16000"},
      {"opus-h8", "samplerate=8000"},
      {"opus-wb-h8", "samplerate=16000"},
      {"opus-ogg", "samplerate=16000"},
  };
  return *m;
}

// The entry of `name`, or nullptr (pass-through) when it has none.
const codecor* Lookup(const Registry& reg, const std::string& name) {
  // A missing name and a null entry give the same result here, so a caller that must refuse
  // unknown names has to ask the registry itself, as normalize does.
  auto it = reg.find(name);
  return it == reg.end() ? nullptr : it->second.get();
}

// Chooses the registry from the description type at compile time. A new description type needs its
// own branch here.
template <typename Desc>
const Registry& RegistryOf() {
  if constexpr (std::is_same_v<Desc, aucdesc>) return Regs().aucodecs;
  if constexpr (std::is_same_v<Desc, vdcdesc>) return Regs().vdcodecs;
  if constexpr (std::is_same_v<Desc, txtdesc>) return Regs().txtcodecs;
  if constexpr (std::is_same_v<Desc, imgdesc>) return Regs().imgcodecs;
}

// Makes an instance of `desc` under `name`: pass-through without an entry, else started.
template <typename Desc>
base::Result<std::unique_ptr<CodecInst<Desc>>> Make(Desc desc, const std::string& name) {
  const codecor* entry = Lookup(RegistryOf<Desc>(), name);
  // The instance exists before its codec starts. If start fails, its state is still null, so the
  // destructor does not stop a stream that never began.
  auto inst = std::make_unique<CodecInst<Desc>>(std::move(desc), entry);
  if (entry == nullptr) return inst;
  auto state = entry->start(Description(inst->desc));
  if (!state.ok()) return state.status();
  inst->inst = std::move(*state);
  return inst;
}

}  // namespace

std::optional<int64_t> ParseWhole(std::string_view text) {
  // std::from_chars accepts a leading minus but no plus, so the plus is removed here. The second
  // check keeps "+-1" from being read as -1.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check refuses trailing text: "1.5" stops at the dot. A value beyond int64_t is refused
  // through ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

template <typename Desc>
CodecInst<Desc>::~CodecInst() {
  // After Close the state is null, so the stream is not stopped twice.
  if (inst != nullptr && entry_ != nullptr) (void)entry_->stop(inst.get());
}

template <typename Desc>
base::Result<std::string> CodecInst<Desc>::Decode(std::string_view block, bool last) {
  if (entry_ == nullptr) return std::string(block);
  auto r = entry_->decode(inst.get(), block, last);
  // The codec's own code is replaced by the service's decode code; only the text survives. Encode
  // does the same with its code.
  if (!r.ok()) return base::Status(r.status().text(), frame::kDecodeFail);
  return r;
}

template <typename Desc>
base::Result<std::string> CodecInst<Desc>::Encode(std::string_view block, bool last) {
  if (entry_ == nullptr) return std::string(block);
  auto r = entry_->encode(inst.get(), block, last);
  if (!r.ok()) return base::Status(r.status().text(), frame::kEncodeFail);
  return r;
}

template <typename Desc>
base::Status CodecInst<Desc>::Close() {
  if (entry_ == nullptr || inst == nullptr) return base::Status();
  base::Status s = entry_->stop(inst.get());
  // The state goes even when stop failed, which makes a second Close a success without effect.
  inst.reset();
  // Only video replaces the stop code; the other kinds return the codec's own.
  if (!s.ok() && std::is_same_v<Desc, vdcdesc>) {
    return base::Status(s.text(), frame::kVideoCodecStop);
  }
  return s;
}

// The member definitions are in this source file, so other files can link only against the four
// types instantiated here.
template class CodecInst<aucdesc>;
template class CodecInst<vdcdesc>;
template class CodecInst<txtdesc>;
template class CodecInst<imgdesc>;

base::Status CodecInit() {
  std::lock_guard lock(init_mu);
  if (registered) return base::Status();
  // Comes before any registry write, so a failure leaves the registries empty.
  base::Status s = qorvAucInit(kWavrelLibraries, "");
  if (!s.ok()) return s;
  Registries& r = Regs();
  // One object serves both speex-org names, while each qorvCodec is built with its own name.
  auto speex = std::make_shared<const speexCodec>();
  for (const auto& [kind, names] : aucMap()) {
    for (const std::string& name : names) {
      switch (kind) {
        case 0:
          r.aucodecs[name] = nullptr;
          break;
        case 1:
          r.aucodecs[name] = std::make_shared<const qorvCodec>(name);
          break;
        case 2:
          r.aucodecs[name] = speex;
          break;
      }
    }
  }
  auto h264 = std::make_shared<const h264Codec>();
  for (const auto& [kind, names] : vdcMap()) {
    for (const std::string& name : names) r.vdcodecs[name] = kind == 1 ? h264 : nullptr;
  }
  for (const auto& [kind, names] : txtMap()) {
    for (const std::string& name : names) r.txtcodecs[name] = nullptr;
  }
  for (const auto& [kind, names] : imgMap()) {
    for (const std::string& name : names) r.imgcodecs[name] = nullptr;
  }
  registered = true;
  return base::Status();
}

SplitAuc regularizeAuc(std::string_view encoding) {
  SplitAuc out;
  std::size_t semi = encoding.find(';');
  out.name = std::string(encoding.substr(0, semi));
  // No semicolon gives "7", but "lame;" gives an empty rate. A third part is dropped: "a;b;c"
  // becomes "a" and "b".
  if (semi == std::string_view::npos) {
    out.rate = "7";
  } else {
    std::string_view rest = encoding.substr(semi + 1);
    out.rate = std::string(rest.substr(0, rest.find(';')));
  }
  // These three names fix the rate whatever the client wrote: "opus;16000" ends with "8000".
  // "opus-h8" is not among them and keeps "7".
  if (out.name == "opus") out.rate = "8000";
  if (out.name == "opus-wb") out.rate = "16000";
  if (out.name == "opus-swb") out.rate = "24000";
  return out;
}

base::Result<aucdesc> normalize(std::string_view encoding, std::string_view sample_rate,
                                std::string_view frame_size) {
  aucdesc d;
  if (encoding.empty()) {
    d.auc = "raw";
    return d;
  }
  SplitAuc split = regularizeAuc(encoding);
  d.auc = split.name;
  d.compressRate = split.rate;
  d.sampleRate = std::string(sample_rate);
  auto p = aucParams().find(d.auc);
  if (p != aucParams().end()) d.params = p->second;
  std::optional<int64_t> frame = ParseWhole(frame_size);
  // A size of at least 1 moves plain speex from the dispatcher to speexCodec: "speex" with "42"
  // becomes "speex-org-nb". "0" or "abc" leaves both name and frame as they were.
  if (frame && *frame >= 1) {
    d.frame = std::string(frame_size);
    if (d.auc == "speex") d.auc = "speex-org-nb";
    if (d.auc == "speex-wb") d.auc = "speex-org-wb";
  }
  // Compares text, not numbers: "08000" keeps the table's samplerate=16000.
  if (d.auc == "lame" && sample_rate == "8000") d.params = "samplerate=8000";
  // Must follow the parameter lookup: the stream then runs as "opus-h8" but keeps
  // samplerate=16000. Renamed earlier, it would get 8000.
  if (d.auc == "opus-wb-h8") d.auc = "opus-h8";
  if (!Regs().aucodecs.contains(d.auc)) {
    return frame::ErrorWavrelStart.ToStatus(frame::kInvalidParaValue);
  }
  return d;
}

base::Result<std::unique_ptr<AucodecInst>> NewAucodec(std::string_view encoding,
                                                      std::string_view sample_rate,
                                                      std::string_view frame_size) {
  auto d = normalize(encoding, sample_rate, frame_size);
  if (!d.ok()) return d.status();
  // Copied first, because the description that holds the name is moved in the same call.
  std::string name = d->auc;
  return Make(std::move(*d), name);
}

base::Result<std::unique_ptr<VdcodecInst>> NewVdcodec(std::string_view encoding,
                                                      std::string_view frame_rate,
                                                      std::string_view width,
                                                      std::string_view height) {
  vdcdesc d;
  d.enc = std::string(encoding);
  // Text that is not a whole number counts as 0 and is not refused here.
  d.frameRate = ParseWhole(frame_rate).value_or(0);
  d.width = ParseWhole(width).value_or(0);
  d.heigth = ParseWhole(height).value_or(0);
  std::string name = d.enc;
  auto inst = Make(std::move(d), name);
  if (!inst.ok()) return base::Status(inst.status().text(), frame::kVideoCodecStart);
  return inst;
}

base::Result<std::unique_ptr<TxtcodecInst>> NewTxtcodec(std::string_view encoding,
                                                        std::string_view compress) {
  txtdesc d{std::string(encoding), std::string(compress)};
  std::string name = d.encoding;
  return Make(std::move(d), name);
}

base::Result<std::unique_ptr<ImgcodecInst>> NewImgcodec(std::string_view encoding) {
  imgdesc d{std::string(encoding)};
  std::string name = d.encoding;
  return Make(std::move(d), name);
}

base::Status CloseAucodec(AucodecInst* inst) { return inst ? inst->Close() : base::Status(); }
base::Status CloseVdcodec(VdcodecInst* inst) { return inst ? inst->Close() : base::Status(); }
base::Status CloseTxtcodec(TxtcodecInst* inst) { return inst ? inst->Close() : base::Status(); }
base::Status CloseImgcodec(ImgcodecInst* inst) { return inst ? inst->Close() : base::Status(); }

}  // namespace vemor::codec
