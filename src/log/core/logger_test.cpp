/*
 * Drives the log core through its public calls and compares the results with wanted text. Level
 * names, argument parsing, field lists, placeholders and function names are checked directly.
 * Whole log calls run through real handlers: the memory one for looking at finalised entries, the
 * JSON one for exact output lines. Tests that compare time stamps or durations use a fixture that
 * pins the clock and the time zone.
 */
#include "src/log/core/logger.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "eth/common/testing.hpp"
#include "src/errors/errors.hpp"
#include "src/stack/stack.hpp"
#include "src/log/core/handlers/discard.hpp"
#include "src/log/core/handlers/json.hpp"
#include "src/log/core/handlers/memory.hpp"
#include "src/log/core/writer.hpp"

using namespace vyn;
using namespace vyn::log::core;

namespace {

TimePoint fixedNow() {
  return TimePoint(std::chrono::seconds(1767323045) + std::chrono::milliseconds(500));  // 2026-01-02T03:04:05.5Z
}

// A blank precedes each field, which is why wanted texts start with one. Order and repeated names
// are kept.
std::string render(const Fields& fs) {
  std::string out;
  for (const auto& f : fs) out += " " + f->Name + "=" + f->Value.text();
  return out;
}

// Pins clock and zone, so time stamps are exact and a watched entry that is stopped lasts 0 ms.
// TearDown restores the clock; TZ stays UTC for the rest of the process.
class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the new TZ value, as localtime_r need not read it by itself.
    tzset();
    SetNow(fixedNow);
  }
  void TearDown() override { SetNow(nullptr); }
};

}  // namespace

TEST(Level, ParseAndJSON) {
  struct Case {
    std::string text;
    Level want;
  } cases[] = {{"trace", TraceLevel}, {"DEBUG", DebugLevel}, {"Info", InfoLevel},  {"WARNING", WarnLevel},
               {"Warn", WarnLevel},   {"error", ErrorLevel}, {"fatal", FatalLevel}, {"nope", InvalidLevel},
               {"", InvalidLevel}};
  for (const auto& c : cases) {
    auto [l, err] = ParseLevel(c.text);
    EXPECT_EQ(l, c.want) << c.text;
    EXPECT_EQ(err != nullptr, c.want == InvalidLevel) << c.text;
  }
  EXPECT_EQ(ErrInvalidLevel()->Message(), "invalid level");
  EXPECT_EQ(MarshalLevelJSON(WarnLevel), R"("warn")");
  EXPECT_EQ(String(InvalidLevel), "");

  Level l = InfoLevel;
  EXPECT_EQ(UnmarshalLevelJSON(l, R"("warn")"), nullptr);
  EXPECT_EQ(l, WarnLevel);
  EXPECT_EQ(UnmarshalLevelJSON(l, R"(""Error"")"), nullptr);
  EXPECT_EQ(l, ErrorLevel);
  EXPECT_EQ(UnmarshalLevelJSON(l, R"("loud")"), ErrInvalidLevel());
  EXPECT_EQ(l, ErrorLevel);
}

// Arguments are read as name and value pairs. A last name without a value turns into the value of
// "unknown"; an error where a name is due fills a field called "error" and uses up no further
// argument; Field, Fields and nested Args are taken in place.
TEST(ParseArgs, Table) {
  auto errX = errors::Str("x failed");
  struct Case {
    Args args;
    std::string want;
  } cases[] = {
      {{"a", 1, "b"}, " a=1 unknown=b"},
      {{"a", 1, "b", 2}, " a=1 b=2"},
      {{7, "x"}, " 7=x"},
      {{errX, "k", "v"}, " error=x failed k=v"},
      {{"k", errX}, " k=x failed"},
      {{Args{"a", 1, "b", true}}, " a=1 b=true"},
      {{Fields{{"f1", 1}, {"f2", "two"}}, "k", "v"}, " f1=1 f2=two k=v"},
      {{Field{false, "fld", 3.5}}, " fld=3.5"},
      {{"n", nullptr}, " n=<nil>"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(render(ParseArgs(c.args)), c.want) << c.want;
  // A structured error record stays whole (it has a JSON form of its own).
  auto rec = errors::E("op1", errors::K::Invalid);
  auto fs = ParseArgs({"e", errors::Err(rec)});
  EXPECT_EQ(fs[0]->Value.asError(), errors::Err(rec));
}

TEST(Fields, Operations) {
  // The doubled name tells the lookups apart: Get gives the first b (1), Map keeps the last (3),
  // Names lists both in sorted order.
  Fields fs{{"b", 1}, {"a", 2}, {"b", 3}};
  EXPECT_EQ(fs.Get("b"), errors::Value(1));
  EXPECT_TRUE(fs.Get("zz").isAbsent());
  EXPECT_EQ(fs.Names(), (std::vector<std::string>{"a", "b", "b"}));
  EXPECT_EQ(fs.Map()->at("b"), errors::Value(3));
  EXPECT_FALSE(Fields().Map().has_value());
  Fields more = fs.Append("c", "x");
  EXPECT_EQ(fs.size(), 3u);
  EXPECT_EQ(more.size(), 4u);
  EXPECT_EQ(more[0], fs[0]);  // shared, not copied

  // The plain form breaks the line after each value; the compact one has no blanks or breaks and
  // leaves <, > and & unescaped.
  EXPECT_EQ(*fs.MarshalJSON(), "{\"b\": 1\n,\"a\": 2\n,\"b\": 3\n}");
  EXPECT_EQ(*Fields().MarshalJSON(), "{}");
  Fields html{{"h", "<&>"}};
  EXPECT_EQ(*html.MarshalCompactJSON(), R"({"h":"<&>"})");
  Fields bad{{"bad", std::nan("")}};
  EXPECT_FALSE(bad.MarshalJSON().has_value());

  Fields in;
  ASSERT_TRUE(in.UnmarshalJSON(R"({"k":"v"})").has_value());
  EXPECT_EQ(in.Get("k"), errors::Value("v"));

  // Field values nested past the bound are refused; at the bound they read.
  using eth::testing::nested;
  // Closed arrays, closed objects and brackets that never close. All must give the depth error, so
  // the bound is hit before the missing end is noticed.
  for (const std::string& deep : {R"({"k":)" + nested("[", "", "]", 100'000) + "}",
                                  R"({"k":)" + nested(R"({"a":)", "1", "}", 100'000) + "}",
                                  R"({"k":)" + std::string(100'000, '[')}) {
    Fields f;
    auto r = f.UnmarshalJSON(deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "fields: nesting deeper than 10000 levels");
  }
  Fields atBound;
  // The outer object is a level too: 1 + 9,999 makes 10,000, the deepest accepted.
  ASSERT_TRUE(atBound.UnmarshalJSON(R"({"k":)" + nested("[", "1", "]", 9'999) + "}"));
  EXPECT_EQ(atBound.Get("k").text(), nested("[", "1", "]", 9'999));
}

TEST_F(CoreTest, JSONHandlerGoldenLine) {
  auto w = std::make_shared<BufferWriter>();
  Logger lg(handlers::json::New(w), InfoLevel);
  // Each With call adds a layer and the argument b comes last, so both a fields reach the output
  // in order.
  lg.WithField("a", 1).WithFields(Fields{{"a", 2}}).Info("hello <x>", "b", "c&d");
  lg.Debug("dropped", "k", 1);
  EXPECT_EQ(w->String(),
            R"({"fields":{"a":1,"a":2,"b":"c&d"},"level":"info","timestamp":"2026-01-02T03:04:05.5Z","message":"hello <x>"})"
            "\n");
  w->Reset();
  lg.Warnf("%v of %d {}", "one", 2, 3.5);
  EXPECT_EQ(w->String(),
            R"({"fields":{},"level":"warn","timestamp":"2026-01-02T03:04:05.5Z","message":"one of 2 3.5"})"
            "\n");
}

TEST_F(CoreTest, HandlerErrorGoesToStandardLogger) {
  auto w = std::make_shared<BufferWriter>();
  Logger lg(handlers::json::New(w), InfoLevel);
  testing::internal::CaptureStderr();
  // NaN makes the JSON handler fail: the error lands on standard error and no partial line reaches
  // the writer.
  lg.Info("bad", "v", std::nan(""));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("error logging: "), std::string::npos) << err;
  EXPECT_EQ(w->String(), "");
}

TEST_F(CoreTest, MemoryHandlerKeepsDistinctEntriesAndLevelFilter) {
  auto mem = handlers::memory::New();
  Logger lg(mem, WarnLevel);
  lg.Info("below");
  lg.Warn("one", "k", 1);
  lg.Error("two");
  auto es = mem->Snapshot();
  ASSERT_EQ(es.size(), 2u);
  EXPECT_EQ(es[0].message, "one");
  EXPECT_EQ(es[0].level, WarnLevel);
  EXPECT_EQ(render(es[0].fields), " k=1");
  EXPECT_EQ(es[1].message, "two");
  EXPECT_EQ(es[1].timestamp, fixedNow());
  // acquire leaves this flag false for asynchronous handlers; a kept entry with the flag set could
  // be refilled by a later log call.
  EXPECT_FALSE(es[0].pool);
}

TEST_F(CoreTest, WithErrorAndWatch) {
  auto mem = handlers::memory::New();
  Logger lg(mem, TraceLevel);
  Entry base = lg.WithField("x", 1);
  EXPECT_EQ(base.WithError(nullptr).layers.size(), base.layers.size());
  base.WithError(errors::Str("plain")).Info("m1");

  auto rec = errors::E("op", errors::K::IO);
  lg.WithError(rec).Info("m2");

  Entry w = lg.WithField("job", "j").Watch("work");
  w.Stop();
  errors::Err none;
  // A pointer to an empty error counts as success, like no pointer at all.
  w.Stop(&none);
  errors::Err failed = errors::Str("boom");
  w.Stop(&failed);

  auto es = mem->Snapshot();
  // m1, m2, the line Watch logs itself, and one for each of the three Stop calls.
  ASSERT_EQ(es.size(), 6u);
  EXPECT_EQ(render(es[0].fields), " x=1 error=plain");
  auto frames = rec->Trace();
  // Whether frames exist depends on the build, so both field lists are allowed.
  if (!frames.empty()) {
    EXPECT_EQ(es[1].fields.Names(), (std::vector<std::string>{"error", "source"}));
    EXPECT_NE(es[1].fields.Get("source").text().find(":" + std::to_string(frames.front().line)), std::string::npos);
  } else {
    EXPECT_EQ(es[1].fields.Names(), (std::vector<std::string>{"error"}));
  }
  EXPECT_EQ(es[2].message, "work");
  EXPECT_EQ(render(es[2].fields), " job=j");
  EXPECT_EQ(es[3].level, InfoLevel);
  EXPECT_EQ(render(es[3].fields), " job=j duration=0");
  EXPECT_EQ(es[4].level, InfoLevel);
  EXPECT_EQ(es[5].level, ErrorLevel);
  EXPECT_EQ(render(es[5].fields), " job=j duration=0 error=boom");
}

// Work cut off from outside (the stop, a receiver that did not answer) is logged in one line: no stack, no
// source, and nothing looks the stack up, whether the error comes with WithError or as an argument.
TEST_F(CoreTest, WorkCutOffFromOutsideIsLoggedWithoutItsStack) {
  auto mem = handlers::memory::New();
  Logger lg(mem, TraceLevel);
  const errors::Err cut = errors::E("PUT", errors::K::Cancelled, "url", "http://127.0.0.1:9/alert");
  // Counted before and compared at the end: neither route may resolve a frame.
  const auto resolved = stack::Resolutions();
  lg.WithError(cut).Warn("m1");
  lg.Warn("m2", "error", cut);
  auto es = mem->Snapshot();
  ASSERT_EQ(es.size(), 2u);
  const std::string line = " error=op [PUT] kind [operation cancelled] url [http://127.0.0.1:9/alert]";
  EXPECT_EQ(render(es[0].fields), line);
  EXPECT_EQ(render(es[1].fields), line);
  EXPECT_EQ(stack::Resolutions(), resolved);
}

// An error made inside a function template: its name holds "::", blanks and parentheses inside the template
// arguments.
template <class T>
errors::Err errorInTemplate(const T&) {
  return errors::E("op", errors::K::IO);
}

// Covers names where a bracket, blank or "::" could mislead the scan. A lambda is reported by its
// enclosing function: in the last case the scan ends at the '(' after "run" and never reaches
// operator().
TEST(SourceField, NamesTheFunctionWithoutQualifiers) {
  struct Case {
    std::string_view demangled, want;
  } cases[] = {
      {"main", "main"},
      {"", ""},
      {"vyn::log::core::(anonymous namespace)::mk()", "mk"},
      {"vyn::util::lru::Cache<std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >, int>"
       "::GetOrCreate(std::function<int ()>) const",
       "GetOrCreate"},
      {"void vyn::load<std::vector<int, std::allocator<int> > >(int)", "load<std::vector<int, std::allocator<int> > >"},
      {"std::vector<int, std::allocator<int> > vyn::x::list(std::string_view)", "list"},
      {"std::function<void ()>::operator()() const", "operator()"},
      {"vyn::Writer::operator<<(int)", "operator<<"},
      {"vyn::Span::~Span()", "~Span"},
      {"vyn::run()::{lambda(int)#1}::operator()(int) const", "run"},
  };
  for (const auto& c : cases) EXPECT_EQ(SourceFunction(c.demangled), c.want) << c.demangled;

  auto mem = handlers::memory::New();
  Logger lg(mem, TraceLevel);
  auto err = errorInTemplate(std::string("x"));
  lg.WithError(err).Info("m");
  auto frames = errors::asError(err)->Trace();
  if (frames.empty()) GTEST_SKIP() << "no stack frames in this build";
  auto source = mem->Snapshot().at(0).fields.Get("source").text();
  EXPECT_EQ(source.rfind("errorInTemplate<std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > >: ", 0), 0u)
      << source;
}

TEST_F(CoreTest, DefaultLoggerAdapterLineAndSetHandler) {
  Entry e;
  e.level = WarnLevel;
  e.message = "msg";
  e.fields = Fields{{"k", "v"}, {"n", 2}};
  // Level right-aligned in 5 columns, message filled to 25: 22 blanks after msg, then the one
  // before k=v.
  EXPECT_EQ(StdLogLine(e), " warn msg                       k=v n=2");
  auto mem = handlers::memory::New();
  // A copy, not a reference, which would follow the change below. Log() is shared by the whole
  // process, so the old handler must be put back.
  auto old = Log().handler();
  SetHandler(mem);
  Log().Info("via default");
  SetHandler(old);
  ASSERT_EQ(mem->Snapshot().size(), 1u);
}

TEST(Core, FatalExitsWithStatusOne) {
  Logger lg(handlers::discard::Default(), InfoLevel);
  // The call runs in a child process, so its exit does not end the tests. The exit comes even
  // though the handler discards the entry.
  EXPECT_EXIT(lg.Fatal("bye"), ::testing::ExitedWithCode(1), "");
}

TEST(Core, SprintfPlaceholders) {
  EXPECT_EQ(Sprintf("a %s b %d c %v %% {}", {"x", 1, true, 2.5}), "a x b 1 c true % 2.5");
  EXPECT_EQ(Sprintf("%v %v", {1}), "1 %!v(MISSING)");
  EXPECT_EQ(Sprintf("none", {1}), "none %!(EXTRA 1)");
}

namespace {

// A secret that logs as a mask.
class Secret : public errors::Custom, public Sanitizer {
 public:
  std::string text() const override { return "s3cr3t"; }
  const std::type_info& type() const override { return typeid(Secret); }
  errors::Value Sanitize() const override { return "***"; }
};

}  // namespace

TEST_F(CoreTest, SanitizedValuesAndPlainErrorsInJSON) {
  auto w = std::make_shared<BufferWriter>();
  Logger lg(handlers::json::New(w), InfoLevel);
  // The error has no name before it and so becomes the field "error", written as its message.
  lg.Info("m", "password", errors::CustomPtr(std::make_shared<Secret>()), errors::Str("plain"));
  EXPECT_EQ(w->String(),
            R"({"fields":{"password":"***","error":"plain"},"level":"info","timestamp":"2026-01-02T03:04:05.5Z","message":"m"})"
            "\n");
}
