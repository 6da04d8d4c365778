// Documents behind NFT URIs: made safe for a terminal, and fetched within bounds from a local HTTP server.
#include "src/cmd/metadata_fetch.hpp"

#include <gtest/gtest.h>

#include <future>

#include "tests/fakes/http_server.hpp"

namespace vyn::cmd {
namespace {

using namespace std::chrono_literals;
namespace fk = tests::fakes;

TEST(TerminalSafe, ControlsAndBrokenUtf8AreShownNotWritten) {
  // The doubled backslashes in want are literal text, the escape as a user would read it. The CSI
  // case splits its input into two literals because a hexadecimal escape takes every hex digit
  // that follows, so \x9b31 would be read as one number.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain {\"a\": 1}\n\tnext", "plain {\"a\": 1}\n\tnext"},
      {"\x1b[2Jcleared", "\\u001b[2Jcleared"},                  // escape sequence
      {"bell\x07 del\x7f cr\r", "bell\\u0007 del\\u007f cr\\u000d"},
      {"csi \xc2\x9b" "31m", "csi \\u009b31m"},                  // the one-character CSI (U+009B)
      {"raw c1 \x9b", "raw c1 \\x9b"},                           // a lone byte is not UTF-8
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"overlong \xc0\xaf, surrogate \xed\xa0\x80", "overlong \\xc0\\xaf, surrogate \\xed\\xa0\\x80"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
  };
  for (const auto& c : cases) EXPECT_EQ(TerminalSafe(c.in), c.want) << c.in;
}

TEST(FetchMetadata, BodyOfAnyStatusWithinTheLimits) {
  // The promise and its future are declared before the server because the handler refers to the
  // future, so they must outlive it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  fk::HttpServer srv([&](const fk::HttpRequest& r) -> fk::HttpResponse {
    if (r.path == "/doc") return {200, "application/json", "{\"x\":\"\x1b]0;title\x07\"}", {}};
    if (r.path == "/missing") return {404, "text/plain", "not here", {}};
    if (r.path == "/big") return {200, "text/plain", std::string(2048, 'b'), {}};
    if (r.path == "/loop") return {302, "", "", {{"Location", "/loop"}}};
    if (r.path == "/file") return {302, "", "", {{"Location", "file:///etc/passwd"}}};
    if (r.path == "/slow") released.wait();
    return {200, "text/plain", "late", {}};
  });
  ASSERT_EQ(srv.Start(), "");
  const std::string base = srv.BaseUrl();

  auto doc = FetchMetadata(base + "/doc");
  ASSERT_TRUE(doc) << errors::NoTraceText(doc.error());
  EXPECT_EQ(*doc, "{\"x\":\"\\u001b]0;title\\u0007\"}");
  // An error status still yields its body: the 404 page comes back as the document.
  EXPECT_EQ(FetchMetadata(base + "/missing").value_or(""), "not here");

  FetchLimits small;
  // Half the 2048 bytes that /big sends, so the size limit is what stops this fetch.
  small.maxBytes = 1024;
  auto big = FetchMetadata(base + "/big", small);
  ASSERT_FALSE(big);
  EXPECT_NE(errors::NoTraceText(big.error()).find("larger than 1024 bytes"), std::string::npos);

  struct Refused {
    std::string url;
    const char* why;
  } refused[] = {{base + "/loop", "redirects"}, {base + "/file", "not HTTP"}, {"file:///etc/passwd", "not HTTP"}, {"", "empty"}};
  for (const auto& r : refused) {
    auto got = FetchMetadata(r.url);
    EXPECT_FALSE(got) << r.why << ": " << got.value_or("");
    // rfind with start position 0 tests for a prefix. The message has to name the URL that was
    // asked for, even when a redirect target caused the refusal.
    if (!got) EXPECT_EQ(errors::NoTraceText(got.error()).rfind("Get \"" + r.url + "\": ", 0), 0u) << errors::NoTraceText(got.error());
  }

  // A server that never answers is given up after the time limit.
  FetchLimits quick;
  quick.timeout = 300ms;
  auto slow = FetchMetadata(base + "/slow", quick);
  // Released before the assertions: ASSERT_FALSE leaves the test on failure, and the handler would
  // then still be blocked in wait while the server is destroyed.
  release.set_value();
  ASSERT_FALSE(slow);
  EXPECT_NE(errors::NoTraceText(slow.error()).find("Timeout"), std::string::npos) << errors::NoTraceText(slow.error());
}

}  // namespace
}  // namespace vyn::cmd
