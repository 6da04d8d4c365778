/*
 * Decides which rule set applies at a block, whether a stored chain can go on under a changed
 * configuration, and how a configuration is written to and read from JSON. One table of fork
 * fields drives the comparison and both JSON directions, so a fork added there takes part in all
 * three, while rules and allAtGenesis name their fields directly. An unset fork block means the
 * fork is not active at any height.
 */
#include "eth/params/chain_config.hpp"

#include <array>

namespace eth::params {

ChainConfig ChainConfig::allAtGenesis(uint64_t chainId) {
  ChainConfig c;
  c.chainId = chainId;
  c.homesteadBlock = c.eip150Block = c.eip155Block = c.eip158Block = 0;
  c.byzantiumBlock = c.constantinopleBlock = c.petersburgBlock = c.istanbulBlock = 0;
  return c;
}

vm::Rules ChainConfig::rules(uint64_t n) const {
  // Newest first, because the first match wins: with Byzantium at 5 and Istanbul at 10, block 12
  // satisfies both and must give Istanbul. The EIP155 and DAO blocks do not influence the choice.
  if (active(istanbulBlock, n)) return vm::Rules::Istanbul;
  if (active(petersburgBlock, n)) return vm::Rules::Petersburg;
  if (active(constantinopleBlock, n)) return vm::Rules::Constantinople;
  if (active(byzantiumBlock, n)) return vm::Rules::Byzantium;
  if (active(eip158Block, n)) return vm::Rules::SpuriousDragon;
  if (active(eip150Block, n)) return vm::Rules::TangerineWhistle;
  return vm::Rules::Homestead;
}

namespace {

struct Fork {
  const char* json;
  const char* name;
  std::optional<uint64_t> ChainConfig::*field;
};
// The order matters: checkCompatible reports the first mismatch in it, and toJson writes the fork
// keys in it.
constexpr std::array<Fork, 9> kForks = {{
    {"homesteadBlock", "Homestead", &ChainConfig::homesteadBlock},
    {"daoForkBlock", "DAO", &ChainConfig::daoForkBlock},
    {"eip150Block", "EIP150", &ChainConfig::eip150Block},
    {"eip155Block", "EIP155", &ChainConfig::eip155Block},
    {"eip158Block", "EIP158", &ChainConfig::eip158Block},
    {"byzantiumBlock", "Byzantium", &ChainConfig::byzantiumBlock},
    {"constantinopleBlock", "Constantinople", &ChainConfig::constantinopleBlock},
    {"petersburgBlock", "Petersburg", &ChainConfig::petersburgBlock},
    {"istanbulBlock", "Istanbul", &ChainConfig::istanbulBlock},
}};

std::string blockText(const std::optional<uint64_t>& b) { return b ? std::to_string(*b) : "<nil>"; }

Result<std::optional<uint64_t>> readBlock(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::optional<uint64_t>();
  // A signed integer is accepted too if it is not negative; a negative number, a fraction or a
  // string fails, whereas a missing or null key means unset.
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0))
    return fail(std::string("invalid ") + key);
  return std::optional<uint64_t>(it->get<uint64_t>());
}

}  // namespace

Result<void> ChainConfig::checkCompatible(const ChainConfig& next, uint64_t head) const {
  for (const auto& f : kForks) {
    const auto& a = this->*f.field;
    const auto& b = next.*f.field;
    if (a == b) continue;
    // A change matters only when either fork block is already part of the written chain.
    if (active(a, head) || active(b, head)) {
      // An unset block counts as the largest number, so the one that is set decides, and the
      // target is the block before the smaller of the two. Have 100 and want 20 gives 19; a fork
      // at block 0 gives 0, as there is no earlier block.
      uint64_t rewind = std::min(a.value_or(UINT64_MAX), b.value_or(UINT64_MAX));
      rewind = rewind > 0 ? rewind - 1 : 0;
      return fail(std::string("mismatching ") + f.name + " fork block in database (have " + blockText(a) +
                  ", want " + blockText(b) + ", rewindto " + std::to_string(rewind) + ")");
    }
  }
  // Once the loop has passed, both configurations agree on whether EIP155 is active at head;
  // before that fork a different chain id is accepted.
  if (isEIP155(head) && chainId != next.chainId)
    return fail("mismatching EIP155 chain ID in database (have " + std::to_string(chainId) + ", want " +
                std::to_string(next.chainId) + ")");
  return {};
}

nlohmann::ordered_json ChainConfig::toJson() const {
  nlohmann::ordered_json j;
  j["chainId"] = chainId;
  for (const auto& f : kForks) {
    const auto& b = this->*f.field;
    if (b) j[f.json] = *b;
    // Both extra keys are tied to their fork's place in the table, not to its block being set: the
    // hash is written even when eip150Block is absent.
    if (std::string_view(f.json) == "daoForkBlock" && daoForkSupport) j["daoForkSupport"] = true;
    if (std::string_view(f.json) == "eip150Block") j["eip150Hash"] = eip150Hash.hex();
  }
  if (clique) {
    nlohmann::ordered_json c;
    c["period"] = clique->period;
    c["epoch"] = clique->epoch;
    if (clique->disableEIP3436) c["disable_eip3436"] = true;
    j["clique"] = c;
  }
  return j;
}

Result<ChainConfig> ChainConfig::fromJson(const nlohmann::json& j) {
  if (!j.is_object()) return fail("chain config: not a JSON object");
  ChainConfig c;
  if (auto it = j.find("chainId"); it != j.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) return fail("invalid chainId");
    c.chainId = it->get<uint64_t>();
  }
  for (const auto& f : kForks) {
    auto b = readBlock(j, f.json);
    if (!b) return std::unexpected(b.error());
    c.*f.field = *b;
  }
  if (auto it = j.find("daoForkSupport"); it != j.end() && it->is_boolean()) c.daoForkSupport = it->get<bool>();
  if (auto it = j.find("eip150Hash"); it != j.end() && it->is_string()) {
    auto h = parseHash(it->get<std::string>());
    if (!h) return std::unexpected(h.error());
    c.eip150Hash = *h;
  }
  if (auto it = j.find("clique"); it != j.end() && it->is_object()) {
    CliqueConfig cc;
    // Leaves out at its default when the key is missing or null, so a partial clique object is
    // accepted.
    auto num = [&](const char* k, uint64_t& out) -> Result<void> {
      auto v = it->find(k);
      if (v == it->end() || v->is_null()) return {};
      if (!v->is_number_unsigned()) return fail(std::string("invalid clique ") + k);
      out = v->get<uint64_t>();
      return {};
    };
    if (auto r = num("period", cc.period); !r) return std::unexpected(r.error());
    if (auto r = num("epoch", cc.epoch); !r) return std::unexpected(r.error());
    if (auto v = it->find("disable_eip3436"); v != it->end() && v->is_boolean()) cc.disableEIP3436 = v->get<bool>();
    c.clique = cc;
  }
  return c;
}

}  // namespace eth::params
