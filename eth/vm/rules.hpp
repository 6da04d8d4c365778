#pragma once
// The rule sets the machine knows, oldest first. Each later set includes the earlier ones' changes, so
// "rules >= Rules::Byzantium" reads as "Byzantium rules are active".
#include <cstdint>
#include <optional>
#include <string_view>

namespace eth::vm {

enum class Rules : uint8_t {
  Homestead,
  TangerineWhistle,  // gas repricing of state access (EIP-150), all but one 64th of gas to calls
  SpuriousDragon,    // empty-account clearing (EIP-158/161), code size limit (EIP-170), EXP repricing
  Byzantium,         // REVERT, RETURNDATA*, STATICCALL, precompiles 5 to 8
  Constantinople,    // shifts, CREATE2, EXTCODEHASH, net SSTORE metering (EIP-1283)
  Petersburg,        // Constantinople without EIP-1283
  Istanbul,          // EIP-1884, EIP-2028, EIP-2200, CHAINID, SELFBALANCE, blake2f, cheaper alt_bn128
};
inline constexpr int kNumRules = 7;

constexpr std::string_view rulesName(Rules r) {
  constexpr std::string_view kNames[] = {"Homestead",  "TangerineWhistle", "SpuriousDragon", "Byzantium",
                                         "Constantinople", "Petersburg", "Istanbul"};
  return kNames[static_cast<int>(r)];
}
constexpr std::optional<Rules> parseRules(std::string_view s) {
  for (int i = 0; i < kNumRules; ++i)
    if (rulesName(static_cast<Rules>(i)) == s) return static_cast<Rules>(i);
  if (s == "EIP150") return Rules::TangerineWhistle;
  if (s == "EIP158") return Rules::SpuriousDragon;
  return std::nullopt;
}

}  // namespace eth::vm
