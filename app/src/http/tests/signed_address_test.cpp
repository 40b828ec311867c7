// What a signed address may show of itself, and the body read from a file.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/src/http/signed_address.h"

namespace torvex::http {
namespace {

TEST(SignedAddressForLog, HostAndPathOnlyNeverQueryOrUser) {
  struct Case {
    std::string url, host, path;
  };
  const Case cases[] = {
      {"https://bucket.example.test/a/b.mp4?sig=SECRET&x=1", "bucket.example.test", "/a/b.mp4"},
      {"http://127.0.0.1:8443/up?X-Sig=SECRET#frag", "127.0.0.1:8443", "/up"},
      {"https://user:SECRET@host.test/p", "host.test", "/p"},
      {"https://[::1]:9/o?SECRET", "[::1]:9", "/o"},
      {"https://host.test?SECRET", "host.test", "/"},
      {"file:///tmp/x?SECRET", "<invalid url>", "/tmp/x"},
      {"not an address SECRET", "<invalid url>", "<invalid url>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_host_for_log(c.url), c.host);
    EXPECT_EQ(url_path_for_log(c.url), c.path);
  }
}

TEST(FileBodyReader, ReadsExactlyTheLengthInSmallPiecesAndFailsWhenShort) {
  std::FILE* file = std::tmpfile();
  std::string bytes(10'000, 'x');
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::rewind(file);
  std::vector<std::uint64_t> counts;
  auto reader = file_body_reader(file, 9'000, [&](std::uint64_t n) { counts.push_back(n); });
  EXPECT_EQ(reader.length, 9'000u);
  std::string out(16'384, '\0');
  auto first = reader.read(out);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 9'000u);  // the rest of the grown file stays unread
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{4096, 8192, 9000}));
  auto end = reader.read(out);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);

  std::FILE* short_file = std::tmpfile();
  std::fwrite(bytes.data(), 1, 100, short_file);
  std::rewind(short_file);
  auto short_reader = file_body_reader(short_file, 5'000, {});
  auto got = short_reader.read(out);
  EXPECT_FALSE(got);
}

}  // namespace
}  // namespace torvex::http
