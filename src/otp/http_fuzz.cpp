// The one-time code endpoint on a request as a client sends it: a request line ("POST /otp/ntp/<id>/<def>"),
// header lines up to an empty line, then the body. The request runs through the endpoint against a node
// service in memory, and its parts through the readers the endpoint uses: the path, the Authorization
// values (with and without the signature), the parameter list of a JSON body and the integer texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/otp/http.hpp"
#include "src/otp/params.hpp"
#include "src/otp/requests.hpp"
#include "src/otp/testing.hpp"

namespace otp = vyn::otp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Fresh state for each input, so that an input does the same whatever ran before it.
  otp::testing::MemoryService service;
  otp::AttemptLimiter limiter;
  const otp::HTTPRequest r =
      otp::testing::RequestFromText(std::string_view(reinterpret_cast<const char*>(data), size), "127.0.0.1:5000");

  const otp::HTTPReply reply = otp::HandleHTTPRequest(service, r, &limiter);
  if (reply.status < 200 || reply.status > 599) std::abort();

  auto rs = otp::FromHTTPRequest(r);
  if (!rs) return 0;
  (void)otp::ValidateAndCrackOTPPath(rs->URLPath);
  for (const auto& a : rs->AuthTokens) {
    (void)otp::preProcToken(a, true);
    (void)otp::preProcToken(a, false);
  }
  (void)rs->GetBodyJson();
  // A body that is a list is read as a parameter list, as the code API reads the parameters it is given.
  auto list = otp::Json::parse(r.body, nullptr, false);
  if (list.is_array() && list.size() <= 64) {
    if (auto params = otp::ParseParams(std::vector<otp::Json>(list.begin(), list.end())))
      for (const auto& [k, v] : *params) (void)v.Print();
  }
  // Integer texts read back as the same number, printed the canonical way.
  if (auto v = otp::ParseInt64(r.method); v && otp::ParseInt64(std::to_string(*v)) != v) std::abort();
  if (auto v = otp::ParseUint64(r.method); v && otp::ParseUint64(std::to_string(*v)) != v) std::abort();
  return 0;
}
