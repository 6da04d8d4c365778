#include "eth/rpc/stream_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace eth::rpc {
namespace {

// A message with values nested `depth` deep within it.
std::string nested(int depth) { return std::string(depth + 1, '[') + std::string(depth + 1, ']'); }

// Hostile streams as the IPC and stdio clients read them, cut into reads as a socket may cut them: the messages
// handed out and the step each read ends with.
TEST(StreamReader, CutsHostileStreamsIntoMessages) {
  using Step = JsonFramer::Step;
  const std::string big = R"({"id":1,"result":")" + std::string(400, 'f') + R"("})";
  struct Case {
    const char* what;
    std::vector<std::string> reads;
    std::vector<std::string> messages;
    std::vector<Step> steps;  // one per read
  } cases[] = {
      {"two in one read, blanks around", {" \n{\"id\":1}\r\n\t[{\"id\":2}] "}, {"{\"id\":1}", "[{\"id\":2}]"}, {Step::Ok}},
      {"split across reads, brackets in strings",
       {"{\"id\":1,\"result\":\"}", "]\\\"{\"}", "{\"id\":2}{\"id\""},
       {"{\"id\":1,\"result\":\"}]\\\"{\"}", "{\"id\":2}"},
       {Step::Ok, Step::Ok, Step::Ok}},
      {"a byte at a time", {"{", "\"", "a", "\"", ":", "[", "]", "}"}, {"{\"a\":[]}"},
       {Step::Ok, Step::Ok, Step::Ok, Step::Ok, Step::Ok, Step::Ok, Step::Ok, Step::Ok}},
      {"nesting at the bound", {nested(JsonFramer::kMaxDepth)}, {nested(JsonFramer::kMaxDepth)}, {Step::Ok}},
      {"nesting past the bound, then a message", {nested(JsonFramer::kMaxDepth + 1), "{\"id\":2}"}, {"{\"id\":2}"},
       {Step::Invalid, Step::Ok}},
      {"a message over the bound, whole", {"{\"id\":0}" + big, "{\"id\":2}"}, {"{\"id\":0}", "{\"id\":2}"},
       {Step::TooLarge, Step::Ok}},
      {"a message over the bound, never ended", {big.substr(0, 200), big.substr(200, 200)}, {}, {Step::Ok, Step::TooLarge}},
      {"garbage between messages", {"{\"id\":1} garbage {\"id\":2}", "{\"id\":3}"}, {"{\"id\":1}", "{\"id\":3}"},
       {Step::Invalid, Step::Ok}},
      {"a bare value", {"42", "{\"id\":3}"}, {"{\"id\":3}"}, {Step::Invalid, Step::Ok}},
      {"brackets that close on invalid text", {"{\"id\" 1}"}, {}, {Step::Invalid}},
  };
  for (const auto& c : cases) {
    JsonFramer r(300);  // the deepest nesting allowed fits
    std::vector<std::string> got;
    std::vector<Step> steps;
    for (const auto& read : c.reads) {
      steps.push_back(r.add(read, [&](std::string_view m) { got.emplace_back(m); }));
      EXPECT_LE(r.held(), r.max()) << c.what;
    }
    EXPECT_EQ(got, c.messages) << c.what;
    EXPECT_EQ(steps, c.steps) << c.what;
  }
}

}  // namespace
}  // namespace eth::rpc
