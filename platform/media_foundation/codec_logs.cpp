/*
 * Sets libavutil's global log level under call_once, so concurrent callers return only after it
 * applies.
 */
#include "platform/media_foundation/codec_logs.h"

#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

namespace torvex::platform::media_foundation {

void quiet_codec_logs() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

}  // namespace torvex::platform::media_foundation
