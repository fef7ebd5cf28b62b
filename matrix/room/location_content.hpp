#pragma once
// The content of a location message, and the geo URI that static and live locations carry.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace matrix::room {

// "geo:<lat>,<lon>" with 6 digits after the point, then ";u=<accuracy>" rounded to a whole
// number when an accuracy is given. Fixed-point, ties to even, a minus sign kept on a value that
// rounds to zero.
std::string format_geo_uri(double latitude, double longitude, std::optional<double> accuracy);

// The description when there is one (even empty), else "Location: <lat>, <lon>" with 5 digits
// after the point.
std::string location_body(double latitude, double longitude, const std::optional<std::string>& description);

// The asset type a location is sent with: the sender's own position.
inline constexpr std::string_view kSelfAsset = "m.self";

// An "m.location" message content: the body and geo URI in both the classic and the extensible
// form, the description when there is one, no zoom level, time stamp or relation.
nlohmann::json location_content(std::string_view body, std::string_view geo_uri,
                                 const std::optional<std::string>& description);

}  // namespace matrix::room
