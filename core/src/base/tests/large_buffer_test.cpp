#include "core/src/base/large_buffer.h"

#include <string>

#include <gtest/gtest.h>

namespace torvex::base {
namespace {

// A large reservation moves the text into a new buffer of its own: the
// bytes written so far must come along, and a smaller request changes nothing.
TEST(LargeBuffer, ReserveKeepsTheTextAndGrowsOnlyWhenAsked) {
  struct Case {
    std::size_t written;
    std::size_t asked;
  };
  for (const Case& c :
       {Case{0, 16}, Case{5, 1000}, Case{1000, kLargeBufferBytes - 1},
        Case{1000, kLargeBufferBytes}, Case{kLargeBufferBytes + 3, 3 * kLargeBufferBytes},
        Case{0, 2 * kLargeBufferBytes}}) {
    SCOPED_TRACE(testing::Message() << c.written << " written, " << c.asked << " asked");
    std::string text;
    for (std::size_t i = 0; i < c.written; ++i) text.push_back(static_cast<char>('a' + i % 26));
    const std::string before = text;
    reserve_large(text, c.asked);
    EXPECT_GE(text.capacity(), c.asked);
    EXPECT_EQ(text, before);
    const std::size_t capacity = text.capacity();
    reserve_large(text, c.asked / 2);
    EXPECT_EQ(text.capacity(), capacity);
    text.append(c.asked - text.size(), 'z');  // the whole capacity is writable
    EXPECT_EQ(text.compare(0, before.size(), before), 0);
  }
}

}  // namespace
}  // namespace torvex::base
