#pragma once
// Text forms for logs and messages: configuration records with what may hold secrets masked,
// URLs with their password masked, and text that came from a peer cut to a bounded length.
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "brask/utils/config.h"

namespace brask::utils {

// CfgOption::String with the defaults text (a whole TOML document that may carry passwords)
// replaced by "***(<size> bytes)" (an empty defaults text stays empty) and the companion URL's
// password masked as MaskUrl does.
std::string MaskedOption(const CfgOption& opt);

// The URL with the password of its user information as "***" ("http://user:***@host:port"); a
// URL without one is returned as it is. The one masker of the project (the discovery client's).
std::string MaskUrl(const std::string& url);

// Text from a peer (addresses from a balancer or from discovery, error texts that name them) as
// it goes into a log field: at most kPeerTextMax bytes of it, followed by "...(cut, <n> bytes)"
// when it was longer.
inline constexpr std::size_t kPeerTextMax = 256;
std::string PeerText(std::string_view s);
std::string PeerText(const base::Status& st);
// A list of peer texts in its %v form ("[a b c]"), cut the same way as a whole.
std::string PeerList(const std::vector<std::string>& items);

}  // namespace brask::utils
