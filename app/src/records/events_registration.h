#pragma once
// Registers the event payload records in the dev tool's record table.

namespace torvex::records {

void register_event_records();

}  // namespace torvex::records
