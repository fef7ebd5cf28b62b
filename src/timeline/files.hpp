#pragma once
// Files between the user's computer and a conversation: "send_files" (one attachment, or a gallery
// of several, with an optional caption and reply) and "save_media" (the whole content of a media
// key written to a path the user chose). Both take paths from the page, so only the main window
// may call them (the command table says so).
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "matrix/media/mime.hpp"
#include "matrix/media/upload.hpp"
#include "matrix/room/attachment_content.hpp"
#include "src/lib/commands.hpp"

namespace velto {

// One file of "send_files" as the page describes it.
struct FileSpec {
  std::optional<std::string> path;
  std::optional<std::vector<std::uint8_t>> bytes;
  std::optional<std::string> name;
  std::optional<std::string> mime;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint64_t> duration_ms;
  std::vector<float> waveform;
  bool voice = false;
};

// The "files" argument: an array of FileSpec objects (other keys ignored). Throws ArgError with
// the invalid-arguments text for anything that does not fit its field.
std::vector<FileSpec> read_file_specs(std::string_view command, std::string_view key, const Payload& payload);

// What is known of one file before its content is read: where it comes from, its name, type
// and size.
struct FilePlan {
  matrix::media::UploadSource source;
  std::string name;
  matrix::media::MimeType mime;
  std::uint64_t size = 0;
  matrix::room::AttachmentFacts facts;
};

// The name (the given one, else the path's last component with "/" and "\" as separators, else
// "file"), the type (the given one when it parses, else by the name's extension) and the size
// (from the file system: nothing is read). Throws "nothing to send" for a spec with neither path
// nor bytes, "couldn't read <path>" (with the system's reason) for a path that cannot be read.
FilePlan plan_file(const FileSpec& spec);

boost::asio::awaitable<std::string> cmd_send_files(std::shared_ptr<Engine> engine, CommandCall call);
boost::asio::awaitable<std::string> cmd_save_media(std::shared_ptr<Engine> engine, CommandCall call);

}  // namespace velto
