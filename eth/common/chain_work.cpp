/*
 * Decides which requests may carry the process's secret and recognises it when it comes back.
 * OwnEndpoint objects keep a counted table of listening addresses under gOwnMu; chainWorkHeaderFor
 * parses a URL strictly and yields the header only if its address is in that table.
 * nestedCallHeaderFor relies on the same check and appends a depth, which nestedCallDepth reads
 * back at the receiving end.
 */
#include "eth/common/chain_work.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

namespace eth {

namespace {
// The secret as 64 hex digits, made once.
const std::string& secret() {
  // A static local is initialised once even when threads race for it, so a header sent earlier
  // still matches later.
  static const std::string s = [] {
    std::array<unsigned char, 32> b{};
    size_t got = 0;
    while (got < b.size()) {
      const ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
      // getrandom may deliver fewer bytes than asked, so the loop goes on from got. On an error
      // the whole buffer is refilled from random_device below.
      if (n <= 0) break;
      got += size_t(n);
    }
    if (got < b.size()) {
      std::random_device rd;
      for (auto& c : b) c = static_cast<unsigned char>(rd());
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * b.size());
    for (unsigned char c : b) {
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
    return out;
  }();
  return s;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

// Addresses of this process's endpoints ("host port"), with how many registrations hold each.
std::mutex gOwnMu;
std::map<std::pair<std::string, uint16_t>, int>& owns() {
  static auto* m = new std::map<std::pair<std::string, uint16_t>, int>();  // outlives every endpoint
  return *m;
}

// The hosts a registration of host stands for.
std::vector<std::string> reachedAs(const std::string& host) {
  std::vector<std::string> out{host};
  if (host == "0.0.0.0") out.push_back("127.0.0.1");
  if (host == "::") out.push_back("::1");
  return out;
}

// Tests only the shape, so that a host name is turned away; the lookup in the table decides
// whether the address is one of ours.
bool isIpLiteral(std::string_view h) {
  if (h.empty()) return false;
  if (h.find(':') != std::string_view::npos)
    return std::all_of(h.begin(), h.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; });
  int dots = 0;
  for (char c : h) {
    if (c == '.') ++dots;
    else if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return dots == 3;
}

}  // namespace

bool isChainWorkSecret(std::string_view value) noexcept {
  const std::string& s = secret();
  if (value.size() != s.size()) return false;
  // Differences are gathered over the full length instead of stopping at the first; volatile keeps
  // the compiler from shortening the loop.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < s.size(); ++i) diff = diff | static_cast<unsigned char>(value[i] ^ s[i]);
  return diff == 0;
}

OwnEndpoint::OwnEndpoint(std::string host, uint16_t port) : host_(lowered(host)), port_(port) {
  std::lock_guard lk(gOwnMu);
  for (auto& h : reachedAs(host_)) ++owns()[{h, port_}];
}

OwnEndpoint::~OwnEndpoint() {
  std::lock_guard lk(gOwnMu);
  for (auto& h : reachedAs(host_)) {
    auto it = owns().find({h, port_});
    // With two registrations of one address the first drop leaves a count of 1, and the entry goes
    // with the second.
    if (it != owns().end() && --it->second == 0) owns().erase(it);
  }
}

std::optional<std::string> nestedCallHeaderFor(std::string_view url) {
  auto unit = currentUnit();
  if (!unit || onChainWork()) return std::nullopt;
  // Used only as the test for an own address; the line it returns is discarded.
  if (!chainWorkHeaderFor(url)) return std::nullopt;
  // Capped because the receiver reads a larger depth as 0: a unit at depth 2 sends 3, and one at
  // 64 sends 64 again.
  const int depth = std::min<int>(unit->nested() + 1, kMaxNestedDepth);
  return std::string(kNestedCallHeader) + ": " + secret() + "/" + std::to_string(depth);
}

uint8_t nestedCallDepth(std::string_view value) noexcept {
  const size_t slash = value.rfind('/');
  if (slash == std::string_view::npos || !isChainWorkSecret(value.substr(0, slash))) return 0;
  const auto digits = value.substr(slash + 1);
  // Two digits are enough for the maximum of 64 and keep d small: "/2" gives 2, while "/65" and
  // "/064" give 0.
  if (digits.empty() || digits.size() > 2) return 0;
  int d = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    d = d * 10 + (c - '0');
  }
  return d >= 1 && d <= kMaxNestedDepth ? uint8_t(d) : 0;
}

std::optional<std::string> chainWorkHeaderFor(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || lowered(url.substr(0, kScheme.size())) != kScheme) return std::nullopt;
  std::string_view authority = url.substr(kScheme.size());
  // The authority ends at the first of these characters; when there is none, npos makes substr
  // keep the whole rest.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host, port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    const size_t colon = authority.rfind(':');
    // Without a colon, npos as the length takes the whole authority as the host.
    host = authority.substr(0, colon);
    port = colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1);
  }
  // A missing or empty port means 80, the default for http.
  uint32_t p = 80;
  if (!port.empty()) {
    // Five digits at most keep stoul and the 32-bit value in range, so 99999 gets as far as the
    // 65535 test; "040101" has six and is refused.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    p = uint32_t(std::stoul(std::string(port)));
    if (p == 0 || p > 65535) return std::nullopt;
  }
  if (!isIpLiteral(host)) return std::nullopt;
  {
    std::lock_guard lk(gOwnMu);
    if (!owns().contains({lowered(host), uint16_t(p)})) return std::nullopt;
  }
  return std::string(kChainWorkHeader) + ": " + secret();
}

}  // namespace eth
