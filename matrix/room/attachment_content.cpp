/*
 * Turns what is known of a file into message JSON in two steps. build_attachment_info picks the
 * kind and keeps the fields that suit it; once the caller has put that result into an
 * UploadedFile, attachment_content or gallery_content writes it out. Both writers share the same
 * helpers, so a gallery item describes its file just as a single attachment does. No state is kept
 * between calls.
 */
#include "matrix/room/attachment_content.hpp"

#include <cmath>

#include "matrix/media/attachment.hpp"
#include "matrix/room/markdown.hpp"
#include "runtime/text.hpp"

namespace matrix::room {

using nlohmann::json;

namespace {

constexpr std::uint64_t kLargestMatrixInteger = (1ull << 53) - 1;

// Writes whatever is set without looking at the kind, so leaving out unsuitable fields is up to
// whoever filled the info. Unset fields are omitted, not written as null.
json info_json(const UploadedFile& file) {
  const auto& i = file.info;
  json info{{"mimetype", file.mimetype}};
  if (i.size) info["size"] = *i.size;
  if (i.width) info["w"] = *i.width;
  if (i.height) info["h"] = *i.height;
  if (i.duration_ms) info["duration"] = *i.duration_ms;
  return info;
}

void put_source(json& content, const media::MediaSource& source) {
  if (const auto* file = std::get_if<media::EncryptedFile>(&source))
    content["file"] = media::encrypted_file_to_json(*file);
  else
    content["url"] = std::get<std::string>(source);
}

// Overwrites "body", so it has to run after the default body is in place.
void put_caption(json& content, const Caption& caption) {
  content["body"] = caption.body;
  if (caption.formatted_body) {
    content["format"] = "org.matrix.custom.html";
    content["formatted_body"] = *caption.formatted_body;
  }
}

}  // namespace

AttachmentInfo build_attachment_info(const AttachmentFacts& facts, std::string_view top, std::uint64_t size) {
  AttachmentInfo info;
  if (facts.voice)
    info.kind = AttachmentKind::voice;
  else if (top == "image")
    info.kind = AttachmentKind::image;
  else if (top == "video")
    info.kind = AttachmentKind::video;
  else if (top == "audio")
    info.kind = AttachmentKind::audio;
  else
    info.kind = AttachmentKind::file;
  // 9007199254740991 is still written; one byte more leaves the size unset, and the message goes
  // without it.
  if (size <= kLargestMatrixInteger) info.size = size;
  const bool timed = info.kind == AttachmentKind::voice || info.kind == AttachmentKind::video ||
                     info.kind == AttachmentKind::audio;
  const bool sized = info.kind == AttachmentKind::image || info.kind == AttachmentKind::video;
  if (timed) info.duration_ms = facts.duration_ms;
  if (sized) {
    info.width = facts.width;
    info.height = facts.height;
  }
  // The facts hold a plain vector, so a voice message without samples gets an empty waveform, not
  // an unset one.
  if (info.kind == AttachmentKind::voice) info.waveform = facts.waveform;
  return info;
}

std::vector<int> scale_waveform(const std::vector<float>& samples) {
  std::vector<int> out;
  out.reserve(samples.size());
  for (float s : samples) {
    // NaN fails the comparison and becomes 0, as does minus infinity; plus infinity becomes 1024.
    if (!std::isfinite(s)) {
      out.push_back(s > 0 ? 1024 : 0);
      continue;
    }
    // Clamped before the cast, because converting a double outside the range of int is undefined.
    // 1.7 gives 1741, then 1024.
    double scaled = std::round(static_cast<double>(s) * 1024.0);
    out.push_back(static_cast<int>(std::clamp(scaled, 0.0, 1024.0)));
  }
  return out;
}

std::optional<Caption> build_caption(const std::optional<std::string>& text) {
  if (!text || velto::text::is_blank(*text)) return std::nullopt;
  return Caption{*text, render_markdown(*text)};
}

std::string_view attachment_msgtype(AttachmentKind kind) {
  switch (kind) {
    case AttachmentKind::voice:
    case AttachmentKind::audio:
      return "m.audio";
    case AttachmentKind::image:
      return "m.image";
    case AttachmentKind::video:
      return "m.video";
    case AttachmentKind::file:
      break;
  }
  return "m.file";
}

json attachment_content(const UploadedFile& file, const std::optional<Caption>& caption) {
  json content{{"msgtype", attachment_msgtype(file.info.kind)}, {"body", file.filename}, {"filename", file.filename}};
  if (caption) put_caption(content, *caption);
  put_source(content, file.source);
  content["info"] = info_json(file);
  // Voice and audio share "m.audio", so these blocks are what tells a voice message apart.
  if (file.info.kind == AttachmentKind::voice) {
    json audio{{"waveform", scale_waveform(file.info.waveform.value_or(std::vector<float>{}))}};
    if (file.info.duration_ms) audio["duration"] = *file.info.duration_ms;
    content["org.matrix.msc1767.audio"] = std::move(audio);
    content["org.matrix.msc3245.voice"] = json::object();
  }
  return content;
}

bool is_gallery_msgtype(std::string_view msgtype) { return msgtype == gallery_msgtype || msgtype == "m.gallery"; }

json gallery_content(const std::vector<UploadedFile>& files, const std::optional<Caption>& caption) {
  json content{{"msgtype", gallery_msgtype}, {"body", ""}};
  if (caption) put_caption(content, *caption);
  // Starts as an array so that no files give [] and not null. A voice file in a gallery gets no
  // waveform or voice block.
  json items = json::array();
  for (const auto& file : files) {
    json item{{"itemtype", attachment_msgtype(file.info.kind)}, {"body", file.filename}, {"filename", file.filename}};
    put_source(item, file.source);
    item["info"] = info_json(file);
    items.push_back(std::move(item));
  }
  content["items"] = std::move(items);
  return content;
}

}  // namespace matrix::room
