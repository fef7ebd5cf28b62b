/*
 * Pins the exact wording and the results of the argument readers by feeding them hand-built
 * payloads. One test walks a table of failing reads: each is stored as a lambda, run through
 * error_of, and its ArgError text is compared whole with the expected one. The other test reads
 * good values, nulls and absent keys out of one shared object. Because the texts are compared in
 * full, rewording a reader's error means changing this table too.
 */
#include "src/lib/args.hpp"

#include <gtest/gtest.h>

using nlohmann::json;
using velto::ArgError;
using velto::Payload;

namespace {

// The text of the ArgError that `f` throws, or "no error".
template <typename F>
std::string error_of(F f) {
  // ArgError is the one type caught here. Another exception leaves error_of and fails the test,
  // and a read that succeeds gives "no error", which matches no expected text in the table.
  try {
    f();
  } catch (const ArgError& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace

TEST(ArgumentReaders, FailureTexts) {
  // The first two cases capture this payload by reference, so it has to be declared before the
  // table and live until the loop has run them. The other lambdas build their own payload when
  // called.
  const Payload bytes = std::vector<std::uint8_t>{1, 2};
  // The number cases sit on edges of u32. -1 is just below the range and 4294967296 is 2^32, one
  // past the largest value 4294967295; both count as an invalid value. 1.5 is no integer at all
  // and counts as an invalid type.
  struct Case {
    const char* what;
    std::function<void()> read;
    // An owned string, because the last case builds its text at run time: the value has 1 << 20
    // characters, of which 100 are echoed before the ellipsis.
    std::string expected;
  } cases[] = {
      {"bytes payload", [&] { velto::read_string_arg("send_message", "viewId", bytes); },
       "invalid args `viewId` for command `send_message`: command send_message expected a value for key viewId but "
       "the IPC call used a bytes payload"},
      {"bytes payload, optional", [&] { velto::read_optional_string_arg("kick", "reason", bytes); },
       "invalid args `reason` for command `kick`: command kick expected a value for key reason but the IPC call used "
       "a bytes payload"},
      {"missing key", [] { velto::read_string_arg("join_room", "target", Payload(json::object())); },
       "invalid args `target` for command `join_room`: command join_room missing required key target"},
      {"payload not an object", [] { velto::read_bool_arg("x", "flag", Payload(json::array({1}))); },
       "invalid args `flag` for command `x`: command x missing required key flag"},
      {"null for a required string", [] { velto::read_string_arg("c", "k", Payload(json{{"k", nullptr}})); },
       "invalid args `k` for command `c`: invalid type: null, expected a string"},
      {"string for a boolean", [] { velto::read_bool_arg("c", "k", Payload(json{{"k", "yes"}})); },
       "invalid args `k` for command `c`: invalid type: string \"yes\", expected a boolean"},
      {"number for a string", [] { velto::read_string_arg("c", "k", Payload(json{{"k", 5}})); },
       "invalid args `k` for command `c`: invalid type: integer `5`, expected a string"},
      {"float for an integer", [] { velto::read_integer_arg<std::uint32_t>("c", "k", Payload(json{{"k", 1.5}})); },
       "invalid args `k` for command `c`: invalid type: floating point `1.5`, expected u32"},
      {"negative for unsigned", [] { velto::read_integer_arg<std::uint32_t>("c", "k", Payload(json{{"k", -1}})); },
       "invalid args `k` for command `c`: invalid value: integer `-1`, expected u32"},
      {"too large", [] { velto::read_integer_arg<std::uint32_t>("c", "k", Payload(json{{"k", 4294967296ULL}})); },
       "invalid args `k` for command `c`: invalid value: integer `4294967296`, expected u32"},
      {"list given as string", [] { velto::read_string_list_arg("delete_devices", "deviceIds", Payload(json{{"deviceIds", "abc"}})); },
       "invalid args `deviceIds` for command `delete_devices`: invalid type: string \"abc\", expected a sequence"},
      {"list with a number", [] { velto::read_string_list_arg("vote", "answers", Payload(json{{"answers", {"a", 2}}})); },
       "invalid args `answers` for command `vote`: invalid type: integer `2`, expected a string"},
      {"record given as list", [] { velto::read_record_arg("c", "msg", Payload(json{{"msg", json::array()}}), [](const json& j) { return j; }); },
       "invalid args `msg` for command `c`: invalid type: sequence, expected a record"},
      {"record converter failure", [] {
         // The converter throws a plain runtime_error, which error_of would not catch, so the case
         // passes only if read_record_arg turns it into an ArgError with the usual prefix. The
         // return type is spelled out because a body that only throws would be deduced as void.
         velto::read_record_arg("c", "msg", Payload(json{{"msg", json::object()}}),
                                [](const json&) -> int { throw std::runtime_error("missing field `body`"); });
       },
       "invalid args `msg` for command `c`: missing field `body`"},
      {"a huge value is echoed only in part",
       [] { velto::read_bool_arg("c", "k", Payload(json{{"k", std::string(1 << 20, 'a')}})); },
       "invalid args `k` for command `c`: invalid type: string \"" + std::string(100, 'a') +
           "\u2026\", expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.read), c.expected) << c.what;
}

TEST(ArgumentReaders, ValuesAndAbsentOptionals) {
  // The outer braces become an object because each element is a pair that starts with a string.
  // {"a", "b"} holds plain strings, so it stays an array.
  const Payload p = json{{"s", "text"}, {"b", false}, {"n", 2.5}, {"i", 7}, {"null", nullptr}, {"list", json::array()},
                         {"names", {"a", "b"}}};
  EXPECT_EQ(velto::read_string_arg("c", "s", p), "text");
  EXPECT_FALSE(velto::read_bool_arg("c", "b", p));
  EXPECT_DOUBLE_EQ(velto::read_number_arg("c", "n", p), 2.5);
  // The number reader also takes a JSON integer and widens it. The reverse does not hold: 1.5 is
  // refused by the integer reader in the table above.
  EXPECT_DOUBLE_EQ(velto::read_number_arg("c", "i", p), 7.0);
  EXPECT_EQ(velto::read_integer_arg<std::int64_t>("c", "i", p), 7);
  EXPECT_TRUE(velto::read_string_list_arg("c", "list", p).empty());  // an empty list reaches the body
  EXPECT_EQ(velto::read_string_list_arg("c", "names", p), (std::vector<std::string>{"a", "b"}));
  // A JSON null behaves exactly as a missing key for optional arguments.
  EXPECT_EQ(velto::read_optional_string_arg("c", "null", p), std::nullopt);
  EXPECT_EQ(velto::read_optional_string_arg("c", "absent", p), std::nullopt);
  EXPECT_EQ(velto::read_optional_number_arg("c", "null", p), std::nullopt);
  EXPECT_EQ(velto::read_optional_integer_arg<std::uint32_t>("c", "null", p), std::nullopt);
  // A payload that is no object has no keys, so an optional argument is simply absent. A bytes
  // payload is different: it is an error even for an optional argument, as the table above shows.
  EXPECT_EQ(velto::read_optional_string_arg("c", "absent", Payload(json("not an object"))), std::nullopt);
  EXPECT_EQ(velto::read_optional_string_arg("c", "s", p), "text");
}
