#include "core/src/base/large_buffer.h"

#include <sys/mman.h>

#include <cstdint>

namespace torvex::base {

void advise_huge_pages(void* data, std::size_t bytes) {
  if (data == nullptr || bytes < kLargeBufferBytes) return;
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (start + bytes) & ~(kHuge - 1);
  if (end <= begin) return;
  // Only pages not yet touched are affected; a refusal changes nothing.
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void reserve_large(std::string& text, std::size_t bytes) {
  if (bytes <= text.capacity()) return;
  if (bytes < kLargeBufferBytes) {
    text.reserve(bytes);
    return;
  }
  // Advised before the old text is copied in, so the copy lands on huge
  // pages too.
  std::string grown;
  grown.reserve(bytes);
  advise_huge_pages(grown.data(), grown.capacity());
  grown.append(text);
  text = std::move(grown);
}

}  // namespace torvex::base
