#include "eth/graphql/graphql.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <barrier>
#include <regex>
#include <thread>

#include "eth/common/unit.hpp"
#include "eth/common/testing.hpp"

namespace eth::graphql {
namespace {

struct Block {
  int64_t number;
};

// A small chain-like schema: Query.block(number), Block.number/hash/parent, a failing field and a non-null one.
Schema testSchema() {
  Schema s;
  auto blockOf = [](int64_t n) { return Resolved::obj("Block", std::make_shared<Block>(Block{n})); };
  s.types["Query"].fields["block"] = {[blockOf](const std::shared_ptr<const void>&, const json& args, const Request&) -> Result<Resolved> {
    int64_t n = args.contains("number") && args["number"].is_number_integer() ? args["number"].get<int64_t>() : 7;
    if (n < 0) return fail("block not found");
    return blockOf(n);
  }};
  s.types["Query"].fields["blocks"] = {[blockOf](const std::shared_ptr<const void>&, const json& args, const Request&) -> Result<Resolved> {
    std::vector<Resolved> l;
    for (int64_t i = args.value("from", 0); i <= args.value("to", 0); ++i) l.push_back(blockOf(i));
    return Resolved::listOf(std::move(l));
  }};
  auto& b = s.types["Block"].fields;
  b["number"] = {[](const std::shared_ptr<const void>& p, const json&, const Request&) -> Result<Resolved> {
    return Resolved::of(static_cast<const Block*>(p.get())->number);
  }, true};
  b["hash"] = {[](const std::shared_ptr<const void>& p, const json&, const Request&) -> Result<Resolved> {
    return Resolved::of("0x" + std::to_string(static_cast<const Block*>(p.get())->number));
  }, true};
  b["parent"] = {[blockOf](const std::shared_ptr<const void>& p, const json&, const Request&) -> Result<Resolved> {
    auto n = static_cast<const Block*>(p.get())->number;
    return n == 0 ? Resolved::null() : blockOf(n - 1);
  }};
  b["broken"] = {[](const std::shared_ptr<const void>&, const json&, const Request&) -> Result<Resolved> { return fail("boom"); }, true};
  s.types["Mutation"].fields["sendRawTransaction"] = {[](const std::shared_ptr<const void>&, const json& a, const Request&) -> Result<Resolved> {
    return Resolved::of("0xhash-of-" + a.value("data", std::string()));
  }, true};
  return s;
}

std::string run(const std::string& body, Limits l = {}) { return execute(testSchema(), body, l).dump(); }

TEST(GraphQL, ExecutesQueries) {
  struct Case { const char* body; const char* want; };
  for (auto [body, want] : std::initializer_list<Case>{
           {R"({"query":"{ block { number hash } }"})", R"({"data":{"block":{"number":7,"hash":"0x7"}}})"},
           {R"({"query":"{ b: block(number: 3) { n: number parent { number } } }"})",
            R"({"data":{"b":{"n":3,"parent":{"number":2}}}})"},
           {R"({"query":"query Q($n: Long = 1) { block(number: $n) { number } }"})", R"({"data":{"block":{"number":1}}})"},
           {R"({"query":"query Q($n: Long!) { block(number: $n) { number } }","variables":{"n":5}})",
            R"({"data":{"block":{"number":5}}})"},
           {R"({"query":"query Q($n: Long!) { block(number: $n) { number } }"})",
            R"({"errors":[{"message":"Variable \"$n\" of required type \"Long!\" was not provided."}]})"},
           {R"({"query":"{ block { ...F } } fragment F on Block { number ... on Block { hash } }"})",
            R"({"data":{"block":{"number":7,"hash":"0x7"}}})"},
           {R"({"query":"{ block { number @skip(if: true) hash @include(if: false) __typename } }"})",
            R"({"data":{"block":{"__typename":"Block"}}})"},
           {R"({"query":"{ blocks(from: 1, to: 2) { number } }"})", R"({"data":{"blocks":[{"number":1},{"number":2}]}})"},
           {R"({"query":"{ block(number: -1) { number } }"})",
            R"({"data":{"block":null},"errors":[{"message":"block not found","path":["block"]}]})"},
           {R"({"query":"{ block { number broken } }"})",
            R"({"data":{"block":null},"errors":[{"message":"boom","path":["block","broken"]}]})"},
           {R"({"query":"mutation { sendRawTransaction(data: \"0x01\") }"})",
            R"({"data":{"sendRawTransaction":"0xhash-of-0x01"}})"},
           {R"({"query":"{ block { nope } }"})", R"({"errors":[{"message":"Cannot query field \"nope\" on type \"Block\"."}]})"},
           {R"({"query":"{ block { number "})", nullptr},
           {R"({"query":"{ block { ...A } } fragment A on Block { ...A }"})",
            R"({"errors":[{"message":"Cannot spread fragment \"A\" within itself."}]})"},
           {R"({"nope":1})", R"({"errors":[{"message":"invalid request: want a JSON object with a \"query\" string"}]})"},
       }) {
    auto got = run(body);
    if (want) EXPECT_EQ(got, want) << body;
    else EXPECT_NE(got.find("syntax error"), std::string::npos) << got;
  }
}

TEST(GraphQL, RefusesHostileQueries) {
  std::string deep = "{ block { ";
  for (int i = 0; i < 100; ++i) deep += "parent { ";
  deep += "number";
  for (int i = 0; i < 100; ++i) deep += " }";
  deep += " } }";
  auto got = run(json{{"query", deep}}.dump());
  EXPECT_NE(got.find("query nesting deeper than 16"), std::string::npos) << got;
  EXPECT_EQ(got.find("\"data\""), std::string::npos);

  // A body that goes on past a NUL is not read up to it.
  got = run(std::string(R"({"query":"{ block { number } }"})") + std::string(1, '\0') + "anything");
  EXPECT_EQ(got, R"({"errors":[{"message":"invalid request: want a JSON object with a \"query\" string"}]})");

  Limits l;
  l.maxResolved = 100;
  got = run(R"({"query":"{ blocks(from: 0, to: 1000) { number hash } }"})", l);
  EXPECT_NE(got.find("query too costly"), std::string::npos) << got;
  EXPECT_NE(run(json{{"query", std::string(70000, ' ') + "{ block { number } }"}}.dump()).find("query too large"), std::string::npos);
  // Many aliases of one field each count.
  std::string wide = "{";
  for (int i = 0; i < 200; ++i) wide += " a" + std::to_string(i) + ": block { number }";
  wide += " }";
  EXPECT_NE(run(json{{"query", wide}}.dump(), l).find("query too costly"), std::string::npos);
}

// Fragments that fan out: each level spreads the next one `width` times under one response key, or under
// `width` aliases, so that the query written out has width^levels selections while its text stays small.
std::string fanOut(int levels, int width, bool aliases) {
  std::string q = "{ block { ...F0 } }";
  for (int i = 0; i < levels; ++i) {
    q += " fragment F" + std::to_string(i) + " on Block { number";
    for (int k = 0; k < width; ++k) {
      q += aliases ? " p" + std::to_string(k) + ": parent" : " parent";
      q += " { ..." + std::string(i + 1 < levels ? "F" + std::to_string(i + 1) : "L") + " }";
    }
    q += " }";
  }
  q += " fragment L on Block { hash }";
  return json{{"query", q}}.dump();
}

TEST(GraphQL, CountsFanOutBeforeRunning) {
  struct Case {
    const char* what;
    int levels, width;
    bool aliases;
    bool refused;
  };
  const Case cases[] = {
      {"one key repeated, 8^6 written out", 6, 8, false, true},
      {"aliases, 8^6 written out", 6, 8, true, true},
      {"aliases, 16^4 written out", 4, 16, true, true},
      {"aliases, 3^4: small enough to run", 4, 3, true, false},
      {"one key repeated, 3^4: merged and run", 4, 3, false, false},
  };
  for (const auto& c : cases) {
    auto body = fanOut(c.levels, c.width, c.aliases);
    ASSERT_LT(body.size(), 2048u) << c.what;
    auto start = eth::testing::ThreadCpuClock::now();  // CPU time: a loaded machine does not skew it
    auto got = run(body);
    auto took = eth::testing::ThreadCpuClock::now() - start;
    if (c.refused) {
      EXPECT_EQ(got, R"({"errors":[{"message":"query too costly: more than 50000 fields"}]})") << c.what;
      // Refused after counting at most the limit, not after doing the work.
      EXPECT_LT(took, std::chrono::seconds(2)) << c.what;
    } else {
      EXPECT_NE(got.find(R"("data":{"block":{"number":7)"), std::string::npos) << c.what << ": " << got.substr(0, 200);
      EXPECT_EQ(got.find("errors"), std::string::npos) << c.what << ": " << got.substr(0, 200);
    }
  }
  // Selections merged under one key resolve once: 3^4 repeats of "parent" give one nested object per level.
  auto merged = json::parse(run(fanOut(2, 3, false)));
  EXPECT_EQ(merged["data"]["block"]["parent"]["parent"]["hash"], "0x5") << merged.dump();

  // Each collected selection counts while running too: a list multiplies what a field selects.
  Limits l;
  l.maxResolved = 1000;
  EXPECT_NE(run(R"({"query":"{ blocks(from: 0, to: 400) { number number hash } }"})", l).find("query too costly"),
            std::string::npos);
  EXPECT_NE(run(R"({"query":"{ blocks(from: 0, to: 400) { number } }"})", l).find(R"({"number":400})"), std::string::npos);
}

TEST(GraphQL, StopsWhenAborted) {
  Schema s = testSchema();
  std::atomic<int> started{0};
  // A field that works until it is told to stop (as the EVM does with the abort flag).
  s.types["Block"].fields["slow"] = {[&](const std::shared_ptr<const void>&, const json&, const Request& r) -> Result<Resolved> {
    ++started;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!r.aborted() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Resolved::of(1);
  }};
  std::string many = "{";
  for (int i = 0; i < 700; ++i) many += " a" + std::to_string(i) + ": block { slow }";
  many += " }";
  // The request runs as a unit, raised from another thread as the time limit raises it.
  auto unit = std::make_shared<eth::CallGuard>();
  eth::UnitScope scope(unit);
  Request req;
  req.abortMessage = "execution aborted (timeout = 1s)";
  std::jthread timer([&] {
    while (started == 0) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    unit->abort();
  });
  auto start = std::chrono::steady_clock::now();
  auto got = execute(s, json{{"query", many}}.dump(), {}, nullptr, req).dump();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(got, R"x({"errors":[{"message":"execution aborted (timeout = 1s)"}]})x");
  EXPECT_EQ(started, 1);
}

// A mutation that has run keeps its answer whatever ends the request after it: the flag raised while it ran
// or just after, a later mutation failing, the answer's size. Those not run are named in "errors".
TEST(GraphQL, MutationsThatRanKeepTheirAnswers) {
  std::shared_ptr<eth::CallGuard> unit;  // the unit each request runs as
  std::vector<std::string> sent;
  Schema s = testSchema();
  s.types["Mutation"].fields["send"] = {[&](const std::shared_ptr<const void>&, const json& a, const Request&) -> Result<Resolved> {
    const std::string data = a.value("data", std::string());
    if (data == "bad") return fail("invalid transaction");
    sent.push_back(data);
    if (data == "last-in-time") unit->abort();  // the deadline passes as the transaction enters the pool
    return Resolved::of("0xhash-of-" + data);
  }, true};
  Request req;
  req.abortMessage = "execution aborted (timeout = 5s)";
  struct Case {
    std::string query, want;
    std::vector<std::string> sent;
  } cases[] = {
      {R"(mutation { a: send(data: "1") b: send(data: "last-in-time") c: send(data: "3") })",
       R"x({"data":{"a":"0xhash-of-1","b":"0xhash-of-last-in-time"},"errors":[{"message":"execution aborted (timeout = 5s)","path":["c"]}]})x",
       {"1", "last-in-time"}},
      {R"(mutation { a: send(data: "1") b: send(data: "bad") c: send(data: "3") })",
       R"x({"data":{"a":"0xhash-of-1","b":null,"c":"0xhash-of-3"},"errors":[{"message":"invalid transaction","path":["b"]}]})x",
       {"1", "3"}},
      {R"(mutation { a: send(data: "1") b: send(data: "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx") c: send(data: "3") })",
       R"x({"data":{"a":"0xhash-of-1","b":"0xhash-of-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},"errors":[{"message":"response too large","path":["c"]}]})x",
       {"1", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}},
  };
  for (const auto& c : cases) {
    unit = std::make_shared<eth::CallGuard>();
    eth::UnitScope scope(unit);
    sent.clear();
    Limits l;
    if (c.want.find("too large") != std::string::npos) l.maxAnswerBytes = 60;
    EXPECT_EQ(execute(s, json{{"query", c.query}}.dump(), l, nullptr, req).dump(), c.want) << c.query;
    EXPECT_EQ(sent, c.sent) << c.query;
  }
  // A query (no effects) that the flag ends has no data at all.
  unit = std::make_shared<eth::CallGuard>();
  eth::UnitScope scope(unit);
  unit->abort();
  EXPECT_EQ(execute(s, json{{"query", "{ block { number } }"}}.dump(), {}, nullptr, req).dump(),
            R"x({"errors":[{"message":"execution aborted (timeout = 5s)"}]})x");
}

// Answers are counted as they are built: many aliases of a large field stop at the bound, without resolving
// the rest.
TEST(GraphQL, AnswersStopAtTheirSizeBound) {
  std::atomic<int> built{0};
  Schema s = testSchema();
  s.types["Block"].fields["inputData"] = {[&](const std::shared_ptr<const void>&, const json&, const Request&) -> Result<Resolved> {
    ++built;
    return Resolved::of(std::string(100000, 'f'));
  }, true};
  std::string many = "{";
  for (int i = 0; i < 100; ++i) many += " a" + std::to_string(i) + ": blocks(from: 0, to: 9) { inputData }";
  many += " }";
  Limits l;
  l.maxAnswerBytes = 1 << 20;
  auto got = execute(s, json{{"query", many}}.dump(), l);
  EXPECT_EQ(got.dump(), R"x({"errors":[{"message":"response too large"}]})x");
  EXPECT_LE(built.load(), 12);  // about a megabyte of them, not a thousand
  // Within the bound the answer is whole.
  l.maxAnswerBytes = 1'100'000;
  built = 0;
  got = execute(s, json{{"query", "{ a: blocks(from: 0, to: 9) { inputData } }"}}.dump(), l);
  ASSERT_TRUE(got.contains("data")) << got.dump().substr(0, 200);
  EXPECT_EQ(got["data"]["a"].size(), 10u);
  EXPECT_EQ(built.load(), 10);
}

// The answers being built share one budget: sixteen large answers at once, each within its own bound, never
// hold more than the budget together. Those that find no room end with the answer-too-large error, as one past
// its own bound does; the others are whole; and all the room is given back.
TEST(GraphQL, ConcurrentAnswersShareOneBudget) {
  constexpr int kRequests = 16;
  constexpr size_t kLarge = 1'000'000;  // the second item's data: a megabyte, well within the bound of 16 MiB
  auto budget = std::make_shared<AnswerBudget>(4 << 20);  // room for four such answers
  // Those whose large item fitted hold it until every other has fitted or been refused (and left the barrier).
  std::barrier holding(kRequests);
  std::barrier<>* held = &holding;
  Schema s = testSchema();
  s.types["Query"].fields["range"] = {[&](const std::shared_ptr<const void>&, const json&, const Request&) -> Result<Resolved> {
    return Resolved::stream([&, i = 0]() mutable -> Result<std::optional<Resolved>> {
      if (i == 2 && held) held->arrive_and_wait();
      if (i == 3) return std::nullopt;
      return Resolved::obj("Block", std::make_shared<Block>(Block{i++}));
    });
  }};
  s.types["Block"].fields["inputData"] = {[&](const std::shared_ptr<const void>& p, const json&, const Request&) -> Result<Resolved> {
    return Resolved::of(std::string(static_cast<const Block*>(p.get())->number == 1 ? kLarge : 100, 'f'));
  }, true};
  const std::string query = R"({"query":"{ range { inputData } }"})";
  std::vector<json> answers(kRequests);
  {
    std::vector<std::jthread> requests;
    for (int r = 0; r < kRequests; ++r)
      requests.emplace_back([&, r] {
        AnswerBudget::Account room(budget);
        Request req;
        req.answerRoom = &room;
        answers[r] = execute(s, query, Limits{}, nullptr, req);
        if (!answers[r].contains("data")) held->arrive_and_drop();
      });
  }
  const std::regex refused(R"(\{"errors":\[\{"message":"response too large"\}\]\})");
  int whole = 0;
  for (const auto& a : answers) {
    if (a.contains("data")) {
      EXPECT_EQ(a["data"]["range"].size(), 3u);
      EXPECT_EQ(a["data"]["range"][1]["inputData"].get_ref<const std::string&>().size(), kLarge);
      ++whole;
    } else {
      EXPECT_TRUE(std::regex_match(a.dump(), refused)) << a.dump().substr(0, 200);
    }
  }
  EXPECT_EQ(whole, 4);
  EXPECT_LE(budget->peak(), budget->limit());
  EXPECT_GE(budget->peak(), 4 * (kLarge - AnswerBudget::kFree));
  EXPECT_EQ(budget->used(), 0u);
  // Alone, the same answer fits.
  held = nullptr;
  AnswerBudget::Account room(budget);
  Request req;
  req.answerRoom = &room;
  EXPECT_TRUE(execute(s, query, Limits{}, nullptr, req).contains("data"));
}

// A list made one item at a time is completed item by item: the answer bound, the abort flag and a failing
// item end it where they happen, with only the items up to there ever made, and a whole one keeps its shape.
TEST(GraphQL, StreamedListsEndBetweenItems) {
  std::shared_ptr<eth::CallGuard> unit;  // the unit each request runs as
  int made = 0, abortAt = -1, failAt = -1;
  Schema s = testSchema();
  s.types["Query"].fields["range"] = {[&](const std::shared_ptr<const void>&, const json& args, const Request&) -> Result<Resolved> {
    return Resolved::stream([&, i = int64_t(0), n = args.value("n", int64_t(0))]() mutable -> Result<std::optional<Resolved>> {
      if (i == n) return std::nullopt;
      if (i == failAt) return fail("block not found");
      if (i == abortAt) unit->abort();  // the time limit passes while this item is read
      ++made;
      return Resolved::obj("Block", std::make_shared<Block>(Block{i++}));
    });
  }};
  s.types["Block"].fields["inputData"] = {[](const std::shared_ptr<const void>&, const json&, const Request&) -> Result<Resolved> {
    return Resolved::of(std::string(1000, 'f'));
  }, true};
  Request req;
  req.abortMessage = "execution aborted (timeout = 5s)";
  struct Case {
    const char* what;
    std::string query;
    int abortAt, failAt;
    std::string want;  // the whole answer, or a prefix of it ending in "..."
    int made;
  } cases[] = {
      {"whole", "{ range(n: 3) { number } }", -1, -1, R"({"data":{"range":[{"number":0},{"number":1},{"number":2}]}})", 3},
      {"empty", "{ range(n: 0) { number } }", -1, -1, R"({"data":{"range":[]}})", 0},
      {"past the bound", "{ range(n: 100000) { inputData } }", -1, -1,
       R"x({"errors":[{"message":"response too large"}]})x", 20},
      {"aborted", "{ range(n: 100000) { number } }", 7, -1, R"x({"errors":[{"message":"execution aborted (timeout = 5s)"}]})x", 8},
      {"an item fails", "{ range(n: 5) { number } block { number } }", -1, 2,
       R"x({"data":{"range":null,"block":{"number":7}},"errors":[{"message":"block not found","path":["range"]}]})x", 2},
  };
  for (const auto& c : cases) {
    unit = std::make_shared<eth::CallGuard>();
    eth::UnitScope scope(unit);
    made = 0;
    abortAt = c.abortAt;
    failAt = c.failAt;
    Limits l;
    l.maxAnswerBytes = 20000;
    EXPECT_EQ(execute(s, json{{"query", c.query}}.dump(), l, nullptr, req).dump(), c.want) << c.what;
    EXPECT_EQ(made, c.made) << c.what;
  }
}

TEST(GraphQL, RefusesDeepNesting) {
  using eth::testing::nested;
  Limits roomy;  // large enough that the nesting, not the size, is what a query meets first
  roomy.maxQueryBytes = 4 << 20;
  struct Case {
    const char* what;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"request nested 100000 deep", R"({"query":"{ block { number } }","x":)" + nested("[", "", "]", 100'000) + "}",
       "invalid request: nesting deeper than 66 levels"},
      {"variables nested 10000 deep",
       R"({"query":"query($v: Int) { block(number: $v) { number } }","variables":{"v":)" + nested("[", "1", "]", 10'000) + "}}",
       "invalid request: nesting deeper than 66 levels"},
      {"variables nested 100000 deep",
       R"({"query":"query($v: Int) { block(number: $v) { number } }","variables":{"v":)" + nested("[", "1", "]", 100'000) + "}}",
       "invalid request: nesting deeper than 66 levels"},
      {"unclosed request", R"({"query":"{ block { number } }","x":)" + std::string(100'000, '{'),
       "invalid request: nesting deeper than 66 levels"},
      {"selections nested 100000 deep", json{{"query", nested("{ block ", "", "}", 100'000)}}.dump(),
       "query nesting deeper than 16"},
      {"argument value nested 100000 deep",
       json{{"query", "{ block(number: " + nested("[", "1", "]", 100'000) + ") { number } }"}}.dump(),
       "value nesting too deep"},
  };
  for (const auto& c : cases) {
    auto got = run(c.body, roomy);
    EXPECT_NE(got.find(c.error), std::string::npos) << c.what << ": " << got.substr(0, 200);
    EXPECT_EQ(got.find("\"data\""), std::string::npos) << c.what;
  }

  // Variables as deep as a value may be are read and passed on; one level more is refused.
  auto variables = [&](size_t levels) {
    return run(R"({"query":"query($v: Int) { block(number: $v) { number } }","variables":{"v":)" +
                   nested("[", "1", "]", levels) + "}}",
               roomy);
  };
  auto atBound = variables(kMaxValueDepth);
  EXPECT_NE(atBound.find(R"("number":7)"), std::string::npos) << atBound.substr(0, 200);
  EXPECT_NE(variables(kMaxValueDepth + 1).find("nesting deeper than 66 levels"), std::string::npos);
}

// Number literals the double cannot hold are a syntax error of the query; those it can hold are read.
TEST(GraphQL, NumberLiteralsOutOfRangeAreErrors) {
  struct Case {
    const char* literal;
    const char* error;  // nullptr: the query runs
  };
  for (auto [literal, error] : std::initializer_list<Case>{
           {"1e999", "syntax error: number out of range \\\"1e999\\\" at offset 16"},
           {"-1e999", "syntax error: number out of range"},
           {"1e-400", "syntax error: number out of range \\\"1e-400\\\""},
           {"1.5e-320", nullptr},  // subnormal, still a double
           {"1e", "syntax error: invalid number \\\"1e\\\""},
           {"1e+", "syntax error: invalid number"},
           {"2.5", nullptr},
           {"99999999999999999999999", nullptr},  // beyond 64 bits: kept as digits
       }) {
    auto got = run(json{{"query", std::string("{ block(number: ") + literal + ") { number } }"}}.dump());
    if (error) {
      EXPECT_NE(got.find(error), std::string::npos) << literal << ": " << got;
      EXPECT_EQ(got.find("\"data\""), std::string::npos) << literal << ": " << got;
    } else {
      EXPECT_NE(got.find(R"("data":{"block")"), std::string::npos) << literal << ": " << got;
    }
  }
}

// String values become answers and error texts written as JSON: the lexer lets only valid UTF-8 through,
// joins escaped surrogate pairs and refuses halves of a pair.
TEST(GraphQL, StringLiteralsAreValidText) {
  struct Case {
    std::string literal;  // as it stands in the query
    std::string want;     // the echoed value, or the error
  };
  for (const auto& c : std::vector<Case>{
           {R"("a\u00e9\u20ac")", "a\u00e9\u20ac"},
           {R"("\uD83D\uDE00")", "\U0001F600"},
           {"\"\xf0\x9f\x98\x80\"", "\U0001F600"},
           {R"("\uD800")", "syntax error: bad escape"},
           {R"("\uDC00")", "syntax error: bad escape"},
           {R"("\uD83D\u0041")", "syntax error: bad escape"},
           {R"("\uD83Dx")", "syntax error: bad escape"},
           {R"("\u12")", "syntax error: bad escape"},
           {"\"\xff\"", "syntax error: invalid UTF-8 in string"},
           {"\"\xc0\x80\"", "syntax error: invalid UTF-8 in string"},
           {"\"\xed\xa0\x80\"", "syntax error: invalid UTF-8 in string"},
           {"\"\xe2\x82\"", "syntax error: invalid UTF-8 in string"},
           {"\"\xf4\x90\x80\x80\"", "syntax error: invalid UTF-8 in string"},
           {"\"\"\"ok \xff\"\"\"", "syntax error: invalid UTF-8 in string"},
           {"\"\"\"caf\xc3\xa9\"\"\"", "caf\u00e9"},
           {"\xff", "syntax error: unexpected byte 0xff"},
       }) {
    const std::string query = "mutation { sendRawTransaction(data: " + c.literal + ") }";
    // Parsed straight from the text, as a GET query arrives (no JSON layer to check the bytes first).
    auto doc = parse(query);
    if (c.want.starts_with("syntax error")) {
      ASSERT_FALSE(doc) << c.literal;
      EXPECT_TRUE(doc.error().message.starts_with(c.want)) << c.literal << ": " << doc.error().message;
      EXPECT_NO_THROW((void)json(doc.error().message).dump()) << c.literal;
    } else {
      ASSERT_TRUE(doc) << c.literal << ": " << doc.error().message;
      auto got = executeDocument(testSchema(), *doc, json::object(), "");
      EXPECT_EQ(got["data"]["sendRawTransaction"], "0xhash-of-" + c.want) << c.literal;
      EXPECT_NO_THROW((void)got.dump()) << c.literal;
    }
  }
}

}  // namespace
}  // namespace eth::graphql
