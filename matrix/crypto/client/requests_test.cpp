/*
 * Runs a table with one request of each kind through the conversion and compares method, path,
 * body and repeat setting with the expected values. The upload is then converted a second time
 * with device keys added, because the table covers it only without them.
 */
#include "matrix/crypto/client/requests.hpp"

#include <gtest/gtest.h>

namespace matrix::crypto {
namespace {

using nlohmann::json;

TEST(MachineRequests, EachKindBecomesItsEndpoint) {
  KeysUploadRequest upload;
  upload.one_time_keys = {{"signed_curve25519:AAAB", {{"key", "k"}}}};
  KeysClaimRequest claim;
  claim.one_time_keys["@a:x"]["DEV"] = "signed_curve25519";
  ToDeviceRequest to_device{"m.room_key.withheld", {{"@a:x", {{"DEV", {{"code", "m.no_olm"}}}}}}};
  struct Case {
    OutgoingRequest request;
    core::Method method;
    std::vector<std::string> path;
    json body;
    core::Repeat repeat;
  };
  // Neither the query nor the claim sets a timeout here, so the 10000 in their expected bodies
  // pins the default of those request types. In the same way by_method pins what the result holds
  // when the conversion leaves the repeat setting alone.
  const std::vector<Case> cases = {
      {{"u1", upload}, core::Method::post, {"_matrix", "client", "v3", "keys", "upload"},
       {{"one_time_keys", upload.one_time_keys}}, core::Repeat::by_method},
      {{"q1", KeysQueryRequest{{"@a:x", "@b:y"}}}, core::Method::post, {"_matrix", "client", "v3", "keys", "query"},
       {{"device_keys", {{"@a:x", json::array()}, {"@b:y", json::array()}}}, {"timeout", 10000}}, core::Repeat::by_method},
      {{"c1", claim}, core::Method::post, {"_matrix", "client", "v3", "keys", "claim"},
       {{"one_time_keys", {{"@a:x", {{"DEV", "signed_curve25519"}}}}}, {"timeout", 10000}}, core::Repeat::by_method},
      // The event type and the transaction id are path segments, encoded when the request is sent.
      {{"txn/1", to_device}, core::Method::put, {"_matrix", "client", "v3", "sendToDevice", "m.room_key.withheld", "txn/1"},
       {{"messages", to_device.messages}}, core::Repeat::always},
  };
  for (const Case& c : cases) {
    const core::ApiRequest api = to_api_request(c.request);
    EXPECT_EQ(api.method, c.method) << c.request.id;
    EXPECT_EQ(api.path, c.path) << c.request.id;
    // Ends the test when there is no body, since the comparison after it dereferences the value.
    ASSERT_TRUE(api.body) << c.request.id;
    EXPECT_EQ(*api.body, c.body) << c.request.id;
    EXPECT_EQ(api.repeat, c.repeat) << c.request.id;
  }
  // Device keys go up only when the request carries them.
  upload.device_keys = json{{"user_id", "@me:x"}};
  // Indexing a JSON object with a missing name gives null, so an upload without device keys fails
  // the comparison here instead of throwing.
  EXPECT_EQ((*to_api_request({"u2", upload}).body)["device_keys"], *upload.device_keys);
}

}  // namespace
}  // namespace matrix::crypto
