#pragma once
// A response body read into a string, for Beast's parser. An answer of known length is read
// straight into a string of that size. One without (the homeserver sends every answer in chunks of
// a few kilobytes, a first sync's in megabytes) grows in the heap while it is small; once it is
// larger, the string reserves room for the largest answer the client accepts. That room is address
// space only, and the text is never copied again, where a string left to double copies all of it
// each time, and blocks joined at the end copy it once more.
//
// The pages of a large body are asked for ahead of the copy, a megabyte at a time: a page the copy
// faults in on its own costs over ten times as much (16 µs against 1 µs on the machines we
// measure), and a first sync brings thousands of them.
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include <algorithm>
#include <cstdint>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

namespace matrix::core {

struct GatheredStringBody {
  using value_type = std::string;

  // Up to this size an answer without a length grows like any string, in the heap.
  static constexpr std::size_t small_answer_bytes = 64 * 1024;
  // The room a larger one reserves: the client's default limit for an answer. One larger still
  // grows from there as strings do.
  static constexpr std::size_t large_answer_reservation = 64 * 1024 * 1024;
  // How far ahead of the copy a large body's pages are asked for.
  static constexpr std::size_t prefault_step = 1024 * 1024;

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
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      ec = {};
      std::size_t taken = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        const char* data = static_cast<const char*>(b.data());
        const std::size_t size = b.size();
        if (size > body_.max_size() - body_.size()) {
          ec = boost::beast::http::error::buffer_overflow;
          return taken;
        }
        const std::size_t needed = body_.size() + size;
        if (needed > small_answer_bytes) {
          if (needed > body_.capacity()) body_.reserve(std::max(needed, large_answer_reservation));
          prefault(needed);
        }
        body_.append(data, size);
        taken += size;
      }
      return taken;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    // Makes sure the body's pages up to `needed` (and a step beyond, within its capacity) are
    // there before the copy writes into them. Pages already there are left as they are.
    void prefault(std::size_t needed) {
#ifdef MADV_POPULATE_WRITE
      if (body_.data() != prefaulted_buffer_) {
        prefaulted_buffer_ = body_.data();
        prefaulted_ = body_.size();
      }
      if (needed <= prefaulted_ || !can_prefault_) return;
      const std::size_t end = std::min(body_.capacity(), std::max(needed, prefaulted_ + prefault_step));
      const auto base = reinterpret_cast<std::uintptr_t>(body_.data());
      const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
      // Whole pages only, none before the body's first byte: a page cut at either end is
      // faulted in by the copy itself, or asked for with the next step.
      std::uintptr_t from = (base + prefaulted_) & ~(page - 1);
      if (from < base) from += page;
      const std::uintptr_t to = (base + end) & ~(page - 1);
      // A kernel without it (before Linux 5.14) refuses; the copy then faults the pages in.
      if (to > from && madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) != 0)
        can_prefault_ = false;
      prefaulted_ = end;
#else
      (void)needed;
#endif
    }

    value_type& body_;
    const char* prefaulted_buffer_ = nullptr;
    std::size_t prefaulted_ = 0;
    bool can_prefault_ = true;
  };
};

}  // namespace matrix::core
