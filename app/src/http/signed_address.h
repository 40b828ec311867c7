#pragma once
// Transfers to the signed addresses the cloud service hands out. The
// address itself authorises them, so they carry neither the bearer token
// nor the client-version header, and they have no overall deadline: a 2 GiB
// upload takes as long as it takes. A connect time-out and a low-speed
// abort end a peer that stops answering. The query of a signed address is a
// credential: only its host and path may reach a text or a log.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/src/http/client.h"
#include "app/src/http/message.h"

namespace torvex::http {

struct SignedTransferLimits {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  /// No byte moving for this long (under 1 byte/s for 60 s) ends the
  /// transfer as timed out.
  std::chrono::milliseconds stall{std::chrono::seconds(60)};
};

/// The process's client for signed addresses: no default headers.
Client& signed_address_client();

/// A `method` request to `url` with the limits and no deadline.
Request signed_request(std::string method, std::string url,
                       const SignedTransferLimits& limits = {});

/// "host" or "host:port" of `url`; "<invalid url>" when it does not parse.
std::string url_host_for_log(std::string_view url);
/// The path of `url` without query and fragment; "<invalid url>" likewise.
std::string url_path_for_log(std::string_view url);

inline constexpr std::size_t kUploadReadSize = 4096;

/// Called after every piece read with the bytes read so far.
using ReadCounter = std::function<void(std::uint64_t read_so_far)>;

/// A body of exactly `length` bytes of the open file, read in 4,096-byte
/// pieces; a file that ends early fails the transfer, bytes past `length`
/// (a file that grew) are never read. The reader owns the file.
BodyReader file_body_reader(std::FILE* file, std::uint64_t length, ReadCounter counter);

/// Opens `path` for reading; the system's error text on failure.
std::expected<std::FILE*, std::string> open_for_upload(const std::filesystem::path& path);

}  // namespace torvex::http
