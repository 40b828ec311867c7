/*
 * Wraps two Media Foundation factory calls so that success with a null object also becomes an
 * error, leaving callers with either an error or a non-null pointer.
 */
#include "app/src/adapters/recording/native_encoder/mf_factories.h"

#include "platform/win32/wide.h"

namespace torvex::adapters::recording::native_encoder {

namespace mf = platform::media_foundation;
using platform::win32::Error;

std::expected<std::shared_ptr<mf::MediaType>, Error> mf_create_media_type() {
  auto type = mf::mf_create_media_type();
  if (!type) {
    return std::unexpected(type.error());
  }
  if (*type == nullptr) {
    // The call reported no failure, so there is no code to pass on; callers must test the
    // expected, not look for a nonzero code.
    return std::unexpected(Error{0});
  }
  return *type;
}

std::expected<std::shared_ptr<mf::SinkWriter>, Error> mf_create_sink_writer_from_url(
    std::optional<std::string_view> output_path, std::shared_ptr<mf::Attributes> attributes) {
  // An absent path and an empty one become the same text here.
  std::u16string url = platform::win32::to_wide_nul(output_path.value_or(""));
  auto writer = mf::mf_create_sink_writer_from_url(url, std::move(attributes));
  if (!writer) {
    return std::unexpected(writer.error());
  }
  if (*writer == nullptr) {
    return std::unexpected(Error{0});
  }
  return *writer;
}

}  // namespace torvex::adapters::recording::native_encoder
