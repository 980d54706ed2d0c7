// Large text buffers: a manifest text runs to hundreds of megabytes, so its buffers are created
// without zero-filling and with huge pages asked for before they are first touched.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <string>

namespace brindlex {

// Asks for huge pages on a buffer not yet touched: faulting tens of megabytes in 4 KiB at a time
// costs more than formatting them.
inline void advise_huge_pages(char* data, std::size_t size) {
  constexpr std::uintptr_t kHuge = 2u << 20;
  if (size < 2 * kHuge) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// A string of `size` bytes whose first bytes are written by `fill`; the rest is left uninitialised
// for the caller to overwrite.
template <class Fill>
std::string fresh_buffer(std::size_t size, Fill&& fill) {
  std::string out;
  out.reserve(size);
  advise_huge_pages(out.data(), size);
  out.resize_and_overwrite(size, [&](char* d, std::size_t n) {
    fill(d);
    return n;
  });
  return out;
}

}  // namespace brindlex
