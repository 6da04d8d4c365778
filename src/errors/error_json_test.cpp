/*
 * Checks how error records and error lists turn into text and JSON and back, and when a stack
 * trace appears in them. The stack tests make errors in small functions that note their own line
 * numbers, then compare the printed frames with those notes. E makes records with a stack and
 * NoTrace makes them without one, so the JSON and list tests use NoTrace where they compare exact
 * output. The print switches are globals, and a test that changes one sets it back before it goes
 * on to its checks.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <limits>
#include <sstream>
#include <thread>

#include "eth/common/testing.hpp"
#include "src/errors/error_list.hpp"
#include "src/errors/errors.hpp"
#include "src/stack/stack.hpp"

namespace vyn::errors {
namespace {

// ---- stacks ----

int lineA, lineBCall, lineBE, lineTest;

// Kept out of line so that it has a frame of its own in the trace; inlined into its caller it
// could lose it.
[[gnu::noinline]] ErrorPtr funcA() {
  // The note is the number of the very next line, so the statement that makes the error must stay
  // directly below, with nothing put in between.
  lineA = __LINE__ + 1;
  return E("a", K::IO);
}

// Appears twice in the expected trace: once at the call that led to the cause and once at the line
// that makes the wrapper.
[[gnu::noinline]] ErrorPtr funcB() {
  // As in funcA, each note must stand directly above the statement it stands for.
  lineBCall = __LINE__ + 1;
  auto inner = funcA();
  lineBE = __LINE__ + 1;
  return E("b", inner);
}

// (location, function) per line of a stack section, whatever the padding.
std::vector<std::pair<std::string, std::string>> parseSection(const std::string& section) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(section);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string loc, fn;
    // Reading by whitespace treats the padded form and the tab form alike. A function name with a
    // space in it would be cut at that space, which the names compared here do not have.
    l >> loc >> fn;
    out.emplace_back(loc, fn);
  }
  return out;
}

// The trace prints paths from the source root, so this text has to change if the test file moves.
std::string at(int line) { return "src/errors/error_json_test.cpp:" + std::to_string(line); }

TEST(ErrorStackTest, CauseTraceMergesWithWrapper) {
  // The call to funcB must stay on the next line, as the frame of the test body is compared with
  // this number.
  lineTest = __LINE__ + 1;
  auto e = funcB();
  auto frames = parseSection(e->StackSection());
  // Four frames are indexed below, so a shorter trace has to end the test here.
  ASSERT_GE(frames.size(), 4u) << e->StackSection();
  const std::pair<std::string, std::string> want[] = {
      {at(lineA), "funcA()"},
      {at(lineBCall), "funcB()"},
      {at(lineBE), "funcB()"},
      {at(lineTest), "ErrorStackTest_CauseTraceMergesWithWrapper_Test::TestBody()"},
  };
  // Frames run from the innermost outwards: the cause's line first, then the two lines of funcB,
  // then the test body that both traces share.
  for (std::size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(frames[i], want[i]) << e->StackSection();
  // the shared callers appear once
  for (std::size_t i = 4; i < frames.size(); ++i) EXPECT_NE(frames[i].second, want[3].second);
}

TEST(ErrorStackTest, SectionForms) {
  auto e = funcA();
  std::string text = e->Message();
  ASSERT_TRUE(text.starts_with("op [a] kind [I/O error]\n\t" + at(lineA) + " funcA()\n")) << text;
  EXPECT_TRUE(text.ends_with("()\n"));

  // The switch goes back on before the comparison. The unpadded form puts a tab between location
  // and function where the padded one has a space.
  PrintStacktracePretty = false;
  std::string plain = e->Message();
  PrintStacktracePretty = true;
  EXPECT_TRUE(plain.starts_with("op [a] kind [I/O error]\n\t" + at(lineA) + "\tfuncA()\n")) << plain;

  // a record without stack over a cause with one prints the cause's trace
  auto wrapper = NoTrace("outer", e);
  // The wrapper was made without a trace, so HasStack has to look into the cause to answer true.
  EXPECT_TRUE(wrapper->HasStack());
  EXPECT_NE(wrapper->Message().find("\n\t" + at(lineA) + " funcA()\n"), std::string::npos);

  // Both forms are made while the switch is off: the text loses its stack section, but the JSON
  // keeps its stacktrace, as the switch governs the text only.
  PrintStacktrace = false;
  std::string noSection = e->Message();
  auto json = e->MarshalJSON();
  PrintStacktrace = true;
  EXPECT_EQ(noSection, "op [a] kind [I/O error]");
  ASSERT_TRUE(json);
  // The trace starts with a tab, which JSON writes as a backslash and the letter t; hence the
  // doubled backslash in the search text.
  EXPECT_NE(json->find("\"stacktrace\":\"\\t" + at(lineA)), std::string::npos) << *json;

  e->ClearStacktrace();
  EXPECT_FALSE(e->HasStack());
  EXPECT_EQ(e->Message(), "op [a] kind [I/O error]");
}

// What reaches a remote caller never carries a trace, wherever the traced error sits.
TEST(ErrorStackTest, NoTraceFormsCarryNoTrace) {
  // A tab followed by the location occurs only in a printed trace here, so finding it means that a
  // trace came through.
  const std::string traceLine = "\t" + at(lineA);
  auto traced = funcA();
  // The traced error goes in twice, as a direct field value and inside a list value, because each
  // is a separate way for its text to bring the trace along.
  auto inField = NoTrace("outer", "detail", traced, "list", List{traced});
  auto asCause = E("outer", traced);
  auto list = ErrorList::make();
  list->Append(traced, asCause);

  ASSERT_NE(inField->Message().find(traceLine), std::string::npos);  // the full text keeps it
  EXPECT_EQ(inField->ErrorNoTrace().find(traceLine), std::string::npos) << inField->ErrorNoTrace();
  EXPECT_EQ(inField->ErrorNoTrace(),
            "op [outer] kind [unclassified error] detail [op [a] kind [I/O error]] list [[op [a] kind [I/O error]]]");
  for (const Err& e : {Err(traced), Err(inField), Err(asCause), Err(list)}) {
    EXPECT_EQ(NoTraceText(e).find(traceLine), std::string::npos) << NoTraceText(e);
    auto j = NoTraceJSON(e);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->find("stacktrace"), std::string::npos) << *j;
  }
  // The second entry was made without a kind and shows I/O error, taken from its cause.
  EXPECT_EQ(NoTraceText(list), "error-list count [2]\n\t0: op [a] kind [I/O error]\n\t1: op [outer] kind [I/O error] cause:\n\top [a] kind [I/O error]\n");
  EXPECT_EQ(*NoTraceJSON(Str("plain")), "\"plain\"");
  EXPECT_EQ(*NoTraceJSON(nullptr), "null");
  // afterwards the full forms are as before
  EXPECT_NE(asCause->Message().find(traceLine), std::string::npos);
  EXPECT_NE(asCause->MarshalJSON()->find("stacktrace"), std::string::npos);
}

// Work cut off from outside (the stop, an abort, a peer that did not answer in time) is no fault of the program:
// its texts and JSON form leave the stack out and never look it up, also when such a failure is the cause under
// a wrapper of another kind. Any other record still shows its stack.
[[gnu::noinline]] ErrorPtr cutOff(const Kind& k) { return E("put", k, "url", "http://127.0.0.1:9/alert"); }

TEST(ErrorStackTest, WorkCutOffFromOutsideShowsNoStack) {
  struct Case {
    const char* name;
    // A function rather than a finished record, so each error is made in its own pass of the loop,
    // just before its lookups are counted.
    std::function<ErrorPtr()> make;
    std::string text;
  };
  const Case cases[] = {
      {"cancelled", [] { return cutOff(K::Cancelled); },
       "op [put] kind [operation cancelled] url [http://127.0.0.1:9/alert]"},
      {"timed out", [] { return cutOff(K::Timeout); },
       "op [put] kind [operation timed out] url [http://127.0.0.1:9/alert]"},
      {"cause of a wrapper", [] { return E("alert", K::IO, cutOff(K::Cancelled)); },
       "op [alert] kind [I/O error] cause:\n\top [put] kind [operation cancelled] url [http://127.0.0.1:9/alert]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = c.make();
    // The stack is recorded when the error is made; what the kind changes is whether it is shown.
    ASSERT_TRUE(e->HasStack());
    // Taken after the error is made and compared once both the text and the JSON exist, so a
    // lookup by either of them would show as a higher count.
    const auto before = stack::Resolutions();
    EXPECT_FALSE(e->ShowsStack());
    EXPECT_EQ(e->Message(), c.text);
    auto json = e->MarshalJSON();
    ASSERT_TRUE(json);
    EXPECT_EQ(json->find("stacktrace"), std::string::npos) << *json;
    EXPECT_EQ(stack::Resolutions(), before);
  }
  // The opposite case: the first print of an ordinary I/O error must raise the count. Without it,
  // a counter that never moved would satisfy the checks above.
  const auto traced = funcA();
  const auto before = stack::Resolutions();
  EXPECT_TRUE(traced->ShowsStack());
  EXPECT_NE(traced->Message().find("\t" + at(lineA)), std::string::npos);
  EXPECT_GT(stack::Resolutions(), before);
}

TEST(ErrorStackTest, ConcurrentFirstPrint) {
  auto e = funcB();
  // Sized before the threads start, so each thread writes its own element and the vector never
  // moves.
  std::vector<std::string> texts(4);
  {
    // The inner block makes the jthreads join at its end, before the texts are read. Nothing
    // prints e earlier, so the four threads meet at its first stack lookup.
    std::vector<std::jthread> ts;
    for (auto& t : texts) ts.emplace_back([&t, e] { t = e->Message(); });
  }
  for (const auto& t : texts) EXPECT_EQ(t, texts[0]);
}

// ---- JSON ----

TEST(ErrorJsonTest, Writing) {
  // The expected strings show some rules that are easy to miss: a key without a value is written
  // as <missing>, a plain error as a field value becomes {}, but as the cause it becomes its text.
  struct Case {
    const char* name;
    ErrorPtr e;
    // Compared character by character, so key order counts: op, kind, then the fields in the order
    // given, with the keys of a Map value sorted.
    std::string json;
  } cases[] = {
      {"empty", NoTrace(), R"({"kind":"unclassified error"})"},
      {"fields in order, html-safe",
       NoTrace("read", K::IO, "file", "a<b>&c", "n", 1.5, "big", 1e21, "ok", true, "tail"),
       R"({"op":"read","kind":"I/O error","file":"a\u003cb\u003e\u0026c","n":1.5,"big":1e+21,"ok":true,"tail":"\u003cmissing\u003e"})"},
      {"lists and sorted maps", NoTrace("op", "l", List{1, "x"}, "m", Map{{"z", 1}, {"a", nullptr}}),
       R"({"op":"op","kind":"unclassified error","l":[1,"x"],"m":{"a":null,"z":1}})"},
      {"record cause and plain field error",
       NoTrace("outer", "err", Str("plain"), "cause", NoTrace("inner", K::Invalid)),
       R"({"op":"outer","kind":"invalid","err":{},"cause":{"op":"inner","kind":"invalid"}})"},
      {"duration as nanoseconds", NoTrace("op", "d", std::chrono::seconds(2)),
       R"({"op":"op","kind":"unclassified error","d":2000000000})"},
      {"plain cause", NoTrace("op", Str("boom")), R"({"op":"op","kind":"unclassified error","cause":"boom"})"},
  };
  for (const auto& c : cases) {
    auto j = c.e->MarshalJSON();
    ASSERT_TRUE(j) << c.name;
    EXPECT_EQ(*j, c.json) << c.name;
  }
}

TEST(ErrorJsonTest, StackOnlyAtTop) {
  auto e = E("outer", funcA());
  auto j = e->MarshalJSON();
  ASSERT_TRUE(j);
  // The ordered form keeps the keys as written; the default json type would sort them and make the
  // check for the last key meaningless.
  auto tree = nlohmann::ordered_json::parse(*j);
  EXPECT_TRUE(tree.contains("stacktrace"));
  // The cause has a recorded stack too, but its frames are already merged into the trace of the
  // outer record.
  EXPECT_FALSE(tree["cause"].contains("stacktrace"));
  EXPECT_EQ(std::prev(tree.end()).key(), "stacktrace");
}

TEST(ErrorJsonTest, NonFiniteFails) {
  // JSON has no form for NaN, so writing must answer with an error instead of text.
  auto j = NoTrace("op", "x", std::numeric_limits<double>::quiet_NaN())->MarshalJSON();
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error(), "json: unsupported value: NaN");
}

TEST(ErrorJsonTest, Reading) {
  auto e = NoTrace();
  // The input mixes the orders and repeats z on purpose. op, kind, cause and stacktrace do not
  // become fields, which leaves z and a, with z first although its last value comes at the end.
  ASSERT_TRUE(e->UnmarshalJSON(
      R"({"op":"x","z":1,"a":{"op":"nested"},"kind":"future kind","stacktrace":"\tfoo","cause":{"op":"c","kind":"invalid"},"z":2})"));
  EXPECT_EQ(e->Op(), "x");
  // A kind this program does not define is kept by its text and not replaced.
  EXPECT_EQ(e->ExplicitKind(), errors::Kind("future kind"));
  ASSERT_EQ(e->Fields().size(), 2u);
  EXPECT_EQ(e->Fields().pairs()[0].first, "z");
  EXPECT_EQ(e->Fields().pairs()[0].second, Value(2.0));  // first position, last value
  EXPECT_EQ(e->Fields().pairs()[1].first, "a");
  // An object as a field value is read as an error record, so it must come back as one and not as
  // a map.
  auto nested = asError(e->Fields().pairs()[1].second.asError());
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->Op(), "nested");
  // The stacktrace text of the input is dropped: a record read from JSON has no stack of its own.
  EXPECT_FALSE(e->HasStack());
  EXPECT_EQ(e->ErrorNoTrace(), "op [x] kind [future kind] z [2] a [op [nested] kind [unclassified error]] cause:\n\top [c] kind [invalid]");

  // the cause lends its kind when none is set; a text cause is a plain error
  auto k = NoTrace();
  ASSERT_TRUE(k->UnmarshalJSON(R"({"cause":{"kind":"invalid"},"n":7,"kind":3})"));
  // The number 3 is taken as the kind "3", and it wins over the cause's kind although it comes
  // later in the input.
  EXPECT_EQ(k->Kind(), errors::Kind("3"));
  auto p = NoTrace();
  ASSERT_TRUE(p->UnmarshalJSON(R"({"op":"o","cause":"boom"})"));
  EXPECT_EQ(p->ErrorNoTrace(), "op [o] kind [unclassified error] cause [boom]");

  // malformed or non-object input fails and changes nothing
  for (std::string_view bad : {"[1]", "{\"op\":", "\"x\""}) {
    EXPECT_FALSE(p->UnmarshalJSON(bad)) << bad;
    EXPECT_EQ(p->ErrorNoTrace(), "op [o] kind [unclassified error] cause [boom]");
  }
}

TEST(ErrorJsonTest, RoundTrip) {
  auto e = NoTrace("read", K::IO, "file", "a.txt", "n", 3, NoTrace("open", K::NotExist, "path", "/x"));
  auto j = e->MarshalJSON();
  ASSERT_TRUE(j);
  auto back = NoTrace();
  ASSERT_TRUE(back->UnmarshalJSON(*j));
  EXPECT_EQ(back->ErrorNoTrace(), e->ErrorNoTrace());
  // Writing the read record must give the same bytes. This also covers numbers: n goes out as the
  // integer 3, is read as floating point and has to be written as 3 again.
  EXPECT_EQ(*back->MarshalJSON(), *j);
}

// ---- lists ----

TEST(ErrorListTest, Text) {
  auto l = ErrorList::make();
  EXPECT_EQ(l->Message(), "");
  l->Append(NoTrace("one"));
  EXPECT_EQ(l->Message(), "op [one] kind [unclassified error]");
  l->Append(Str("two"));
  EXPECT_EQ(l->Message(), "error-list count [2]\n\t0: op [one] kind [unclassified error]\n\t1: two\n");
}

TEST(ErrorListTest, Append) {
  Err a = NoTrace("a"), b = NoTrace("b");
  // Errors are compared as pointers throughout this test, so equality means the very same object
  // and not one with equal text.
  EXPECT_EQ(Append(a, nullptr, nullptr), a);
  EXPECT_EQ(Append(nullptr, a), a);
  EXPECT_EQ(Append(nullptr, nullptr, b), b);
  // No further errors and no first one: the answer is an absent error, not an empty list.
  EXPECT_EQ(Append(nullptr), nullptr);

  auto two = std::dynamic_pointer_cast<ErrorList>(Append(a, b));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->Errors, (std::vector<Err>{a, b}));

  auto one = ErrorList::make();
  one->Append(a);
  Err grown = Append(one, b);
  EXPECT_EQ(grown, Err(one));  // the same list, changed in place
  EXPECT_EQ(one->Errors, (std::vector<Err>{a, b}));

  // lists are flattened
  auto flat = std::dynamic_pointer_cast<ErrorList>(Append(NoTrace("c"), two, nullptr));
  // One error and a list of two give three entries in order; a nested list would have given two.
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->Errors.size(), 3u);
  EXPECT_EQ(flat->Errors[2], b);
}

TEST(ErrorListTest, Json) {
  auto l = ErrorList::make();
  l->Append(NoTrace("a", K::IO), Str("plain"));
  EXPECT_EQ(*l->MarshalJSON(), R"({"errors":[{"op":"a","kind":"I/O error"},"plain"]})");

  // Six entries, of which {} and null stand for no error and are skipped, so four remain. The key
  // next to errors is ignored.
  auto r = UnmarshalJsonErrorList(R"({"errors":[{"op":"a","kind":"I/O error"},{},null,12,"txt",[1,2]],"other":1})");
  ASSERT_TRUE(r);
  auto read = std::dynamic_pointer_cast<ErrorList>(*r);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->Errors.size(), 4u);
  EXPECT_EQ(read->Errors[0]->Message(), "op [a] kind [I/O error]");
  EXPECT_EQ(read->Errors[1]->Message(), "12");
  EXPECT_EQ(read->Errors[2]->Message(), "txt");
  EXPECT_EQ(read->Errors[3]->Message(), "[1 2]");

  auto single = UnmarshalJsonErrorList(R"({"errors":["only"]})");
  ASSERT_TRUE(single);
  EXPECT_EQ((*single)->Message(), "only");
  // Reading succeeds and the value is an absent error, so "no errors" differs from the failures
  // checked below.
  EXPECT_EQ(*UnmarshalJsonErrorList(R"({})"), nullptr);
  EXPECT_FALSE(UnmarshalJsonErrorList("[]"));
  EXPECT_FALSE(UnmarshalJsonErrorList("{"));
}

// Error replies of other servers are read by recursion over causes and values: nesting past the bound is
// refused before reading, and the deepest accepted reply reads, prints and writes back.
TEST(ErrorListTest, DeepNesting) {
  using eth::testing::nested;
  const std::string tooDeep = "json: nesting deeper than 10000 levels";
  const std::pair<const char*, std::string> refused[] = {
      {"causes 20000 deep", nested(R"({"errors":[)", nested(R"({"op":"x","cause":)", R"("end")", "}", 20'000), "]}", 1)},
      {"causes 100000 deep", nested(R"({"errors":[)", nested(R"({"cause":)", "1", "}", 100'000), "]}", 1)},
      {"a field 100000 deep", R"({"errors":[{"f":)" + nested("[", "", "]", 100'000) + "}]}"},
      {"list entries 100000 deep", R"({"errors":)" + nested("[", "", "]", 100'000) + "}"},
      {"unclosed", R"({"errors":[)" + std::string(100'000, '{')},
  };
  // Each body goes through both readers, the list's and the single record's, since either can be
  // the entry for a reply. The unclosed body must fail with the depth message too, so depth is
  // judged before completeness.
  for (const auto& [what, body] : refused) {
    auto r = UnmarshalJsonErrorList(body);
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error(), tooDeep) << what;
    auto e = Error::make();
    auto one = e->UnmarshalJSON(body);
    ASSERT_FALSE(one) << what;
    EXPECT_EQ(one.error(), tooDeep) << what;
  }

  // {"errors":[ + 9998 causes: 10000 levels in all.
  const size_t levels = 9'998;
  // 9997 wrappers around the innermost record make 9998 records; with the outer object and its
  // array that is 10000 levels, exactly the bound.
  auto r = UnmarshalJsonErrorList(nested(R"({"errors":[)", nested(R"({"op":"x","cause":)", R"({"op":"end"})", "}", levels - 1), "]}", 1));
  ASSERT_TRUE(r) << r.error();
  const std::string text = (*r)->Message();
  EXPECT_TRUE(text.starts_with("op [x] kind [unclassified error] cause:\n\top [x]")) << text.substr(0, 100);
  EXPECT_TRUE(text.ends_with("\top [end] kind [unclassified error]")) << text.substr(text.size() - 100);
  auto back = NoTraceJSON(*r);
  ASSERT_TRUE(back) << back.error();
  // The list held one error and was returned as that error, so no list object is written around it
  // and there is one opening brace per record: 9998.
  EXPECT_EQ(std::count(back->begin(), back->end(), '{'), ptrdiff_t(levels));

  // The same depth by way of arrays: outer object, errors array, record and 9997 nested arrays add
  // up to 10000.
  auto fields = UnmarshalJsonErrorList(R"({"errors":[{"f":)" + nested("[", "1", "]", levels - 1) + "}]}");
  ASSERT_TRUE(fields) << fields.error();
  EXPECT_EQ((*fields)->Message(), "kind [unclassified error] f [" + nested("[", "1", "]", levels - 1) + "]");
}

}  // namespace
}  // namespace vyn::errors
