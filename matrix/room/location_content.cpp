#include "matrix/room/location_content.hpp"

#include <cstdio>

namespace matrix::room {

using nlohmann::json;

namespace {

// printf's fixed-point conversion rounds the exact binary value, ties to even, and keeps "-0".
std::string fixed(double value, int digits) {
  char buffer[400];  // the longest double in fixed point has 309 digits before the point
  const int n = std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

std::string format_geo_uri(double latitude, double longitude, std::optional<double> accuracy) {
  std::string uri = "geo:" + fixed(latitude, 6) + "," + fixed(longitude, 6);
  if (accuracy) uri += ";u=" + fixed(*accuracy, 0);
  return uri;
}

std::string location_body(double latitude, double longitude, const std::optional<std::string>& description) {
  if (description) return *description;
  return "Location: " + fixed(latitude, 5) + ", " + fixed(longitude, 5);
}

json location_content(std::string_view body, std::string_view geo_uri, const std::optional<std::string>& description) {
  json location = {{"uri", geo_uri}};
  if (description) location["description"] = *description;
  return {
      {"msgtype", "m.location"},
      {"body", body},
      {"geo_uri", geo_uri},
      {"org.matrix.msc1767.text", body},
      {"org.matrix.msc3488.location", std::move(location)},
      {"org.matrix.msc3488.asset", {{"type", kSelfAsset}}},
  };
}

}  // namespace matrix::room
