#pragma once
// The HTTP form of the encryption machine's requests.
#include "matrix/core/api.hpp"
#include "matrix/crypto/machine/requests.hpp"

namespace matrix::crypto {

core::ApiRequest to_api_request(const OutgoingRequest& request);

}  // namespace matrix::crypto
