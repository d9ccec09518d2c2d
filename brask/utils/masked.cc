#include "brask/utils/masked.h"

namespace brask::utils {

std::string MaskedOption(const CfgOption& opt) {
  CfgOption copy = opt;
  if (!copy.def.empty()) copy.def = "***(" + std::to_string(copy.def.size()) + " bytes)";
  return copy.String();
}

}  // namespace brask::utils
