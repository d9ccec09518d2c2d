// Feeds arbitrary blocks to the decoders that take client bytes: speex (narrow and wide band,
// any coded frame size up to the bound), the dispatcher's system codecs and H.264. Nothing may
// crash or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vemor/codec/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = vemor::codec::CodecInit().ok();
  if (!ready || size < 2) return 0;
  const uint8_t pick = data[0];
  const std::size_t step = 1 + data[1];
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);

  // Without a coded frame size these names go to the dispatcher.
  static const char* const kDispatcher[] = {"speex", "speex-wb", "opus",  "opus-wb",
                                            "lame",  "amr",      "amr-wb"};
  base::Result<std::unique_ptr<vemor::codec::Instance>> inst = base::Status("none");
  const int kind = pick % 4;
  if (kind == 2) {
    auto v = vemor::codec::NewVdcodec("h264", "25", "64", "48");
    if (v.ok()) inst = std::unique_ptr<vemor::codec::Instance>(std::move(*v));
  } else if (kind == 3) {
    auto a = vemor::codec::NewAucodec(kDispatcher[(pick / 4) % 7], "16000", "");
    if (a.ok()) inst = std::unique_ptr<vemor::codec::Instance>(std::move(*a));
  } else {
    const char* enc = kind == 0 ? "speex" : "speex-wb";
    auto a = vemor::codec::NewAucodec(enc, "16000", std::to_string(1 + pick / 4 * 2).c_str());
    if (a.ok()) inst = std::unique_ptr<vemor::codec::Instance>(std::move(*a));
  }
  if (!inst.ok()) return 0;
  while (!rest.empty()) {
    std::size_t n = rest.size() < step ? rest.size() : step;
    (void)(*inst)->Decode(rest.substr(0, n), n == rest.size());
    (void)(*inst)->Encode(rest.substr(0, n), false);
    rest.remove_prefix(n);
  }
  (void)(*inst)->Close();
  return 0;
}
