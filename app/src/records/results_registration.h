#pragma once
// Registers the command results in the dev tool's record table.

namespace torvex::records {

void register_result_records();

}  // namespace torvex::records
