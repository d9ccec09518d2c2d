#pragma once
// Text forms of configuration records for logs and messages, with what may hold secrets masked.
#include <string>

#include "brask/utils/config.h"

namespace brask::utils {

// CfgOption::String with the defaults text (a whole TOML document that may carry passwords)
// replaced by "***(<size> bytes)"; an empty defaults text stays empty.
std::string MaskedOption(const CfgOption& opt);

}  // namespace brask::utils
