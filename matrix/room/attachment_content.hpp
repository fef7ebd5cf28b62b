#pragma once
// The content of the messages that carry files: one attachment (a file, an image, a video, an
// audio clip or a voice message) or a gallery of several, each with the information receivers show
// before they download it, and an optional caption written in Markdown. Every function here is
// pure; uploading belongs to matrix/media/upload.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "matrix/media/source.hpp"

namespace matrix::room {

enum class AttachmentKind { voice, image, video, audio, file };

// What a message says about its file. Only the fields of its kind are set:
// voice: duration, size, waveform; image: height, width, size; video: duration, height, width,
// size; audio: duration, size; file: size.
struct AttachmentInfo {
  AttachmentKind kind = AttachmentKind::file;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::vector<float>> waveform;  // amplitudes 0..1 as the recorder measured them
  friend bool operator==(const AttachmentInfo&, const AttachmentInfo&) = default;
};

// What the sender knows of a file besides its bytes.
struct AttachmentFacts {
  bool voice = false;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint64_t> duration_ms;
  std::vector<float> waveform;
};

// The kind: voice when asked for, otherwise by the MIME type's top-level type ("image", "video",
// "audio"), otherwise a file. The size is left out from 2^53 bytes on, beyond what a Matrix integer
// carries.
AttachmentInfo build_attachment_info(const AttachmentFacts& facts, std::string_view mime_top_level_type,
                                     std::uint64_t size);

// The amplitudes a voice message carries: each 0..1 sample times 1024, rounded and kept within
// 0..1024 (receivers divide by 1024); NaN counts as 0.
std::vector<int> scale_waveform(const std::vector<float>& samples);

// A caption: the text as written, and its Markdown rendering when it has formatting.
struct Caption {
  std::string body;
  std::optional<std::string> formatted_body;
  friend bool operator==(const Caption&, const Caption&) = default;
};

// None for no text or one of only white space; otherwise the caption.
std::optional<Caption> build_caption(const std::optional<std::string>& text);

// One uploaded file as a message names it.
struct UploadedFile {
  std::string filename;
  std::string mimetype;  // as sent in "info"
  media::MediaSource source;
  AttachmentInfo info;
};

// The message type of a kind: voice messages are "m.audio".
std::string_view attachment_msgtype(AttachmentKind kind);

// An m.room.message content with one file: "msgtype", "body" (the caption, or the file name when
// there is none), "filename", the caption's "format"/"formatted_body", "url" or "file", and "info"
// (mimetype and the fields of the kind; "duration" in milliseconds). A voice message also carries
// the "org.matrix.msc1767.audio" block (duration and the scaled waveform) and
// "org.matrix.msc3245.voice". No relation.
nlohmann::json attachment_content(const UploadedFile& file, const std::optional<Caption>& caption);

// The message type galleries are sent with; receivers also know them by the stable name.
inline constexpr std::string_view gallery_msgtype = "dm.filament.gallery";
bool is_gallery_msgtype(std::string_view msgtype);

// A gallery of several files in one message: msgtype `gallery_msgtype`, the caption as
// "body" (empty without one) with its formatting, and "items", one per file in order, each with
// "itemtype", "body" (the file name), "filename", "url" or "file", and "info".
nlohmann::json gallery_content(const std::vector<UploadedFile>& files, const std::optional<Caption>& caption);

}  // namespace matrix::room
