/*
 * Adds three event payload types to the process-wide table by name; running it again replaces the
 * same entries.
 */
#include "app/src/records/events_registration.h"

#include "app/src/records/events.h"
#include "app/src/records/registry.h"

namespace torvex::records {

void register_event_records() {
  register_record<FailureMessagePayload>("FailureMessagePayload");
  register_record<MicLevel>("MicLevel");
  register_record<ModelDownloadProgress>("ModelDownloadProgress");
}

}  // namespace torvex::records
