/*
 * Decides which log records are wanted, formats them as single lines and writes them to a file,
 * standard output or standard error. A Filter is parsed from comma-separated directives, and its
 * most specific match decides for each target. The free functions go through one process-wide
 * Logger once install has published it; until then they use a fixed threshold and standard error.
 * Filtering and writing are separate steps: write does not consult the filter, so enabled has to
 * be asked first.
 */
#include "runtime/log.hpp"

#include "runtime/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace runtime::log {

namespace {

constexpr auto trim = velto::text::trim_ascii;

// Level names map to the most verbose level they admit; -1 is "off".
std::optional<int> parse_level(std::string_view text) {
  const std::string lower = velto::text::ascii_lower(text);
  if (lower == "trace") return static_cast<int>(Level::trace);
  if (lower == "debug") return static_cast<int>(Level::debug);
  if (lower == "info") return static_cast<int>(Level::info);
  if (lower == "warn") return static_cast<int>(Level::warn);
  if (lower == "error") return static_cast<int>(Level::error);
  if (lower == "off") return -1;
  return std::nullopt;
}

// Module paths: letters, digits, '_', '-', '.' and "::" separators.
bool valid_target(std::string_view t) {
  // Makes a directive such as "=info" an error; the empty target is reserved for a bare level.
  if (t.empty()) return false;
  for (char c : t) {
    // isalnum is undefined for negative values, which a plain char can hold for bytes from 0x80
    // up.
    unsigned char u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '_' || c == '-' || c == ':' || c == '.' || u >= 0x80)) return false;
  }
  return true;
}

// Set at most once and never cleared, so a pointer loaded from it stays valid without a lock.
std::atomic<Logger*> installed{nullptr};

}  // namespace

// ---- Filter -------------------------------------------------------------------------------------

std::optional<Filter::Directive> Filter::parse_directive(std::string_view text, std::string* error) {
  auto fail = [&](std::string reason) -> std::optional<Directive> {
    if (error) *error = std::move(reason);
    return std::nullopt;
  };
  text = trim(text);
  auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    // A bare word is tried as a level first, so "warn" sets the default for all targets, while a
    // word that is no level names a target and admits everything from trace up.
    if (auto level = parse_level(text)) return Directive{"", *level};
    if (valid_target(text)) return Directive{std::string(text), static_cast<int>(Level::trace)};
    return fail("invalid target or level");
  }
  // Only the first '=' splits: "a=b=info" has target "a" and the invalid level "b=info".
  auto target = trim(text.substr(0, eq));
  auto level_text = trim(text.substr(eq + 1));
  if (!valid_target(target)) return fail("invalid target");
  auto level = parse_level(level_text);
  if (!level) return fail(fmt::format("invalid level `{}`", level_text));
  return Directive{std::string(target), *level};
}

std::optional<Filter> Filter::parse_strict(std::string_view text, std::string* error) {
  Filter filter;
  std::size_t start = 0;
  // The bound includes the end of the text because a trailing comma leaves start equal to the
  // size; substr then yields an empty part, which is skipped.
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    auto part = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!trim(part).empty()) {
      std::string reason;
      auto directive = parse_directive(part, &reason);
      // One bad directive discards the whole filter, including the directives already accepted.
      if (!directive) {
        if (error) *error = fmt::format("directive `{}`: {}", trim(part), reason);
        return std::nullopt;
      }
      filter.directives_.push_back(std::move(*directive));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Text without a directive gives an empty filter, and that enables nothing.
  return filter;
}

// Splits like parse_strict but drops only the bad directives, so the result holds every directive
// that could be parsed.
Filter Filter::parse_lenient(std::string_view text, void (*report)(std::string_view, std::string_view)) {
  Filter filter;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    auto part = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!trim(part).empty()) {
      std::string reason;
      if (auto directive = parse_directive(part, &reason)) {
        filter.directives_.push_back(std::move(*directive));
      } else if (report) {
        // The reason is a local string, so the callback must not keep the views it is given.
        report(trim(part), reason);
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return filter;
}

Filter Filter::from_environment() {
  const char* value = std::getenv(filter_variable);
  // An empty variable names no directive at all; it is treated as unset rather than as "log nothing".
  if (value != nullptr && !trim(value).empty()) {
    // A variable with any invalid directive is set aside as a whole, and the default filter
    // applies instead.
    if (auto filter = parse_strict(value)) return std::move(*filter);
  }
  return parse_lenient(default_filter, [](std::string_view directive, std::string_view reason) {
    // The views need not end in a null byte, hence the explicit lengths.
    std::fprintf(stderr, "ignoring log directive `%.*s`: %.*s\n", static_cast<int>(directive.size()),
                 directive.data(), static_cast<int>(reason.size()), reason.data());
  });
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // This is a plain prefix test that knows no "::" boundary: "net" matches "net::http" and also
    // "network".
    if (!target.starts_with(d.target)) continue;  // the bare default (empty target) always matches
    // The longest target wins, and on equal length the later directive does: with
    // "net=debug,net=warn" the result is warn.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  // The stored number is the lowest level admitted. The test against zero is what makes "off"
  // work, since every level is greater than -1.
  return best != nullptr && static_cast<int>(level) >= best->max && best->max >= 0;
}

// ---- Line format --------------------------------------------------------------------------------

std::string_view level_text(Level level) noexcept {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    // The leading space pads the name to five characters, so targets line up.
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    case Level::error: return "ERROR";
  }
  return "ERROR";
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Within this switch, continue moves on to the next byte because the escape is already
    // written, while break leads to the code that copies the byte.
    switch (c) {
      case 0x1b: out += "\\x1b"; continue;
      case 0x07: out += "\\x07"; continue;
      case 0x08: out += "\\x08"; continue;
      case 0x0c: out += "\\x0c"; continue;
      case 0x7f: out += "\\x7f"; continue;
      // A line break in server-supplied text would start what looks like a record of its own.
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      // Tabs are the one control character below 0x20 that passes unchanged.
      case '\t': break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\x{:02x}", c);
          continue;
        }
        break;
    }
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xc2 && i + 1 < text.size()) {
      unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        out += fmt::format("\\u{{{:x}}}", next);
        // The second byte is already part of the escape; without this step it would be copied as a
        // stray byte.
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, std::span<const Field> fields, bool colour) {
  using namespace std::chrono;
  std::string line;
  auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  long frac = static_cast<long>(micros % 1000000);
  // Division rounds toward zero, so times before the epoch leave a negative remainder. One
  // microsecond before it gives 0 seconds and -1, corrected to -1 seconds and 999999.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::tm tm{};
  // gmtime_r fills the caller's buffer, so threads can format at the same time; it returns null
  // when the year cannot be represented.
  if (gmtime_r(&secs, &tm) != nullptr) {
    line = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  } else {
    line = "<unknown time>";
  }
  line += ' ';
  if (colour) {
    // Indexed by the level's numeric value, so the order must follow the enumerators from trace to
    // error.
    static constexpr const char* codes[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m", "\x1b[31m"};
    line += codes[static_cast<int>(level)];
    line += level_text(level);
    line += "\x1b[0m";
  } else {
    line += level_text(level);
  }
  line += ' ';
  line += target;
  line += ": ";
  // The message and the field values are escaped, so neither can add a line break to the record.
  line += escape_controls(message);
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    line += escape_controls(f.value);
  }
  line += '\n';
  return line;
}

// ---- Writers ------------------------------------------------------------------------------------

namespace {

// A single write may take only part of the data, so the loop goes on with the rest. An interrupted
// call is repeated; after any other error the remainder is dropped silently.
void write_all(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Owns the descriptor passed to it and closes it on destruction, so the caller must not close it
// as well.
class FileSink final : public Sink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  ~FileSink() override { ::close(fd_); }
  void write_line(std::string_view line) noexcept override { write_all(fd_, line); }

 private:
  int fd_;
};

class StdoutSink final : public Sink {
 public:
  StdoutSink() {
    const char* no_colour = std::getenv("NO_COLOR");
    // An empty NO_COLOR counts as unset. The choice is made once, at construction.
    colour_ = no_colour == nullptr || *no_colour == '\0';
  }
  void write_line(std::string_view line) noexcept override { write_all(STDOUT_FILENO, line); }
  bool colour() const noexcept override { return colour_; }

 private:
  bool colour_;
};

}  // namespace

std::unique_ptr<Sink> open_file_sink(const std::string& path) {
  // O_APPEND places each write at the current end of the file, even if something else is appending
  // to it. The mode limits a newly created file to its owner and leaves an existing file's
  // permissions alone.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  return std::make_unique<FileSink>(fd);
}

std::unique_ptr<Sink> stdout_sink() { return std::make_unique<StdoutSink>(); }

void Logger::write(Level level, std::string_view target, std::string_view message,
                   std::span<const Field> fields) noexcept {
  try {
    // Formatting happens before the lock is taken, so threads wait for each other only while
    // writing.
    std::string line = format_line(std::chrono::system_clock::now(), level, target, message, fields, sink_->colour());
    // Keeps lines from mixing when a sink needs several system calls for one of them.
    std::lock_guard lock(mutex_);
    sink_->write_line(line);
  } catch (...) {
    // A record that cannot be formatted (out of memory) is lost.
  }
}

bool install(std::unique_ptr<Logger> logger) noexcept {
  Logger* expected = nullptr;
  // Succeeds only while no logger is installed. On failure the unique_ptr still owns the new
  // logger and destroys it on return.
  if (!installed.compare_exchange_strong(expected, logger.get())) return false;
  logger.release();  // lives for the rest of the process
  return true;
}

bool enabled(Level level, std::string_view target) noexcept {
  if (Logger* logger = installed.load(std::memory_order_acquire)) return logger->enabled(level, target);
  // Without a logger, only warnings and errors are let through.
  return level >= Level::warn;
}

void write(Level level, std::string_view target, std::string_view message) noexcept {
  write(level, target, message, {});
}

void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) noexcept {
  if (Logger* logger = installed.load(std::memory_order_acquire)) {
    logger->write(level, target, message, fields);
    return;
  }
  try {
    auto line = format_line(std::chrono::system_clock::now(), level, target, message, fields);
    std::fwrite(line.data(), 1, line.size(), stderr);
  } catch (...) {
  }
}

// ---- Log file -----------------------------------------------------------------------------------

bool remove_oversized_log(const std::string& path) noexcept {
  // The overloads taking an error code report failures without throwing, which this noexcept
  // function relies on.
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  // A missing or unreadable file counts as not removed, and a file of exactly the maximum size is
  // kept.
  if (ec || size <= max_log_file_size) return false;
  // True only if this call deleted the file; remove returns false when it has disappeared in the
  // meantime.
  return std::filesystem::remove(path, ec) && !ec;
}

}  // namespace runtime::log
