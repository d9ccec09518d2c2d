#include "brask/utils/masked.h"

#include "pelkin/utils/httputil.h"

namespace brask::utils {

std::string MaskedOption(const CfgOption& opt) {
  CfgOption copy = opt;
  if (!copy.def.empty()) copy.def = "***(" + std::to_string(copy.def.size()) + " bytes)";
  copy.url = MaskUrl(copy.url);
  return copy.String();
}

std::string MaskUrl(const std::string& url) {
  return pelkin::utils::httputil::MaskUrlPassword(url);
}

namespace {

std::string CutMark(std::size_t total) { return "...(cut, " + std::to_string(total) + " bytes)"; }

}  // namespace

std::string PeerText(std::string_view s) {
  if (s.size() <= kPeerTextMax) return std::string(s);
  return std::string(s.substr(0, kPeerTextMax)) + CutMark(s.size());
}

std::string PeerText(const base::Status& st) {
  if (st.ok()) return "<nil>";
  return PeerText(st.text());
}

std::string PeerList(const std::vector<std::string>& items) {
  // Built piece by piece, so that a huge item is never copied whole.
  std::size_t total = 2;
  for (const auto& i : items) total += i.size();
  if (!items.empty()) total += items.size() - 1;
  std::string out = "[";
  for (std::size_t n = 0; n < items.size() && out.size() <= kPeerTextMax; ++n) {
    if (n) out += ' ';
    out.append(items[n], 0, kPeerTextMax + 1 - std::min(out.size(), kPeerTextMax + 1));
  }
  if (total <= kPeerTextMax) return out + "]";
  out.resize(std::min(out.size(), kPeerTextMax));
  return out + CutMark(total);
}

}  // namespace brask::utils
