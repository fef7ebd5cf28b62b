/*
 * Supplies random bytes from OpenSSL through the RandomSource interface, with one instance shared
 * by the whole process.
 */
#include "matrix/crypto/random.hpp"

#include <openssl/rand.h>

#include <climits>

#include "matrix/crypto/error.hpp"

namespace matrix::crypto {
namespace {

class SystemRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    while (!out.empty()) {
      // RAND_bytes takes an int count, so larger buffers are filled in pieces of at most INT_MAX
      // bytes.
      const std::size_t n = out.size() > INT_MAX ? INT_MAX : out.size();
      if (RAND_bytes(out.data(), static_cast<int>(n)) != 1)
        throw CryptoError(CryptoError::Kind::library, "random generator failed");
      out = out.subspan(n);
    }
  }
};

}  // namespace

RandomSource& system_random() {
  static SystemRandom instance;
  return instance;
}

}  // namespace matrix::crypto
