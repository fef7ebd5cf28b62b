#pragma once
// MIME types of files that are sent: the type a sender names, parsed as RFC 2045 writes it, or the
// type that a file name's extension stands for.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace matrix::media {

struct MimeType {
  std::string type;     // lower case: "image"
  std::string subtype;  // lower case: "png"
  std::vector<std::pair<std::string, std::string>> parameters;  // names lower case, values as written

  std::string essence() const { return type + "/" + subtype; }
  // The type as it is sent: the essence, then "; name=value" for each parameter (quoted when the
  // value is not a token).
  std::string str() const;
  friend bool operator==(const MimeType&, const MimeType&) = default;
};

// "type/subtype" with optional "; name=value" parameters (a value a token or a quoted string),
// white space allowed around the separators; nullopt for anything else.
std::optional<MimeType> parse_mime_type(std::string_view text);

// The type of a file name's extension (the text after its last ".", or the whole name when it has
// none, compared without regard to ASCII case); application/octet-stream for an unknown one.
MimeType mime_type_for_file_name(std::string_view file_name);

}  // namespace matrix::media
