// The HTTP client's own settings against loopback servers: secrets of the query kept out of what it shows,
// the schemes a redirect may lead to, the cap on requests in flight, cut replies and proxies bypassed.
#include "src/client/api/http_client.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "eth/common/deadline_timer.hpp"
#include "eth/common/testing.hpp"
#include "tests/fakes/http_server.hpp"

namespace vyn::client::api {
namespace {

using namespace std::chrono_literals;
using tests::fakes::HttpServer;
namespace fakes = tests::fakes;

// Every byte of this value is unreserved, so it would stand unescaped in a URL and a plain text
// search finds any leak of it.
const std::string kSecret = "s3cret-k3y";

// Holds the answers of "/hold" until opened (or for 20 s at most), counting the requests it holds.
class Gate {
 public:
  // Waiting releases the mutex, so several requests can be held at once and held() can be read
  // meanwhile. The count goes up before the wait and down after it, whether the gate was opened or
  // the 20 s ran out.
  fakes::HttpResponse hold() {
    std::unique_lock lk(mu_);
    ++held_;
    cv_.notify_all();
    cv_.wait_for(lk, 20s, [&] { return open_; });
    --held_;
    return {200, "text/plain", "late"};
  }
  // Opening is for good: nothing sets open_ back, so a later "/hold" is answered at once.
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int held() {
    std::lock_guard lk(mu_);
    return held_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int held_ = 0;
};

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(server.Start(), ""); }
  // The gate is opened first, so that answers still held can finish instead of sitting out their
  // 20 s while the server is being stopped.
  void TearDown() override {
    gate.open();
    server.Stop();
  }
  // A second parameter follows the secret, so hiding must end at the "&":
  // "/hold?access_key=s3cret-k3y&x=1" has to become "/hold?access_key=&x=1".
  std::string url(const std::string& path) { return server.BaseUrl() + path + "?access_key=" + kSecret + "&x=1"; }

  // The gate, the counters and redirectTo are declared before the server because its handler uses
  // them: members are built in this order and destroyed in reverse, so they outlive the server.
  Gate gate;
  std::atomic<int> requests{0};
  std::atomic<int> ends{0};
  std::string redirectTo;  // where "/jump" leads
  HttpServer server{[this](const fakes::HttpRequest& r) -> fakes::HttpResponse {
    ++requests;
    if (r.path == "/hold") return gate.hold();
    // The target is the same path again, so only the client's redirect limit ends the loop. The
    // secret is in Location too, which gives the client a second URL that could leak it.
    if (r.path == "/loop") return {302, "", "", {{"Location", "/loop?access_key=" + kSecret}}};
    if (r.path == "/jump") return {302, "", "", {{"Location", redirectTo}}};
    if (r.path == "/long") return {200, "text/plain", std::string(100, 'x')};
    if (r.path == "/end") ++ends;
    return {200, "text/plain", "ok"};
  }};
};

TEST(HttpClientShown, SecretQueryValuesAreLeftOut) {
  // Whole parameter names are matched, and a value runs from the first "=" to the next "&" or "#".
  // So "access_key=k=k&&" becomes "access_key=&&", while "xaccess_key", a path and a fragment keep
  // their text.
  HttpClient c(HttpClient::Options{.secretQuery = {"access_key", "token"}});
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"http://h/p?access_key=k&b=1", "http://h/p?access_key=&b=1"},
      {"http://h/p?b=1&access_key=k", "http://h/p?b=1&access_key="},
      {"http://h/p?access_key=k&token=t&access_key=k2", "http://h/p?access_key=&token=&access_key="},
      {"http://h/p?access_key=k#access_key=f", "http://h/p?access_key=#access_key=f"},
      {"http://h/p?access_key=k=k&&", "http://h/p?access_key=&&"},
      {"http://h/p?xaccess_key=k&access_keyx=k", "http://h/p?xaccess_key=k&access_keyx=k"},
      {"http://h/p?access_key", "http://h/p?access_key"},
      {"http://h/access_key=k", "http://h/access_key=k"},
      {"http://h/p?", "http://h/p?"},
  };
  for (const auto& x : cases) EXPECT_EQ(c.Shown(x.url), x.shown) << x.url;
  // The names to hide belong to each client's options; the default client hides none of this URL.
  EXPECT_EQ(HttpClient::Default().Shown("http://h/p?access_key=k"), "http://h/p?access_key=k");
}

TEST(HttpEscape, OnlyUnreservedBytesStay) {
  // Bytes outside the unreserved set become "%" and two upper-case hex digits, so each of the
  // three colons of "2001:db8::1" turns into "%3A". The last case passes its length, 4, because a
  // view made from the bare literal would end at the zero byte.
  struct Case {
    std::string_view in;
    const char* out;
  } cases[] = {
      {std::string_view("abc", 0), ""},
      {"81.2.69.160", "81.2.69.160"},
      {"2001:db8::1", "2001%3Adb8%3A%3A1"},
      {"1.2.3.4/../x?access_key=evil&a#f", "1.2.3.4%2F..%2Fx%3Faccess_key%3Devil%26a%23f"},
      {"A-z_0.9~ %+", "A-z_0.9~%20%25%2B"},
      {std::string_view("a\0b\xff", 4), "a%00b%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(Escape(c.in), c.out) << c.in;
}

// Secrets go over https, or over plain http to this machine only; the host is judged as the server would
// see it (after any user part, without port or path), whatever the letter case.
TEST(HttpSecureOrLoopback, OnlyHttpsOrALoopbackHost) {
  struct Case {
    const char* url;
    bool secret;  // may carry a secret
    const char* scheme;
    const char* host;  // nullptr: no scheme and host
  } cases[] = {
      {"https://bigquery.example.com/x", true, "https", "bigquery.example.com"},
      {"HTTPS://Example.COM:8443", true, "https", "example.com"},
      {"http://127.0.0.1:9050/token", true, "http", "127.0.0.1"},
      {"http://127.255.0.9", true, "http", "127.255.0.9"},
      {"HTTP://LocalHost:80/", true, "http", "localhost"},
      {"http://[::1]:8080/x", true, "http", "::1"},
      {"http://evil.example@127.0.0.1/", true, "http", "127.0.0.1"},
      {"http://127.0.0.1@evil.example/", false, "http", "evil.example"},
      {"http://127.0.0.1.evil.example/", false, "http", "127.0.0.1.evil.example"},
      {"http://localhost.evil.example/", false, "http", "localhost.evil.example"},
      {"http://10.0.0.1:8080", false, "http", "10.0.0.1"},
      {"http://[::2]/", false, "http", "::2"},
      {"http://[::1", false, "http", nullptr},
      {"http:///path", false, "http", ""},
      {"ftp://127.0.0.1", false, "ftp", "127.0.0.1"},
      {"127.0.0.1:80", false, "", nullptr},
      {"", false, "", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SecureOrLoopback(c.url), c.secret) << c.url;
    auto u = SplitSchemeHost(c.url);
    ASSERT_EQ(u.has_value(), c.host != nullptr) << c.url;
    // A row without a host has nothing more to compare, so its scheme column is not read.
    if (!u) continue;
    EXPECT_EQ(u->scheme, c.scheme) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
  }
}

// Every way a request can fail shows its URL, never the secret in it.
TEST_F(HttpClientTest, FailuresNeverShowTheSecret) {
  const HttpClient::Options base{.maxRedirects = 2, .secretQuery = {"access_key"}};
  HttpClient records(base);
  auto asUrlErrors = base;
  // The same time limit has two forms: a UrlError with reason Timeout from this client, a plain
  // Timeout record from the other.
  asUrlErrors.timeoutAsUrlError = true;
  HttpClient urlErrors(asUrlErrors);
  std::mutex mu;
  std::vector<std::string> noticed;
  urlErrors.SetSlowNotice(1s, [&](std::string_view, std::string_view u, std::chrono::seconds) {
    std::lock_guard lk(mu);
    noticed.emplace_back(u);
  });

  // Nothing is expected to listen on a port just reported free, so the connection itself fails.
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(eth::testing::freePort()) + "/?access_key=" + kSecret;
  struct Case {
    const char* name;
    HttpClient* client;
    HttpRequest req;
    std::optional<UrlError::Reason> reason;  // none: a Timeout record
  } cases[] = {
      {"refused", &urlErrors, {.url = refused}, UrlError::Reason::Other},
      {"redirect loop", &urlErrors, {.url = url("/loop")}, UrlError::Reason::TooManyRedirects},
      {"time limit, record", &records, {.url = url("/hold"), .timeout = 300ms}, std::nullopt},
      {"time limit", &urlErrors, {.url = url("/hold"), .timeout = 2500ms}, UrlError::Reason::Timeout},
  };
  for (auto& c : cases) {
    auto r = c.client->Do(c.req);
    ASSERT_FALSE(r) << c.name;
    const std::string text = errors::message(r.error());
    EXPECT_EQ(text.find(kSecret), std::string::npos) << c.name << ": " << text;
    // The parameter name must still be there; otherwise a message that dropped the URL altogether
    // would pass the check above.
    EXPECT_NE(text.find("access_key="), std::string::npos) << c.name << ": " << text;
    if (c.reason) {
      // The cast looks at the outermost error only, so the UrlError must be returned as it is, not
      // wrapped in another record.
      auto* u = dynamic_cast<const UrlError*>(r.error().get());
      ASSERT_NE(u, nullptr) << c.name << ": " << text;
      EXPECT_EQ(u->reason(), *c.reason) << c.name << ": " << text;
      // The URL is the one asked for, even after redirects: "/loop" is requested with "&x=1",
      // which its Location does not carry.
      EXPECT_EQ(u->URL(), c.client->Shown(c.req.url)) << c.name;
    } else {
      EXPECT_TRUE(errors::Is(r.error(), errors::K::Timeout)) << c.name << ": " << text;
    }
  }
  std::lock_guard lk(mu);
  // Of the requests made by urlErrors, just the one to "/hold" with its 2500 ms limit is meant to
  // outlast the 1 s notice, so at least one notice is due and each must show that URL.
  EXPECT_FALSE(noticed.empty());
  for (const auto& u : noticed) EXPECT_EQ(u, urlErrors.Shown(url("/hold")));
}

TEST_F(HttpClientTest, RedirectsLeadOnlyToTheirSchemes) {
  // This client may ask for http itself but may be redirected to https only, so even the server's
  // own "/end" is a forbidden target.
  HttpClient httpsOnly(HttpClient::Options{.maxRedirects = 5, .protocols = "http,https", .redirectProtocols = "https"});
  HttpClient web(HttpClient::Options{.maxRedirects = 5, .protocols = "http,https"});
  for (const std::string target : {server.BaseUrl() + "/end", std::string("ftp://127.0.0.1/end"),
                                   std::string("file:///etc/passwd")}) {
    // The handler reads this string without a lock, so it is changed only between requests.
    redirectTo = target;
    auto r = httpsOnly.Do({.url = server.BaseUrl() + "/jump"});
    ASSERT_FALSE(r) << target;
    auto* u = dynamic_cast<const UrlError*>(r.error().get());
    ASSERT_NE(u, nullptr) << target;
    EXPECT_EQ(u->reason(), UrlError::Reason::UnsupportedScheme) << u->Message();
    const std::string scheme = target.substr(0, target.find(':'));
    EXPECT_EQ(u->Inner(), "unsupported protocol scheme \"" + scheme + "\"") << target;
  }
  // The refused http target is a live page of this server, so a count of zero shows that the
  // redirect was not followed before the error was made.
  EXPECT_EQ(ends.load(), 0);
  // Without a list of their own, redirects may go wherever requests may.
  redirectTo = server.BaseUrl() + "/end";
  auto followed = web.Do({.url = server.BaseUrl() + "/jump"});
  ASSERT_TRUE(followed) << errors::message(followed.error());
  EXPECT_EQ(followed->body, "ok");
  EXPECT_EQ(ends.load(), 1);
  // The fallback is the client's own protocols list, which has no ftp.
  redirectTo = "ftp://127.0.0.1/end";
  EXPECT_FALSE(web.Do({.url = server.BaseUrl() + "/jump"}));
}

TEST_F(HttpClientTest, RequestsInFlightAreCapped) {
  HttpClient capped(HttpClient::Options{.maxConnections = 2});
  std::vector<std::jthread> held;
  std::atomic<int> ok{0};
  for (int i = 0; i < 2; ++i)
    held.emplace_back([&] {
      if (auto r = capped.Do({.url = server.BaseUrl() + "/hold", .timeout = 20s}); r && r->body == "late") ++ok;
    });
  // Both connections must be in use before the third request starts; otherwise it could get a free
  // one and succeed.
  ASSERT_TRUE(eth::testing::eventually([&] { return gate.held() == 2; }, 20s, 10ms));
  // A third waits for a free connection within its own time limit, and never reaches the server.
  auto third = capped.Do({.url = server.BaseUrl() + "/end", .timeout = 300ms});
  ASSERT_FALSE(third);
  EXPECT_TRUE(errors::Is(third.error(), errors::K::Timeout));
  EXPECT_NE(errors::message(third.error()).find("no free connection within 300 ms"), std::string::npos)
      << errors::message(third.error());
  // Only the two held requests were counted, so the third failed before anything was sent.
  EXPECT_EQ(requests.load(), 2);
  // A wait without a time limit of its own ends with its caller: the unit it is made in (at the unit's
  // deadline), or the task's unit (at its stop).
  for (const bool byUnit : {true, false}) {
    SCOPED_TRACE(byUnit ? "the unit's deadline" : "the task's stop");
    auto unit = std::make_shared<eth::CallGuard>();
    std::stop_source task;
    const auto t0 = std::chrono::steady_clock::now();
    // Both ways fire 300 ms after t0: the first ends the unit at its deadline, the second runs a
    // function that requests the task's stop.
    auto watch = byUnit ? eth::DeadlineTimer::process().watch(unit, t0 + 300ms)
                        : eth::DeadlineTimer::process().at(t0 + 300ms, [&task] { task.request_stop(); });
    ASSERT_TRUE(watch);
    // Only one of the two is filled in each round. They are optionals so that the request runs
    // inside the chosen one and it can be left before the checks.
    std::optional<eth::UnitScope> scope;
    std::optional<eth::StopUnit> taskUnit;
    if (byUnit) scope.emplace(unit);
    else taskUnit.emplace(std::initializer_list<std::stop_token>{task.get_token()});
    auto r = capped.Do({.url = server.BaseUrl() + "/end"});
    scope.reset();
    taskUnit.reset();
    ASSERT_FALSE(r);
    // The caller ended the wait, not a limit of the request, so the error is Cancelled where the
    // third request gave Timeout.
    EXPECT_TRUE(errors::Is(r.error(), errors::K::Cancelled)) << errors::message(r.error());
    // The bound is the 300 ms until the end of the caller plus 1 s of slack.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1300ms);
  }
  EXPECT_EQ(requests.load(), 2);
  // Opening comes before clear(), which joins the threads: the other way round the join would wait
  // for the held answers to run out. After the join, ok has its final value.
  gate.open();
  held.clear();
  EXPECT_EQ(ok.load(), 2);
  auto after = capped.Do({.url = server.BaseUrl() + "/end", .timeout = 20s});
  ASSERT_TRUE(after) << errors::message(after.error());
  // The timed-out request and both cancelled ones also aimed at "/end", so a count of 1 shows that
  // none of them was sent later, when connections became free.
  EXPECT_EQ(ends.load(), 1);
}

TEST_F(HttpClientTest, LongRepliesAreCutWhenAsked) {
  // The page has 100 bytes and the limit is 10, so the first 10 come back as a success. Without
  // cutLongReply the same limit makes the request fail.
  HttpClient cut(HttpClient::Options{.maxReplyBody = 10, .cutLongReply = true});
  auto r = cut.Do({.url = server.BaseUrl() + "/long"});
  ASSERT_TRUE(r) << errors::message(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::string(10, 'x'));
  HttpClient whole(HttpClient::Options{.maxReplyBody = 10});
  EXPECT_FALSE(whole.Do({.url = server.BaseUrl() + "/long"}));
}

// Sets environment variables for the life of the object, then puts back what was there.
class EnvScope {
 public:
  // A null value unsets the variable. The old value is copied before the change, since setenv and
  // unsetenv may invalidate the pointer that getenv returned.
  void set(const char* name, const char* value) {
    const char* was = std::getenv(name);
    saved_.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvScope() {
    // Going backwards matters when a name was set twice: from "a" to "b" to "c" saves "a", then
    // "b", and undoing in reverse ends with "a".
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(HttpClientTest, NoProxyIgnoresTheEnvironment) {
  EnvScope env;
  const std::string deadProxy = "http://127.0.0.1:" + std::to_string(eth::testing::freePort());
  env.set("http_proxy", deadProxy.c_str());
  // Either spelling could exempt the loopback host from the proxy, and then the request expected
  // to fail would succeed.
  env.set("no_proxy", nullptr);
  env.set("NO_PROXY", nullptr);
  HttpClient viaProxy(HttpClient::Options{});
  // This failure proves that the proxy variable takes effect; without it the success of the direct
  // client would show nothing.
  EXPECT_FALSE(viaProxy.Do({.url = server.BaseUrl() + "/end"}));
  HttpClient direct(HttpClient::Options{.noProxy = true});
  auto r = direct.Do({.url = server.BaseUrl() + "/end"});
  ASSERT_TRUE(r) << errors::message(r.error());
  EXPECT_EQ(ends.load(), 1);
}

}  // namespace
}  // namespace vyn::client::api
