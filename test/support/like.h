#pragma once
// Line patterns for tests: '#' is one digit, '*' any run of characters, every other character
// itself. Like("2024/01/02 10:11:12 up", "####/##/## ##:##:## *") is true.
#include <string_view>

namespace test {

bool Like(std::string_view s, std::string_view pattern);

}  // namespace test
