// A sync response from the server, read and applied to real stores: the text is parsed as the
// client parses an answer, checked and read into typed form, then written into a state store and
// an event cache. A response the reader refuses changes nothing; one it accepts must apply and
// leave its position stored.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "matrix/core/error.hpp"
#include "matrix/core/json.hpp"
#include "matrix/sync/apply.hpp"

namespace {

namespace fs = std::filesystem;
using namespace matrix;

void check(bool ok) {
  if (!ok) std::abort();
}

// One pair of stores for the whole run, in a folder removed at exit; responses accumulate in
// them as they would over a session.
struct Stores {
  fs::path dir;
  std::unique_ptr<store::StateStore> state;
  std::unique_ptr<store::EventCacheStore> events;

  Stores() {
    std::string tmpl = (fs::temp_directory_path() / "velto-fuzz-sync-XXXXXX").string();
    check(mkdtemp(tmpl.data()) != nullptr);
    dir = tmpl;
    state = std::make_unique<store::StateStore>(dir / store::StateStore::file_name, "fuzz");
    events = std::make_unique<store::EventCacheStore>(dir / store::EventCacheStore::file_name, "fuzz");
  }
  ~Stores() {
    state.reset();
    events.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

Stores& stores() {
  static Stores s;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json body;
  try {
    body = core::parse_json_object(text, "the sync answer");
  } catch (const matrix::Error&) {
    return 0;
  }
  sync::SyncResponse response;
  try {
    response = sync::parse_sync_response(std::move(body));
  } catch (const sync::MalformedResponse&) {
    return 0;
  }
  auto& s = stores();
  const auto changes = sync::apply_sync_response(response, "@me:example.org", *s.state, *s.events);
  check(changes.pos == response.pos);
  check(s.state->value(sync::pos_key) == response.pos);
  return 0;
}
