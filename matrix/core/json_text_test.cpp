#include "matrix/core/json_text.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

TEST(AppendJson, WritesWhatDumpWrites) {
  // Strings on both sides of the 8-byte fast path, every character that must be escaped or is
  // not ASCII, and every kind of value.
  const json cases[] = {
      json::parse(R"({"type":"m.room.message","content":{"body":"plain text long enough for words","n":-12,"u":18446744073709551615,
        "f":1.5,"e":1e300,"t":true,"fa":false,"z":null,"list":[1,[2,[]],{}]},"origin_server_ts":1700000000000})"),
      json("quote \" in the middle of a long string"),
      json("back\\slash"),
      json(std::string("nul \0 and tab \t and newline \n", 30)),
      json("\x1f\x7f"),
      json("caf\xc3\xa9 and \xf0\x9f\x98\x80 emoji"),
      json("12345678"),
      json("1234567\""),
      json(""),
      json::object({{"k\"ey", "v"}, {"\xc3\xa9", 1}}),
      json::array(),
      json(-9223372036854775807LL - 1),
      json(0.1),
  };
  for (const json& value : cases) {
    std::string out = "prefix:";
    matrix::core::append_json(out, value);
    EXPECT_EQ(out, "prefix:" + value.dump()) << value.dump();
    EXPECT_EQ(json::parse(out.substr(7)), value);
  }
}

TEST(AppendJson, RefusesTextThatIsNotUtf8LikeDump) {
  std::string out;
  EXPECT_THROW(matrix::core::append_json(out, json(std::string("bad \xff byte"))), json::type_error);
}

}  // namespace
