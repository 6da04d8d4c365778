/*
 * Pins down the printed text, field lookup, field order, in-place changes and stack capture of
 * error records. Records built with NoTrace are compared as whole strings, while the last test
 * builds through E and a template to look at the captured frames. The default field order and the
 * separator are shared by the whole process, so the test that changes them must put back an empty
 * order and ":\n\t", or later comparisons of nested causes would see a different layout.
 */
#include "src/errors/errors.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vyn::errors {
namespace {

// The text form without stack section, for the construction rules.
struct TextCase {
  const char* name;
  std::function<ErrorPtr()> make;
  std::string text;
};

// A leading text is the op and later texts pair up as key and value, while a kind or an error in
// key position fills its own slot. An empty op counts as unset, and a null in key position is
// skipped without taking a value. For ("op", "k", 1, "x", 2, "k", 3) the second "k" overwrites the
// value but keeps the first position, giving k [3] x [2].
TEST(ErrorTest, ArgumentRulesAndText) {
  auto invalidCause = [] { return NoTrace("inner", K::Invalid); };
  auto open = NoTrace("open", K::NotExist);
  const TextCase cases[] = {
      {"no arguments", [] { return E(); }, "kind [unclassified error]"},
      {"nested cause",
       [&] { return NoTrace("read", K::IO, "file", "a.txt", open); },
       "op [read] kind [I/O error] file [a.txt] cause:\n\top [open] kind [item does not exist]"},
      {"empty op then op key", [] { return NoTrace("", "op", "late"); }, "op [late] kind [unclassified error]"},
      {"trailing key", [] { return NoTrace("op", "k"); }, "op [op] kind [unclassified error] k [<missing>]"},
      {"absent skipped alone", [] { return NoTrace("op", nullptr, "k", "v"); },
       "op [op] kind [unclassified error] k [v]"},
      {"repeated key keeps position",
       [] { return NoTrace("op", "k", 1, "x", 2, "k", 3); }, "op [op] kind [unclassified error] k [3] x [2]"},
      {"number key", [] { return NoTrace("op", 42, "x"); }, "op [op] kind [unclassified error] 42 [x]"},
      {"kind as value", [] { return NoTrace("op", "file", K::IO); }, "op [op] kind [unclassified error] file [I/O error]"},
      {"NotDir sets nothing", [] { return NoTrace(K::NotDir); }, "kind [unclassified error]"},
      {"kind key number", [] { return NoTrace("op", "kind", 7); }, "op [op] kind [7]"},
      {"cause key text", [] { return NoTrace("op", "cause", "boom"); }, "op [op] kind [unclassified error] cause [boom]"},
      {"cause lends kind", [&] { return NoTrace("op", invalidCause()); },
       "op [op] kind [invalid] cause:\n\top [inner] kind [invalid]"},
      {"explicit kind after cause", [&] { return NoTrace("op", invalidCause(), K::IO); },
       "op [op] kind [I/O error] cause:\n\top [inner] kind [invalid]"},
      {"explicit kind before cause", [&] { return NoTrace("op", K::IO, invalidCause()); },
       "op [op] kind [I/O error] cause:\n\top [inner] kind [invalid]"},
      {"default kind", [] { return NoTrace("op", Default(K::Invalid)); }, "op [op] kind [invalid]"},
      {"default-kind cause lends nothing", [] { return NoTrace("op", NoTrace("c", Default(K::IO))); },
       "op [op] kind [unclassified error] cause:\n\top [c] kind [I/O error]"},
      {"bare cause hidden", [] { return NoTrace("op", NoTrace()); }, "op [op] kind [unclassified error]"},
      {"plain cause inline", [] { return NoTrace("op", Str("disk full")); },
       "op [op] kind [unclassified error] cause [disk full]"},
      {"single list", [] { return NoTrace(List{"op", "k", "v"}); }, "op [op] kind [unclassified error] k [v]"},
      {"op then list", [] { return NoTrace("op", List{"k", "v"}); }, "op [op] kind [unclassified error] k [v]"},
      {"values", [] { return NoTrace("op", "f", 1.5, "big", 1e6, "b", true, "l", List{"a", 2}, "m", Map{{"z", 1}, {"a", "x"}}); },
       "op [op] kind [unclassified error] f [1.5] big [1e+06] b [true] l [[a 2]] m [map[a:x z:1]]"},
      {"durations", [] { return NoTrace("op", "wait", std::chrono::milliseconds(1500), "tiny", std::chrono::nanoseconds(1500)); },
       "op [op] kind [unclassified error] wait [1.5s] tiny [1.5µs]"},
      {"deep causes one tab each",
       [] { return NoTrace("a", K::IO, NoTrace("b", K::Invalid, NoTrace("c", K::Timeout))); },
       "op [a] kind [I/O error] cause:\n\top [b] kind [invalid] cause:\n\top [c] kind [operation timed out]"},
  };
  for (const auto& c : cases) {
    auto e = c.make();
    // ErrorNoTrace leaves the stack section out, so the row built with E can be matched against an
    // exact text too.
    EXPECT_EQ(e->ErrorNoTrace(), c.text) << c.name;
  }
}

TEST(ErrorTest, CauseReadBack) {
  auto bare = NoTrace();
  auto e = NoTrace("op", bare);
  // A cause without fields is hidden in the printed text but still stored, and errors compare by
  // pointer, so this proves that the same object comes back.
  EXPECT_EQ(e->Cause(), Err(bare));
  EXPECT_EQ(e->Unwrap(), Err(bare));
  EXPECT_EQ(KindOf(e), K::Other);
}

TEST(ErrorTest, FieldLookup) {
  auto inner = NoTrace("inner", K::Invalid, "depth", 2, "nothing", nullptr);
  // The empty op leaves the outer record without one, which is what lets the lookup of "op" fall
  // through to the cause.
  auto outer = NoTrace("", K::IO, "file", "a.txt", inner);
  EXPECT_EQ(outer->Field("op").text(), "inner");              // reaches the cause
  EXPECT_EQ(outer->Field("kind").text(), "I/O error");        // never reaches the cause
  EXPECT_EQ(outer->Field("depth").text(), "2");
  EXPECT_TRUE(outer->Field("missing").isAbsent());
  // The flag separates a field stored with a null value, ("", true), from a field found nowhere,
  // ("", false); the text alone can't tell them apart.
  EXPECT_EQ(outer->GetField("nothing"), (std::pair<std::string, bool>{"", true}));
  EXPECT_EQ(outer->GetField("depth"), (std::pair<std::string, bool>{"2", true}));
  EXPECT_EQ(outer->GetField("file"), (std::pair<std::string, bool>{"a.txt", true}));
  EXPECT_EQ(outer->GetField("missing"), (std::pair<std::string, bool>{"", false}));
}

TEST(ErrorTest, FieldOrder) {
  auto e = NoTrace("op", K::IO, "a", 1, "b", 2, NoTrace("c", K::Invalid));
  // The empty name marks where the unlisted fields go: "b" comes first, then kind, a and cause in
  // their usual order, and "op" last.
  EXPECT_EQ(e->FormatError(false, {"b", "", "op"}),
            "b [2] kind [I/O error] a [1] cause:\n\top [c] kind [invalid] op [op]");
  // Without an empty name the unlisted fields follow the listed ones, and a name the record lacks
  // prints nothing.
  EXPECT_EQ(e->FormatError(false, {"kind", "missing"}),
            "kind [I/O error] op [op] a [1] b [2] cause:\n\top [c] kind [invalid]");
}

TEST(ErrorTest, DefaultFieldOrderAndSeparatorChangeSafelyAtAnyTime) {
  auto e = NoTrace("op", K::IO, "a", 1, NoTrace("c", K::Invalid));
  // The record already exists here, so the changed text below shows that both settings are read
  // when formatting, not when building.
  SetDefaultFieldOrder({"a"});
  SetSeparator(" <- ");
  EXPECT_EQ(e->FormatError(false, {}), "a [1] op [op] kind [I/O error] cause <- op [c] kind [invalid]");
  SetDefaultFieldOrder({});
  SetSeparator(":\n\t");
  EXPECT_EQ(e->FormatError(false, {}), "op [op] kind [I/O error] a [1] cause:\n\top [c] kind [invalid]");
  // Writers and readers at once: every text is one of the two whole forms.
  std::atomic<bool> stop{false}, odd{false};
  // The two setters are separate calls, so a reader can meet the separator of one round with the
  // field order of another. That is why the loop below checks the separator alone.
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      SetSeparator(i % 2 ? " <- " : ":\n\t");
      SetDefaultFieldOrder(i % 2 ? std::vector<std::string>{"a"} : std::vector<std::string>{});
    }
    stop = true;
  });
  while (!stop) {
    auto text = e->FormatError(false, {});
    if (text.find("cause <- ") == std::string::npos && text.find("cause:\n\t") == std::string::npos) odd = true;
  }
  // The last round has i = 1999, which is odd and leaves " <- " and {"a"} set. The defaults can be
  // restored only after the join, or the writer could overwrite them again.
  writer.join();
  SetSeparator(":\n\t");
  SetDefaultFieldOrder({});
  EXPECT_FALSE(odd);
}

TEST(ErrorTest, TemplateCallsAreIndependent) {
  const auto fail = Template("parse", K::Invalid, "string", "x");
  auto a = fail("reason", "one");
  auto b = fail("reason", "two", "extra", 1);
  EXPECT_EQ(a->ErrorNoTrace(), "op [parse] kind [invalid] string [x] reason [one]");
  EXPECT_EQ(b->ErrorNoTrace(), "op [parse] kind [invalid] string [x] reason [two] extra [1]");
  // The count is of the arguments given to Template: "parse", the kind, "string" and "x". It is
  // still four after two calls, so their extra arguments were not added to the template.
  EXPECT_EQ(fail.fields().size(), 4u);
}

TEST(ErrorTest, WithFamily) {
  auto e = NoTrace("op");
  // These calls change the record itself, so the returned pointer can be dropped. An empty op or
  // kind leaves the earlier value in place.
  e->WithKind(K::IO)->WithOp("")->With("k", "v")->WithKind(errors::Kind(""));
  EXPECT_EQ(e->ErrorNoTrace(), "op [op] kind [I/O error] k [v]");
  e->WithDefaultKind(K::Invalid);
  EXPECT_EQ(e->Kind(), K::IO);
  e->WithCause(nullptr);
  EXPECT_FALSE(e->Cause());
}

TEST(ErrorTest, OrderedMapText) {
  OrderedMap m;
  // Items are taken in pairs, and unlike in a record's arguments a null key is kept, as the empty
  // text, hence ":true" in the result.
  m.Append(List{"a", 1, "b", "x", nullptr, true});
  m.Delete("a");
  m.Set("c", 2);
  EXPECT_EQ(m.String(), "{b:x, :true, c:2}");
}

// Stack capture: the printed trace begins at the caller of E, or at the caller of a template function.
[[gnu::noinline]] ErrorPtr makeWithE() { return E("here"); }
// Defined outside the function that calls it, so the trace test can tell the place of the call
// from the place of the definition.
const TemplateFn kFail = Template("tmpl", K::Invalid);
[[gnu::noinline]] ErrorPtr makeWithTemplate() { return kFail("reason", "r"); }

// With no line break, find gives npos and substr returns the whole section, so a one-frame trace
// works too.
std::string firstFrame(const ErrorPtr& e) {
  auto section = e->StackSection();
  auto eol = section.find('\n');
  return section.substr(0, eol);
}

TEST(ErrorTest, TraceStartsAtCaller) {
  auto e = makeWithE();
  EXPECT_NE(firstFrame(e).find("makeWithE()"), std::string::npos) << e->StackSection();
  EXPECT_NE(firstFrame(e).find("src/errors/errors_test.cpp:"), std::string::npos) << e->StackSection();
  auto t = makeWithTemplate();
  EXPECT_NE(firstFrame(t).find("makeWithTemplate()"), std::string::npos) << t->StackSection();
  EXPECT_TRUE(e->Message().starts_with("op [here] kind [unclassified error]\n\t"));
  EXPECT_EQ(e->ErrorNoTrace(), "op [here] kind [unclassified error]");
}

}  // namespace
}  // namespace vyn::errors
