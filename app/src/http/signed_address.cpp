/*
 * Prepares requests to signed addresses, feeds files into their bodies and cuts addresses down to
 * what may be logged. An upload opens its file with open_for_upload() and hands it to
 * file_body_reader(), which takes over closing it. The two log helpers parse the address and
 * return a fixed marker on failure, so unparsed input is never echoed.
 */
#include "app/src/http/signed_address.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace torvex::http {

namespace {

constexpr std::string_view kInvalidUrl = "<invalid url>";

// The null check matters because a shared_ptr runs its deleter even for a null pointer, which
// fclose does not accept.
struct FileCloser {
  void operator()(std::FILE* file) const {
    if (file) std::fclose(file);
  }
};

}  // namespace

Client& signed_address_client() {
  // Never destroyed: completions of a transfer may still run at exit.
  static Client* client = new Client(ClientOptions{});
  return *client;
}

Request signed_request(std::string method, std::string url, const SignedTransferLimits& limits) {
  Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.deadline = kNoDeadline;
  request.connect_timeout = limits.connect_timeout;
  request.stall_timeout = limits.stall;
  return request;
}

std::string url_host_for_log(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  // An address can parse and still lack a host part, as "mailto:x" does.
  if (!parsed || !parsed->has_authority()) return std::string(kInvalidUrl);
  std::string host(parsed->encoded_host_address());
  // The host address comes without brackets; they go back on so the port stays distinguishable, as
  // in "[::1]:9".
  if (parsed->host_type() == boost::urls::host_type::ipv6) host = "[" + host + "]";
  if (host.empty()) return std::string(kInvalidUrl);
  if (parsed->has_port()) host += ":" + std::string(parsed->port());
  return host;
}

std::string url_path_for_log(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::string(kInvalidUrl);
  std::string path(parsed->encoded_path());
  return path.empty() ? "/" : path;
}

BodyReader file_body_reader(std::FILE* file, std::uint64_t length, ReadCounter counter) {
  // Shared ownership because std::function needs a copyable callable. Copies of the reader share
  // both the file position and the count below, so the two stay in step.
  auto owned = std::shared_ptr<std::FILE>(file, FileCloser{});
  auto read_so_far = std::make_shared<std::uint64_t>(0);
  BodyReader reader;
  reader.length = length;
  reader.read = [owned, read_so_far, length, counter = std::move(counter)](
                    std::span<char> out) -> std::expected<std::size_t, std::string> {
    std::size_t filled = 0;
    while (filled < out.size() && *read_so_far < length) {
      // With a length of 10,000 and a span of 16,384 the reads are 4,096, 4,096 and 1,808 bytes.
      // The next call then returns 0, the end signal.
      std::size_t want =
          std::min<std::uint64_t>({kUploadReadSize, out.size() - filled, length - *read_so_far});
      std::size_t got = std::fread(out.data() + filled, 1, want, owned.get());
      // `want` is at least 1 here, so zero bytes means a read error or an early end of file, and
      // ferror() tells them apart.
      if (got == 0) {
        if (std::ferror(owned.get())) {
          return std::unexpected(std::system_category().message(errno));
        }
        return std::unexpected(std::string("the file ended before its announced size"));
      }
      filled += got;
      *read_so_far += got;
      if (counter) counter(*read_so_far);
    }
    return filled;
  };
  return reader;
}

std::expected<std::FILE*, std::string> open_for_upload(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return std::unexpected(std::system_category().message(errno));
  // Our reads are already buffered by the transfer; stdio's copy is waste.
  std::setvbuf(file, nullptr, _IONBF, 0);
  return file;
}

}  // namespace torvex::http
