#pragma once
// Registers the clip, upload and share bodies in the dev tool's record table.

namespace torvex::records {

void register_cloud_clips_records();

}  // namespace torvex::records
