/*
 * Checks the texts commands answer with. Error cases are built as real nested exception chains,
 * since util_error_text reads the cause from the exception object and not from a string; the
 * writers are compared with exact JSON text.
 */
#include "src/lib/results.hpp"

#include <gtest/gtest.h>

#include <system_error>

namespace {

// Not final, as std::throw_with_nested needs in order to derive a type that carries the cause as
// well.
struct Outer : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An exception with message `outer` whose first cause has message `cause` (itself caused by
// `deeper`, when given).
std::exception_ptr chain(std::string outer, std::string cause, std::string deeper = {}) {
  // Built from the inside out: the deepest exception is thrown first and each handler wraps the
  // one it caught. With `deeper` empty, `cause` is thrown directly and passed on unwrapped, so the
  // chain has two levels; otherwise it has three.
  try {
    try {
      try {
        if (!deeper.empty()) throw std::runtime_error(deeper);
        throw std::runtime_error(cause);
      } catch (...) {
        if (deeper.empty()) throw;
        std::throw_with_nested(std::runtime_error(cause));
      }
    } catch (...) {
      std::throw_with_nested(Outer(outer));
    }
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace

// The first case has three levels, and "os error 111" must not show up in the text. In the second
// the message already contains "M_FORBIDDEN", so nothing is appended. The thrown int stands for
// exceptions outside std::exception.
TEST(UtilErrorText, FirstCauseAppendedUnlessAlreadyShown) {
  struct Case {
    std::exception_ptr error;
    std::string expected;
  } cases[] = {
      {chain("server unreachable", "connection refused", "os error 111"), "server unreachable: connection refused"},
      {chain("failed to log in: M_FORBIDDEN", "M_FORBIDDEN"), "failed to log in: M_FORBIDDEN"},
      {chain("Unknown room", ""), "Unknown room"},
      {chain("abc", "ABC"), "abc: ABC"},  // the substring test is case-sensitive
      {std::make_exception_ptr(std::runtime_error("not signed in")), "not signed in"},
      {std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::no_such_file_or_directory))),
       std::make_error_code(std::errc::no_such_file_or_directory).message()},
      {std::make_exception_ptr(42), "unknown error"},
  };
  for (const auto& c : cases) EXPECT_EQ(velto::util_error_text(c.error), c.expected);
}

TEST(ResultWriters, JsonText) {
  EXPECT_EQ(velto::result_json_optional_string(std::nullopt), "null");
  EXPECT_EQ(velto::result_json_optional_string(std::string("")), "\"\"");
  EXPECT_EQ(velto::result_json_optional_string(std::string("a\"b")), "\"a\\\"b\"");
  EXPECT_EQ(velto::result_json_string_list({}), "[]");
  EXPECT_EQ(velto::result_json_string_list({"@b:x", "@a:x"}), "[\"@b:x\",\"@a:x\"]");
  // ordered_json keeps insertion order, so userId stays ahead of deviceId; plain nlohmann::json
  // would sort the keys.
  nlohmann::ordered_json profile;
  profile["userId"] = "@u:x";
  profile["deviceId"] = "D";
  EXPECT_EQ(velto::result_json(profile), "{\"userId\":\"@u:x\",\"deviceId\":\"D\"}");
  // Text that is not UTF-8 cannot be written: the shell's serialisation text.
  try {
    velto::result_json_optional_string(std::string("\xff"));
    FAIL() << "no error";
  } catch (const velto::JsonError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("JSON error: ")) << e.what();
    // Inside the handler the current exception is the JsonError itself; it has no nested cause, so
    // its text comes back unchanged.
    EXPECT_EQ(velto::util_error_text(std::current_exception()), e.what());
  }
}
