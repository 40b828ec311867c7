#pragma once
// Registers the account bodies and interface forms in the dev tool's record table.

namespace torvex::records {

void register_cloud_auth_records();

}  // namespace torvex::records
