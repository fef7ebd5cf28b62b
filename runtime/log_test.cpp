/*
 * Exercises the log library directly, by pure checks first and then against real files. The early
 * tests pass fixed times, fields and control bytes to the line formatter and compare whole
 * strings, then query parsed filters by level and target. The environment test changes a
 * process-wide variable, which the filter reads at each call. The file tests work in a directory
 * of their own, checking the size limit and that lines from concurrent threads stay whole.
 */
#include "runtime/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using runtime::log::Field;
using runtime::log::Filter;
using runtime::log::Level;

namespace {

// Microseconds since the Unix epoch, so tests can pin exact times; a negative count gives a moment
// before 1970.
std::chrono::system_clock::time_point at(std::int64_t micros) {
  return std::chrono::system_clock::time_point(std::chrono::microseconds(micros));
}

// Call this only inside a running test, because the name comes from the current test info. The
// process id and test name keep parallel runs apart. Callers remove the directory themselves.
fs::path temp_dir() {
  auto dir = fs::temp_directory_path() / ("velto-log-test-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Clears what an aborted run with the same process id may have left, so every test starts with
  // an empty directory.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Returns an empty string for a file that cannot be opened as well as for an empty one, so callers
// must check the content.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(LogLine, FormatsTimeLevelTargetMessageAndFields) {
  // 2026-01-02T03:04:05.000042Z
  const std::int64_t t = 1767323045LL * 1000000 + 42;
  struct Case {
    Level level;
    const char* expected;
  } cases[] = {
      {Level::trace, "2026-01-02T03:04:05.000042Z TRACE velto_desktop_lib::core: hello\n"},
      {Level::debug, "2026-01-02T03:04:05.000042Z DEBUG velto_desktop_lib::core: hello\n"},
      {Level::info, "2026-01-02T03:04:05.000042Z  INFO velto_desktop_lib::core: hello\n"},
      {Level::warn, "2026-01-02T03:04:05.000042Z  WARN velto_desktop_lib::core: hello\n"},
      {Level::error, "2026-01-02T03:04:05.000042Z ERROR velto_desktop_lib::core: hello\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runtime::log::format_line(at(t), c.level, "velto_desktop_lib::core", "hello", {}), c.expected);
  }

  const Field fields[] = {{"device", "ABCDEF"}, {"published", "k1"}};
  // 42 + 999957 gives 999999, the last microsecond before the second would roll over, so the
  // seconds must still read 05.
  EXPECT_EQ(runtime::log::format_line(at(t + 999957), Level::error, "velto_desktop_lib::core",
                                      "device identity key mismatch", fields),
            "2026-01-02T03:04:05.999999Z ERROR velto_desktop_lib::core: device identity key mismatch "
            "device=ABCDEF published=k1\n");
  // Before the epoch the fraction still counts forwards within its second.
  EXPECT_EQ(runtime::log::format_line(at(-1), Level::info, "t", "m", {}), "1969-12-31T23:59:59.999999Z  INFO t: m\n");
}

TEST(LogLine, EscapesTerminalControlCharacters) {
  // The NUL case passes an explicit length of 5, since a plain literal would end at the NUL. In
  // the C1 cases, the bytes C2 80 to C2 9F are escaped, while C2 A0, the next code point after
  // that range, passes unchanged.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\x1b[31mred", "a\\x1b[31mred"},
      {"bell\x07", "bell\\x07"},
      {"back\x08space", "back\\x08space"},
      {"form\x0c", "form\\x0c"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x80 \xc2\x9b \xc2\x9f", "c1 \\u{80} \\u{9b} \\u{9f}"},
      {"kept \xc2\xa0 \xc3\xa9 tab\t", "kept \xc2\xa0 \xc3\xa9 tab\t"},
      // Line breaks and the other C0 controls cannot start a forged record.
      {"nl\nz", "nl\\nz"},
      {"cr\rlf\r\n", "cr\\rlf\\r\\n"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"vt\x0b us\x1f", "vt\\x0b us\\x1f"},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime::log::escape_controls(c.in), c.out) << c.in;

  const Field forged[] = {{"reason", "bad\n2026-01-01T00:00:00.000000Z ERROR velto_desktop_lib: forged"}};
  const auto line = runtime::log::format_line(at(0), Level::warn, "t", "server said:\nhi", forged);
  // The message and the field value each carry a newline. Only the terminator may remain, so a
  // count of 1 proves that both were escaped.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  EXPECT_EQ(line.back(), '\n');

  const Field fields[] = {{"v", "x\x1b"}};
  EXPECT_EQ(runtime::log::format_line(at(0), Level::warn, "t", "m\x07", fields),
            "1970-01-01T00:00:00.000000Z  WARN t: m\\x07 v=x\\x1b\n");
}

TEST(LogFilter, DefaultFilterLevels) {
  auto filter = Filter::parse_strict(runtime::log::default_filter);
  ASSERT_TRUE(filter);
  struct Case {
    const char* target;
    Level level;
    bool passes;
  } cases[] = {
      {"velto_desktop_lib", Level::debug, true},
      {"velto_desktop_lib::core", Level::debug, true},
      {"velto_desktop_lib::core", Level::trace, false},
      {"matrix::sync", Level::info, false},
      {"matrix::sync", Level::warn, true},
      {"matrix::crypto", Level::info, true},
      {"matrix::crypto", Level::debug, false},
      {"matrix::crypto::olm", Level::info, true},
      {"matrix::crypto::verification", Level::debug, true},
      {"matrix::crypto::verification", Level::trace, false},
      {"other", Level::error, true},
      {"other", Level::info, false},
  };
  // The verification target matches both matrix::crypto=info and the longer
  // matrix::crypto::verification=debug, so debug passes there but not for matrix::crypto itself.
  // "other" matches no named target and falls back to the bare warn.
  for (const auto& c : cases) EXPECT_EQ(filter->enabled(c.level, c.target), c.passes) << c.target;
}

TEST(LogFilter, MostSpecificDirectiveDecides) {
  // The uneven spaces are deliberate: blanks around a directive must not make strict parsing fail.
  auto filter = Filter::parse_strict("error, a=info, a::b=trace, a::b::c=off ,x");
  ASSERT_TRUE(filter);
  EXPECT_FALSE(filter->enabled(Level::warn, "z"));
  EXPECT_TRUE(filter->enabled(Level::error, "z"));
  EXPECT_TRUE(filter->enabled(Level::info, "a::q"));
  EXPECT_FALSE(filter->enabled(Level::debug, "a::q"));
  EXPECT_TRUE(filter->enabled(Level::trace, "a::b::d"));
  // This target matches a, a::b and a::b::c; the last is longest and says off, which silences even
  // errors although a::b admits trace.
  EXPECT_FALSE(filter->enabled(Level::error, "a::b::c::d"));
  EXPECT_TRUE(filter->enabled(Level::trace, "x::y"));  // a bare target admits every level

  // Without a bare level, unnamed targets log nothing.
  auto only = Filter::parse_strict("velto_desktop_lib=info");
  ASSERT_TRUE(only);
  EXPECT_FALSE(only->enabled(Level::error, "matrix::sync"));
  EXPECT_TRUE(only->enabled(Level::info, "velto_desktop_lib"));
}

TEST(LogFilter, StrictParsingRejectsAnyMalformedDirective) {
  // Covers a missing level, an unknown level, an empty target, a space inside a target and
  // brackets. The two lists that begin with a valid directive show that one bad entry rejects the
  // whole text.
  for (const char* bad : {"velto=", "velto=loud", "=debug", "a b=debug", "warn,x=", "info,[span]=debug"}) {
    std::string error;
    EXPECT_FALSE(Filter::parse_strict(bad, &error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
  // The lenient parser skips the bad directive and keeps the rest.
  int reported = 0;
  // The report parameter is a plain function pointer, so the lambda cannot capture; it reaches the
  // local count through this static pointer instead, which is valid only while the test runs.
  static int* counter;
  counter = &reported;
  auto lenient = Filter::parse_lenient("debug,x=loud", [](std::string_view, std::string_view) { ++*counter; });
  EXPECT_EQ(reported, 1);
  // With x=loud skipped, x has no directive of its own and takes the bare debug level.
  EXPECT_TRUE(lenient.enabled(Level::debug, "x"));
}

TEST(LogFilter, EnvironmentVariableReplacesDefaultWhenValid) {
  struct Case {
    const char* value;  // nullptr: unset
    bool own_debug;     // velto_desktop_lib::core at DEBUG
    bool other_info;    // matrix::sync at INFO
  } cases[] = {
      {nullptr, true, false},
      {"info", false, true},                    // replaces the default entirely
      {"velto_desktop_lib=trace", true, false},  // nothing else passes
      {"info,velto=loud", true, false},          // one malformed directive: default filter
      {"", true, false},
  };
  for (const auto& c : cases) {
    // The filter is built anew for each case, so the variable must be set or removed first. For
    // "info,velto=loud", skipping just the bad part would give false and true; the expected true
    // and false show that the default replaced everything.
    if (c.value) ::setenv("VELTO_LOG", c.value, 1); else ::unsetenv("VELTO_LOG");
    auto filter = Filter::from_environment();
    EXPECT_EQ(filter.enabled(Level::debug, "velto_desktop_lib::core"), c.own_debug) << (c.value ? c.value : "unset");
    EXPECT_EQ(filter.enabled(Level::info, "matrix::sync"), c.other_info) << (c.value ? c.value : "unset");
  }
  ::unsetenv("VELTO_LOG");
}

TEST(LogFile, OversizedFileIsDeletedAtTheBoundary) {
  auto dir = temp_dir();
  struct Case {
    std::uintmax_t size;
    // The limit is 5 * 1024 * 1024 = 5242880 bytes: a file of exactly that size stays, and one
    // byte more deletes it.
    bool deleted;
  } cases[] = {{5242880, false}, {5242881, true}, {0, false}};
  for (const auto& c : cases) {
    auto path = dir / "velto.log";
    {
      // Creates the file again, since the previous case may have deleted it; the inner scope
      // closes the stream before the resize.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
    }
    // Sets the size without writing megabytes of data.
    fs::resize_file(path, c.size);
    EXPECT_EQ(runtime::log::remove_oversized_log(path.string()), c.deleted) << c.size;
    EXPECT_EQ(fs::exists(path), !c.deleted) << c.size;
  }
  // A missing file counts as not deleted and raises no error.
  EXPECT_FALSE(runtime::log::remove_oversized_log((dir / "missing.log").string()));
  fs::remove_all(dir);
}

TEST(LogFile, LoggerAppendsWholeLinesFromManyThreads) {
  auto dir = temp_dir();
  auto path = dir / "velto.log";
  {
    std::ofstream out(path);
    // This line must survive as the first one, which shows that the sink appends rather than
    // truncates. The scope flushes and closes the stream before the sink opens the same path.
    out << "earlier run\n";
  }
  auto sink = runtime::log::open_file_sink(path.string());
  ASSERT_TRUE(sink);
  runtime::log::Logger logger(*Filter::parse_strict("info"), std::move(sink));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value because the loop changes it while threads start; the logger
    // can be captured by reference because all threads are joined before it is destroyed.
    threads.emplace_back([&, t] {
      // Each thread repeats its own letter, so a line mixed from two threads would show differing
      // characters.
      const std::string payload(300, static_cast<char>('a' + t));
      for (int i = 0; i < 200; ++i) logger.write(Level::info, "t", payload, {});
    });
  }
  for (auto& th : threads) th.join();

  // The logger is still alive here, so the lines must have reached the file without its destructor
  // flushing them.
  std::istringstream lines(read_file(path));
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "earlier run");
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // Timestamp 27, space 1, level 5, space 1, "t: " 3 and payload 300 make 337 characters. The
    // assertion also guards the substring below against a short line.
    ASSERT_EQ(line.size(), 27 + 1 + 5 + 1 + 3 + 300u) << line;
    auto body = line.substr(line.size() - 300);
    EXPECT_EQ(body, std::string(300, body[0]));
  }
  // Four threads times 200 records: none lost, none split.
  EXPECT_EQ(count, 800);
  fs::remove_all(dir);
}

TEST(LogFile, UnopenableFileGivesNoSink) {
  // The parent directory does not exist, and opening with O_CREAT creates a file but no
  // directories.
  EXPECT_EQ(runtime::log::open_file_sink("/nonexistent-dir/velto.log"), nullptr);
}
