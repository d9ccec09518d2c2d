#pragma once
// Names whose values never reach the log in the clear: the program settings' secret list
// ("secretList" of section vemor). A key is secret when it contains one of the names, letters
// compared without case ("X-Auth-Token" and "accessKey" are secret under "token" and "access").
// The values of secret keys are logged as "******".
//
// Thread-safety: SetSecretNames is meant for the start (the settings are read once); the look-ups
// are safe from any thread at any time.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vemor::frame {

inline constexpr char kSecretMask[] = "******";

// "token", "authorization", "password", "secret", "access": the list until the settings give one.
const std::vector<std::string>& DefaultSecretNames();
void SetSecretNames(std::vector<std::string> names);

bool IsSecretKey(std::string_view key);
// A copy of m with the value of every secret key masked.
std::map<std::string, std::string> MaskSecrets(const std::map<std::string, std::string>& m);

}  // namespace vemor::frame
