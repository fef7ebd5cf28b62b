#pragma once
// A response body read into a string, for Beast's parser. An answer of known length is read
// straight into a string of that size. One without (a chunked sync answer of megabytes) is
// gathered in blocks and joined once at the end: a string grown to fit is zero-filled before
// each piece is copied in, and every doubling copies all of it again into a newly mapped block
// whose pages fault in afresh.
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace matrix::core {

struct GatheredStringBody {
  using value_type = std::string;

  // Below the size from which the allocator maps blocks on their own: the blocks are taken from
  // and given back to the heap, not mapped and faulted in for each answer.
  static constexpr std::size_t block_size = 64 * 1024;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      ec = {};
      if (!length) return;
      if (*length > body_.max_size()) {
        ec = boost::beast::http::error::buffer_overflow;
        return;
      }
      body_.reserve(static_cast<std::size_t>(*length));
      known_length_ = true;
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      ec = {};
      std::size_t taken = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        const char* data = static_cast<const char*>(b.data());
        const std::size_t size = b.size();
        if (size > body_.max_size() - gathered_) {
          ec = boost::beast::http::error::buffer_overflow;
          return taken;
        }
        if (known_length_)
          body_.append(data, size);
        else
          gather(data, size);
        gathered_ += size;
        taken += size;
      }
      return taken;
    }

    void finish(boost::beast::error_code& ec) {
      ec = {};
      if (blocks_.empty()) return;
      body_.reserve(gathered_);
      for (const std::string& block : blocks_) body_.append(block);
      blocks_.clear();
    }

   private:
    void gather(const char* data, std::size_t size) {
      while (size > 0) {
        if (blocks_.empty() || blocks_.back().size() == block_size) {
          blocks_.emplace_back();
          blocks_.back().reserve(block_size);
        }
        std::string& block = blocks_.back();
        const std::size_t n = std::min(size, block_size - block.size());
        block.append(data, n);
        data += n;
        size -= n;
      }
    }

    value_type& body_;
    bool known_length_ = false;
    std::size_t gathered_ = 0;
    std::vector<std::string> blocks_;
  };
};

}  // namespace matrix::core
