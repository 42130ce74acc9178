/*
 * Checks how functions bound with ordinary C++ parameters and results answer JSON calls. One
 * Services object gets a lambda for each kind of signature, then a table sends argument text
 * through call() and compares the marshalled answer, or the error text, with one expected string.
 */
#include "companion/services.h"

#include <gtest/gtest.h>

namespace companion {
namespace {

struct Row {
  std::string name;
  core::Json toJson() const { return core::Json{{"name", name}}; }
};

// The typed binding: positional arguments to parameters (the first misfit named), results and
// errors to the answer.
TEST(Services, TypedMethodsTakeTheirArgumentsAndGiveTheirAnswers) {
  Services s;
  s.bind("T", "Mix", [](const std::string& text, int64_t n, bool flag) {
    return core::Json{text, n, flag};
  });
  // An optional parameter turns both a missing argument and one of the wrong type into an empty
  // optional: [] and [5] give "none", where Mix would report an error.
  s.bind("T", "Maybe",
         [](const std::optional<std::string>& text) { return text ? *text : std::string("none"); });
  // For {"a": 1, "b": 2} this counts 2 members. An array has a size too, so the error for [[1]]
  // shows that the argument is refused before the lambda runs.
  s.bind("T", "Object", [](const core::Json& obj) { return obj.size(); });
  s.bind("T", "Ok", []() -> core::Status { return {}; });
  s.bind("T", "Fails", []() -> core::Status { return core::fail("it broke"); });
  s.bind("T", "Record", []() -> core::Result<Row> { return Row{"a"}; });
  s.bind("T", "Rows", [] { return std::vector<Row>{{"a"}, {"b"}}; });
  s.bind("T", "NoRows", []() -> core::Result<std::vector<Row>> { return core::fail("no rows"); });

  struct Case {
    std::string method;
    std::string args;  // JSON
    std::string want;  // the answer's JSON, or "error: <text>"
  } cases[] = {
      {"Mix", R"(["a", 2, true])", R"(["a",2,true])"},
      {"Mix", R"(["a", 2.0, false])", R"(["a",2,false])"},
      {"Mix", R"(["a"])", "error: missing argument 2"},
      {"Mix", R"([1, 2, true])", "error: argument 1 must be a string"},
      {"Mix", R"(["a", "x", 1])", "error: argument 2 must be an integer"},
      {"Mix", R"(["a", 2.5, true])", "error: argument 2 must be an integer"},
      {"Mix", R"(["a", 2, "yes"])", "error: argument 3 must be a boolean"},
      {"Mix", R"({"a": 1})", "error: main.T.Mix: arguments must be a list"},
      {"Maybe", R"(["x"])", R"("x")"},
      {"Maybe", R"([])", R"("none")"},
      {"Maybe", R"([5])", R"("none")"},
      {"Object", R"([{"a": 1, "b": 2}])", "2"},
      {"Object", R"([[1]])", "error: argument 1 must be an object"},
      {"Ok", "null", "null"},
      {"Fails", "[]", "error: it broke"},
      {"Record", "[]", R"({"name":"a"})"},
      {"Rows", "[]", R"([{"name":"a"},{"name":"b"}])"},
      {"NoRows", "[]", "error: no rows"},
      {"Gone", "[]", R"(error: unknown method "T.Gone")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.args);
    auto r = s.call("T." + c.method, *core::parseJson(c.args));
    // A string answer keeps its JSON quotes, as in "none", so it cannot be mistaken for a failure,
    // whose text starts with error: and no quote.
    EXPECT_EQ(r ? core::marshalJson(*r) : "error: " + r.error().text(), c.want);
  }
}

}  // namespace
}  // namespace companion
