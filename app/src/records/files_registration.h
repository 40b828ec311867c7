#pragma once
// Registers the persisted files' and caches' records in the dev tool's record table.

namespace torvex::records {

void register_files_records();

}  // namespace torvex::records
