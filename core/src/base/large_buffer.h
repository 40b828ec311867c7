#pragma once
// Large texts written in one go (a list answer of tens of megabytes): fresh
// memory touched 4 KiB page by page costs far more than writing the bytes,
// so such buffers ask the kernel for huge pages.

#include <cstddef>
#include <string>

namespace torvex::base {

/// Buffers below this size are left to the allocator as they are.
inline constexpr std::size_t kLargeBufferBytes = std::size_t{4} << 20;

/// Asks for huge pages behind the whole 2 MiB pages of [data, data + bytes);
/// advice only, ignored where the kernel refuses it or for small ranges.
void advise_huge_pages(void* data, std::size_t bytes);

/// `text.reserve(bytes)`, with the capacity advised when it is large.
void reserve_large(std::string& text, std::size_t bytes);

}  // namespace torvex::base
