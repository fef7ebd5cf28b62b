/*
 * Sends files into a timeline and saves received media to a path. cmd_send_files reads its
 * arguments, plans each file, checks every size, stages the files and hands them to the send as
 * one upload; the plans carry each file's source, name and type from step to step. cmd_save_media
 * loads the media first and then writes it in chunks. File reading and writing run through
 * runtime::blocking, and a failed send discards the staged copies.
 */
#include "src/timeline/files.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "matrix/crypto/random.hpp"
#include "matrix/media/attachment_upload.hpp"
#include "matrix/media/client.hpp"
#include "matrix/room/actions.hpp"
#include "matrix/send/timeline_actions.hpp"
#include "matrix/timeline/timeline.hpp"
#include "runtime/executor.hpp"
#include "src/core/engine.hpp"
#include "src/lib/results.hpp"
#include "src/media/load_media.hpp"
#include "src/timeline/views.hpp"

namespace velto {

using nlohmann::json;

namespace {

// Never returns, and the readers below rely on that: they go on to convert the value without a
// check of their own.
[[noreturn]] void field_error(std::string_view command, std::string_view key, std::string_view field,
                              const json& found, std::string_view expected) {
  throw ArgError(args_detail::wrap(command, key,
                                   fmt::format("invalid type: {}, expected {} for field `{}`", describe_json(found),
                                               expected, field)));
}

// Reads a whole number that fits T; absent and null both give nullopt. A fraction, even 3.0, is
// refused, as JSON holds it as a float. For a 32-bit field 4294967295 passes and 4294967296 is
// refused.
template <typename T>
std::optional<T> unsigned_field(std::string_view command, std::string_view key, const json& spec, const char* field,
                                std::string_view expected) {
  auto it = spec.find(field);
  if (it == spec.end() || it->is_null()) return std::nullopt;
  // The sign is checked before the conversion below, which would turn -1 into
  // 18446744073709551615.
  if (!it->is_number_integer() || (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() < 0))
    field_error(command, key, field, *it, expected);
  auto n = it->get<std::uint64_t>();
  if (n > std::numeric_limits<T>::max()) field_error(command, key, field, *it, expected);
  return static_cast<T>(n);
}

// Absent and null both give nullopt, but an empty string is kept as a value.
std::optional<std::string> string_field(std::string_view command, std::string_view key, const json& spec,
                                        const char* field) {
  auto it = spec.find(field);
  if (it == spec.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) field_error(command, key, field, *it, "a string");
  return it->get<std::string>();
}

// Checks types and ranges only. A spec with neither path nor bytes passes here and is refused by
// plan_file.
FileSpec read_file_spec(std::string_view command, std::string_view key, const json& spec) {
  if (!spec.is_object()) field_error(command, key, "files", spec, "struct FileSpec");
  FileSpec out;
  out.path = string_field(command, key, spec, "path");
  if (auto it = spec.find("bytes"); it != spec.end() && !it->is_null()) {
    if (!it->is_array()) field_error(command, key, "bytes", *it, "a sequence");
    std::vector<std::uint8_t> bytes;
    bytes.reserve(it->size());
    for (const auto& b : *it) {
      // The tests run left to right, so the last one sees no negative number: -1 stops at the
      // second, 256 at the third.
      if (!b.is_number_integer() || (!b.is_number_unsigned() && b.get<std::int64_t>() < 0) || b.get<std::uint64_t>() > 255)
        field_error(command, key, "bytes", b, "u8");
      bytes.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
    }
    out.bytes = std::move(bytes);
  }
  out.name = string_field(command, key, spec, "name");
  out.mime = string_field(command, key, spec, "mime");
  out.width = unsigned_field<std::uint32_t>(command, key, spec, "width", "u32");
  out.height = unsigned_field<std::uint32_t>(command, key, spec, "height", "u32");
  out.duration_ms = unsigned_field<std::uint64_t>(command, key, spec, "durationMs", "u64");
  // Unlike the fields above, a null is refused here and for "voice"; only leaving the key out
  // keeps the default.
  if (auto it = spec.find("waveform"); it != spec.end()) {
    if (!it->is_array()) field_error(command, key, "waveform", *it, "a sequence");
    for (const auto& v : *it) {
      if (!v.is_number()) field_error(command, key, "waveform", v, "f32");
      out.waveform.push_back(static_cast<float>(v.get<double>()));
    }
  }
  if (auto it = spec.find("voice"); it != spec.end()) {
    if (!it->is_boolean()) field_error(command, key, "voice", *it, "a boolean");
    out.voice = it->get<bool>();
  }
  return out;
}

// The last component of a path, "/" and "\" both separating; empty when there is none.
std::string last_component(const std::string& path) {
  // "a/b.png" and "a\b.png" both give "b.png", and "a/" gives an empty name. "." and ".." name
  // folders, so they count as empty too, and plan_file then falls back to "file".
  auto cut = path.find_last_of("/\\");
  auto name = cut == std::string::npos ? path : path.substr(cut + 1);
  if (name == "." || name == "..") return {};
  return name;
}

// Writes the content to `path`, created or truncated: the system's error text on failure.
void write_media_file(const std::string& path, const matrix::media::MediaContent& content) {
  // An existing file is emptied as soon as it is opened. The mode 0666 is narrowed by the
  // process's umask, and O_CLOEXEC keeps the descriptor out of programs started by exec.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw std::system_error(errno, std::generic_category());
  try {
    content.read_chunks([&](matrix::ByteView chunk) {
      const auto* data = chunk.data();
      std::size_t left = chunk.size();
      while (left > 0) {
        // write may take fewer bytes than asked, so the loop moves on by what was written until
        // the chunk is done. EINTR means a signal came before anything was written, so the same
        // bytes are tried again.
        auto n = ::write(fd, data, left);
        if (n < 0) {
          if (errno == EINTR) continue;
          throw std::system_error(errno, std::generic_category());
        }
        data += n;
        left -= static_cast<std::size_t>(n);
      }
    });
  } catch (...) {
    ::close(fd);
    throw;
  }
  // close can report a write error that was held back until now, so its result counts. It stands
  // outside the try block, or a failure here would close the descriptor twice.
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category());
}

// Stages every file (encrypted for an encrypted room) in the order given; a failure removes what
// was staged already. Blocking: reads the files.
std::vector<matrix::media::AttachmentPlan> stage_files(std::vector<FilePlan>& plans, bool encrypt,
                                                       const std::filesystem::path& dir) {
  // Declared outside the try block so that the handler can still reach the finished copies.
  std::vector<matrix::media::AttachmentPlan> staged;
  try {
    for (auto& plan : plans) {
      auto upload = matrix::media::stage_upload(plan.source, plan.name, plan.mime.str(), encrypt, dir,
                                                matrix::crypto::system_random());
      auto info = matrix::room::build_attachment_info(plan.facts, plan.mime.type, upload.size);
      staged.push_back({std::move(upload), plan.mime.str(), std::move(info)});
      // Frees each file's bytes as soon as its copy exists, so a long list is not held in memory
      // twice. This is why the plans are passed as non-const.
      plan.source.bytes.reset();  // the staged copy holds them now
    }
  } catch (...) {
    for (const auto& s : staged) matrix::media::discard_staged_upload(s.staged);
    throw;
  }
  return staged;
}

}  // namespace

// All or nothing: the first bad entry throws and no list is returned. An empty array is accepted
// here and refused later by cmd_send_files.
std::vector<FileSpec> read_file_specs(std::string_view command, std::string_view key, const Payload& payload) {
  const json* v = args_detail::lookup(command, key, payload, false);
  if (v == nullptr) args_detail::missing(command, key);
  if (!v->is_array()) args_detail::mismatch(command, key, *v, "a sequence");
  std::vector<FileSpec> specs;
  specs.reserve(v->size());
  for (const auto& spec : *v) specs.push_back(read_file_spec(command, key, spec));
  return specs;
}

// Decides what to send, under which name and type, and measures it. When both path and bytes are
// given, the path wins.
FilePlan plan_file(const FileSpec& spec) {
  FilePlan plan;
  if (spec.path) {
    plan.source.path = std::filesystem::path(*spec.path);
  } else if (spec.bytes) {
    plan.source.bytes = std::make_shared<const matrix::Bytes>(*spec.bytes);
  } else {
    throw std::runtime_error("nothing to send");
  }
  if (spec.name) {
    plan.name = *spec.name;
  } else {
    // "/tmp/a.png" gives "a.png"; bytes without a name, or a path ending in a separator, give
    // "file".
    plan.name = spec.path ? last_component(*spec.path) : std::string();
    if (plan.name.empty()) plan.name = "file";
  }
  std::optional<matrix::media::MimeType> given;
  if (spec.mime) given = matrix::media::parse_mime_type(*spec.mime);
  // Without a given type the file name decides, so the name has to be settled first.
  plan.mime = given ? *given : matrix::media::mime_type_for_file_name(plan.name);
  // Measured now so that the caller can compare it with the server's limit before staging.
  plan.size = matrix::media::upload_source_size(plan.source);
  plan.facts.voice = spec.voice;
  plan.facts.width = spec.width;
  plan.facts.height = spec.height;
  plan.facts.duration_ms = spec.duration_ms;
  plan.facts.waveform = spec.waveform;
  return plan;
}

// The arguments are read before the first co_await, so a malformed one fails before the view is
// looked up. Files go out in the order given, with one caption and one reply target for them all.
runtime::awaitable<std::string> cmd_send_files(std::shared_ptr<Engine> engine, CommandCall call) {
  auto view_id = read_string_arg(call.name, "viewId", call.payload);
  auto specs = read_file_specs(call.name, "files", call.payload);
  auto caption_text = read_optional_string_arg(call.name, "caption", call.payload);
  auto reply_to = read_optional_string_arg(call.name, "replyTo", call.payload);
  auto timeline = co_await find_view(*engine, std::move(view_id));
  std::optional<matrix::core::EventId> replied_to;
  if (reply_to) replied_to = matrix::send::parse_reply_target(*reply_to);
  if (specs.empty()) throw std::runtime_error("no files");

  // Every file is found and measured against the server's limit before anything is read or sent.
  std::vector<FilePlan> plans;
  plans.reserve(specs.size());
  for (const auto& spec : specs) plans.push_back(plan_file(spec));
  // plan_file copied the bytes into buffers of its own, so the originals can go before the waiting
  // starts.
  specs.clear();
  auto client = timeline->owner();
  auto limit = co_await matrix::media::fetch_upload_size_limit(client);
  // One file over the limit stops the whole send while nothing has been staged yet.
  for (const auto& plan : plans) matrix::media::check_upload_size(plan.name, plan.size, limit);

  // Has to be known before staging, since it decides whether the staged copies are encrypted.
  const bool encrypt = co_await matrix::room::is_encrypted(client, timeline->room_id());
  auto dir = matrix::media::upload_staging_dir(*client);
  // The lambda refers to locals of this coroutine. They stay alive because the coroutine waits
  // here until the work is done.
  auto staged = co_await runtime::blocking([&] { return stage_files(plans, encrypt, dir); });
  auto caption = matrix::room::build_caption(caption_text);
  // Made before the send because the handler below needs it to find the staged copies.
  auto record = matrix::media::attachment_upload_record(staged, caption);
  try {
    co_await matrix::send::send_upload(timeline, "m.room.message",
                                       matrix::media::attachment_echo_content(staged, caption), record, replied_to);
  } catch (...) {
    // stage_files cleans up after its own failures; from here on the copies belong to this record,
    // and a failed send has to discard them.
    matrix::media::discard_attachment_upload(record);
    throw;
  }
  co_return result_json_null();
}

runtime::awaitable<std::string> cmd_save_media(std::shared_ptr<Engine> engine, CommandCall call) {
  auto token = read_string_arg(call.name, "token", call.payload);
  auto path = read_string_arg(call.name, "path", call.payload);
  auto client = co_await current_client(*engine);
  auto media = matrix::media::media_client(*client);
  if (!media) throw std::runtime_error("the client has no media client");
  auto loaded = co_await load_media(*media, token, std::nullopt);
  // The path is opened only once the media has loaded, so a failed load leaves an existing file as
  // it was.
  co_await runtime::blocking([&] { write_media_file(path, loaded.content); });
  co_return result_json_null();
}

}  // namespace velto
