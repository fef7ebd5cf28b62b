#pragma once
// Matrix identifiers: user ids, room ids, room aliases, event ids, device ids, server names and
// content (mxc) URIs. Each type can only hold text that passed its parser, so code that takes a
// UserId never has to check it again. parse() throws IdError (a matrix::Error of kind invalid)
// with a short reason; try_parse() returns nullopt instead.
#include "matrix/core/error.hpp"

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace matrix::core {

class IdError : public Error {
 public:
  explicit IdError(std::string message) : Error(Kind::invalid, std::move(message)) {}
};

// The longest identifier the Matrix grammar allows, in bytes.
inline constexpr std::size_t kMaxIdLength = 255;

// Server name: a DNS name or IPv4 address of the characters [A-Za-z0-9.-] (1 to 255), or an
// IPv6 literal in brackets, optionally followed by ":" and a port of 1 to 5 digits (≤ 65535).
bool is_valid_server_name(std::string_view text) noexcept;

namespace detail {
// Common storage of an identifier: the validated text, compared and hashed as text.
template <typename Self>
class IdText {
 public:
  const std::string& str() const noexcept { return text_; }
  operator std::string_view() const noexcept { return text_; }
  friend bool operator==(const IdText& a, const IdText& b) noexcept { return a.text_ == b.text_; }
  friend auto operator<=>(const IdText& a, const IdText& b) noexcept { return a.text_ <=> b.text_; }

  static std::optional<Self> try_parse(std::string_view text) noexcept {
    try {
      return Self::parse(text);
    } catch (const IdError&) {
      return std::nullopt;
    }
  }

 protected:
  IdText() = default;
  explicit IdText(std::string text) : text_(std::move(text)) {}
  std::string text_;
};
}  // namespace detail

class ServerName : public detail::IdText<ServerName> {
 public:
  static ServerName parse(std::string_view text);
  // The host part: a DNS name, an IPv4 address or a bracketed IPv6 literal.
  std::string_view host() const noexcept;
  std::optional<std::uint16_t> port() const noexcept;

 private:
  using IdText::IdText;
};

// "@localpart:server". The localpart may use the historical character set (every printable
// ASCII character but ":"), which servers still hold for old accounts.
class UserId : public detail::IdText<UserId> {
 public:
  static UserId parse(std::string_view text);
  std::string_view localpart() const noexcept;
  std::string_view server_name() const noexcept;
  // True when the localpart uses only the characters new accounts may use: [a-z0-9._=/+-].
  bool is_strict() const noexcept;

 private:
  using IdText::IdText;
};

// "!opaque:server", or "!opaque" (room versions whose ids carry no server name).
class RoomId : public detail::IdText<RoomId> {
 public:
  static RoomId parse(std::string_view text);
  // Empty when the id carries no server name.
  std::string_view server_name() const noexcept;

 private:
  using IdText::IdText;
};

// "#localpart:server"; the localpart may hold any character but ":" and NUL.
class RoomAliasId : public detail::IdText<RoomAliasId> {
 public:
  static RoomAliasId parse(std::string_view text);
  std::string_view localpart() const noexcept;
  std::string_view server_name() const noexcept;

 private:
  using IdText::IdText;
};

// "$opaque" (with or without a server name, depending on the room version).
class EventId : public detail::IdText<EventId> {
 public:
  static EventId parse(std::string_view text);

 private:
  using IdText::IdText;
};

// Opaque text chosen by the server or the client: non-empty, at most 255 bytes, no control
// characters.
class DeviceId : public detail::IdText<DeviceId> {
 public:
  static DeviceId parse(std::string_view text);

 private:
  using IdText::IdText;
};

// "mxc://server/media-id", the media id of the characters [A-Za-z0-9_-].
class MxcUri : public detail::IdText<MxcUri> {
 public:
  static MxcUri parse(std::string_view text);
  std::string_view server_name() const noexcept;
  std::string_view media_id() const noexcept;

 private:
  using IdText::IdText;
};

}  // namespace matrix::core

namespace matrix {
using core::DeviceId;
using core::EventId;
using core::IdError;
using core::MxcUri;
using core::RoomAliasId;
using core::RoomId;
using core::ServerName;
using core::UserId;
}  // namespace matrix

template <typename T>
  requires std::is_base_of_v<matrix::core::detail::IdText<T>, T>
struct std::hash<T> {
  std::size_t operator()(const T& id) const noexcept { return std::hash<std::string>{}(id.str()); }
};
