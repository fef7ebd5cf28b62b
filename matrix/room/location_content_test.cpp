#include "matrix/room/location_content.hpp"

#include <gtest/gtest.h>

namespace matrix::room {
namespace {

using nlohmann::json;

TEST(LocationContent, GeoUriAndBodyRows) {
  struct Row {
    double lat, lon;
    std::optional<double> accuracy;
    const char* uri;
    const char* body;
  };
  const std::vector<Row> rows = {
      {52.52, 13.405, std::nullopt, "geo:52.520000,13.405000", "Location: 52.52000, 13.40500"},
      {-33.8688, 151.2093, 12.5, "geo:-33.868800,151.209300;u=12", "Location: -33.86880, 151.20930"},
      {10, -0.0000001, 13.5, "geo:10.000000,-0.000000;u=14", "Location: 10.00000, -0.00000"},
      {0, 0, 0, "geo:0.000000,0.000000;u=0", "Location: 0.00000, 0.00000"},
      // Out of range values are written like any other; a negative accuracy keeps its sign.
      {123.4, 500, -3.2, "geo:123.400000,500.000000;u=-3", "Location: 123.40000, 500.00000"},
      // Rounding follows the exact binary value: 0.0000125 lies just above its tie and rounds up;
      // an accuracy of 0.5 is an exact tie and goes to the even 0.
      {0.0000125, 2.675, 1e20, "geo:0.000013,2.675000;u=100000000000000000000", "Location: 0.00001, 2.67500"},
      {1.0000005, -179.999999999, 0.5, "geo:1.000001,-180.000000;u=0", "Location: 1.00000, -180.00000"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.uri);
    EXPECT_EQ(format_geo_uri(r.lat, r.lon, r.accuracy), r.uri);
    EXPECT_EQ(location_body(r.lat, r.lon, std::nullopt), r.body);
  }
}

TEST(LocationContent, DescriptionIsTheBodyAndTravelsWithTheLocation) {
  EXPECT_EQ(location_body(1, 2, std::string(" Home ")), " Home ");
  EXPECT_EQ(location_body(1, 2, std::string()), "");

  const std::string uri = format_geo_uri(1, 2, std::nullopt);
  EXPECT_EQ(location_content("Home", uri, std::string("Home")),
            (json{{"msgtype", "m.location"},
                  {"body", "Home"},
                  {"geo_uri", "geo:1.000000,2.000000"},
                  {"org.matrix.msc1767.text", "Home"},
                  {"org.matrix.msc3488.location", {{"uri", "geo:1.000000,2.000000"}, {"description", "Home"}}},
                  {"org.matrix.msc3488.asset", {{"type", "m.self"}}}}));
  const json without = location_content("Location: 1.00000, 2.00000", uri, std::nullopt);
  EXPECT_EQ(without["org.matrix.msc3488.location"], (json{{"uri", "geo:1.000000,2.000000"}}));
  EXPECT_EQ(without["org.matrix.msc1767.text"], "Location: 1.00000, 2.00000");
  // An empty description is still a description.
  EXPECT_EQ(location_content("", uri, std::string())["org.matrix.msc3488.location"]["description"], "");
}

}  // namespace
}  // namespace matrix::room
