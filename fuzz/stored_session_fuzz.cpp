// The stored-session record read back at start-up: a damaged or hand-edited record is refused,
// never half read, and every record the reader accepts writes back to text that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/core/stored_session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto record = velto::parse_stored_session(text);
  if (!record) return 0;
  if (!velto::is_store_name(record->store_dir)) std::abort();
  const auto again = velto::parse_stored_session(velto::stored_session_to_json(*record));
  if (!again || *again != *record) std::abort();
  return 0;
}
