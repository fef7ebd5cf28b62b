/*
 * Carries queued attachments from a stored JSON record to finished message content.
 * attachment_upload_record writes the record and attachment_echo_content builds the content shown
 * before anything is uploaded. Later carry_attachment_upload parses the record, uploads the staged
 * files one after another, rebuilds the content with their sources and discards the staged copies.
 * discard_attachment_upload drops those copies without sending. The writing and reading helpers
 * must agree on key names and kind names, since the record is the only link between them.
 */
#include "matrix/media/attachment_upload.hpp"

#include "matrix/client.hpp"
#include "matrix/core/error.hpp"
#include "matrix/room/actions.hpp"

namespace matrix::media {

using nlohmann::json;

namespace {

// These names are stored in the record and read back by kind_from, so a new kind has to be added
// to both. The switch falls through to "file" for a value it does not list.
const char* kind_name(room::AttachmentKind kind) {
  switch (kind) {
    case room::AttachmentKind::voice: return "voice";
    case room::AttachmentKind::image: return "image";
    case room::AttachmentKind::video: return "video";
    case room::AttachmentKind::audio: return "audio";
    case room::AttachmentKind::file: break;
  }
  return "file";
}

room::AttachmentKind kind_from(const std::string& name) {
  if (name == "voice") return room::AttachmentKind::voice;
  if (name == "image") return room::AttachmentKind::image;
  if (name == "video") return room::AttachmentKind::video;
  if (name == "audio") return room::AttachmentKind::audio;
  if (name == "file") return room::AttachmentKind::file;
  throw Error(Error::Kind::protocol, "invalid upload record: unknown kind " + name);
}

// Unset values are left out instead of written as null; info_from tests for the key alone, and a
// null there would fail its conversion.
json info_json(const room::AttachmentInfo& info) {
  json j{{"kind", kind_name(info.kind)}};
  if (info.duration_ms) j["duration_ms"] = *info.duration_ms;
  if (info.size) j["size"] = *info.size;
  if (info.width) j["width"] = *info.width;
  if (info.height) j["height"] = *info.height;
  if (info.waveform) j["waveform"] = *info.waveform;
  return j;
}

// A missing kind or a value of the wrong type throws a JSON exception, which read_record turns
// into a protocol error.
room::AttachmentInfo info_from(const json& j) {
  room::AttachmentInfo info;
  info.kind = kind_from(j.at("kind").get<std::string>());
  if (j.contains("duration_ms")) info.duration_ms = j["duration_ms"].get<std::uint64_t>();
  if (j.contains("size")) info.size = j["size"].get<std::uint64_t>();
  if (j.contains("width")) info.width = j["width"].get<std::uint32_t>();
  if (j.contains("height")) info.height = j["height"].get<std::uint32_t>();
  if (j.contains("waveform")) info.waveform = j["waveform"].get<std::vector<float>>();
  return info;
}

// One file becomes an ordinary attachment message, more become a gallery. The echo and the final
// content both come through here, so they take the same form.
json content_of(const std::vector<room::UploadedFile>& files, const std::optional<room::Caption>& caption) {
  return files.size() == 1 ? room::attachment_content(files.front(), caption) : room::gallery_content(files, caption);
}

// What the message says besides its files comes from the content queued with it: its caption
// (which an edit of the unsent message may have changed), its mentions and its relation.
void take_over_text(json& content, const json& shown) {
  for (const char* key : {"body", "filename", "format", "formatted_body", "m.mentions", "m.relates_to"}) {
    if (auto it = shown.find(key); it != shown.end())
      content[key] = *it;
    else
      content.erase(key);
  }
}

struct Record {
  std::vector<AttachmentPlan> files;
  std::optional<room::Caption> caption;
};

// Reports JSON failures as a protocol Error, so callers handle a single error type. An Error
// raised inside, such as the one for an unknown kind, passes through unchanged.
Record read_record(const json& record) {
  try {
    Record out;
    for (const auto& f : record.at("files"))
      out.files.push_back({StagedUpload::from_json(f.at("staged")), f.at("mimetype").get<std::string>(),
                           info_from(f.at("info"))});
    // The caption key must be present, but a value that is not an object, such as null, means
    // there is no caption.
    if (const auto& c = record.at("caption"); c.is_object()) {
      room::Caption caption{c.at("body").get<std::string>(), std::nullopt};
      if (c.contains("formatted_body")) caption.formatted_body = c["formatted_body"].get<std::string>();
      out.caption = std::move(caption);
    }
    if (out.files.empty()) throw Error(Error::Kind::protocol, "invalid upload record: no files");
    return out;
  } catch (const json::exception& e) {
    throw Error(Error::Kind::protocol, std::string("invalid upload record: ") + e.what());
  }
}

}  // namespace

json attachment_upload_record(const std::vector<AttachmentPlan>& files, const std::optional<room::Caption>& caption) {
  json list = json::array();
  for (const auto& f : files)
    list.push_back({{"staged", f.staged.to_json()}, {"mimetype", f.mimetype}, {"info", info_json(f.info)}});
  // Stays null without a caption, because read_record looks the key up with at() and would reject
  // a record that lacked it.
  json c = nullptr;
  if (caption) {
    c = {{"body", caption->body}};
    if (caption->formatted_body) c["formatted_body"] = *caption->formatted_body;
  }
  return {{"files", std::move(list)}, {"caption", std::move(c)}};
}

json attachment_echo_content(const std::vector<AttachmentPlan>& files, const std::optional<room::Caption>& caption) {
  std::vector<room::UploadedFile> shown;
  for (const auto& f : files) shown.push_back({f.staged.filename, f.mimetype, std::string(), f.info});
  return content_of(shown, caption);
}

// The arguments are taken by value because the coroutine outlives the calling expression; the
// shared pointer keeps the client alive across the suspensions.
boost::asio::awaitable<json> carry_attachment_upload(std::shared_ptr<Client> client, std::string room_id, json record,
                                                     json shown) {
  auto parsed = read_record(record);
  // Asked now and not taken from the record, since encryption may have been switched on after the
  // files were staged. The check below then stops a file staged in the clear from reaching an
  // encrypted room.
  const bool encrypted_room = co_await room::is_encrypted(client, room_id);
  std::vector<room::UploadedFile> files;
  for (const auto& f : parsed.files) {
    if (encrypted_room && !f.staged.encrypted)
      throw Error(Error::Kind::state, "the room is encrypted now: " + f.staged.filename + " was not sent");
    if (!std::filesystem::exists(f.staged.file))
      throw Error(Error::Kind::state, "the file to upload is gone: " + f.staged.filename);
    // A failure here leaves the loop before the discard step, so files already uploaded in this
    // run still have their staged copies.
    auto uri = co_await upload_staged(client, f.staged);
    files.push_back({f.staged.filename, f.mimetype, uploaded_source(f.staged, uri), f.info});
  }
  json content = content_of(files, parsed.caption);
  // The recorded caption stands when no content object was queued; otherwise the queued text wins.
  if (shown.is_object()) take_over_text(content, shown);
  // Comes last, once all uploads have succeeded and the content is built, because nothing can be
  // uploaded again after its staged copy is gone.
  for (const auto& f : parsed.files) discard_staged_upload(f.staged);
  co_return content;
}

void discard_attachment_upload(const json& record) {
  try {
    // The loop binds to a member of the temporary Record, which keeps the whole Record alive until
    // the loop ends. An unreadable record throws before the first discard and is ignored, so
    // cleanup of a broken record does not fail the caller.
    for (const auto& f : read_record(record).files) discard_staged_upload(f.staged);
  } catch (const Error&) {
  }
}

}  // namespace matrix::media
