// The loops that turn "some bytes" reads and writes into exact ones: an
// interrupted system call is retried (never a stop), a read that ends early and a write that takes
// nothing are errors. Shared by the raw disk, the partition sources and the
// GPT destinations, whose single calls differ.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "core/cancellation.hpp"
#include "core/error.hpp"

namespace morva::disk {

// Fills `buffer` with `read_some(rest)` calls (each a Result<size_t>); an end
// before it is full is UnexpectedEof with `short_message`.
template <typename ReadSome>
Status read_exact_with(std::span<std::uint8_t> buffer, const char* short_message, ReadSome&& read_some) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    Result<std::size_t> got = read_some(buffer.subspan(filled));
    if (!got) {
      if (is_retryable_interruption(got.error())) continue;
      return std::unexpected(std::move(got).error());
    }
    if (*got == 0) return fail(ErrorKind::UnexpectedEof, short_message);
    filled += std::min(*got, buffer.size() - filled);
  }
  return {};
}

// Writes all of `bytes` with `write_some(rest)` calls (each a Result<size_t>);
// `count(n)` (a Status) sees every accepted count and may refuse it.
template <typename WriteSome, typename Count>
Status write_all_with(std::span<const std::uint8_t> bytes, WriteSome&& write_some, Count&& count) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    Result<std::size_t> put = write_some(bytes.subspan(done));
    if (!put) {
      if (is_retryable_interruption(put.error())) continue;
      return std::unexpected(std::move(put).error());
    }
    if (*put == 0) return fail(ErrorKind::WriteZero, "destination accepted zero bytes");
    MORVA_CHECK(count(*put));
    done += std::min(*put, bytes.size() - done);
  }
  return {};
}

}  // namespace morva::disk
