/*
 * Enters the account records in the dev tool's record table, one `register_record` call per type.
 * The records must be writable as well as readable, which is why a type with a read-only codec has
 * no row.
 */
#include "app/src/records/cloud_auth_registration.h"

#include "app/src/records/cloud_auth.h"
#include "app/src/records/registry.h"

namespace torvex::records {

// AuthResponse is left out: it carries both tokens and has no writer.
void register_cloud_auth_records() {
  // The text repeats the `name` in the type's `RecordDesc`; keep the two equal when renaming or
  // adding a record.
  register_record<CredentialsRequest>("CredentialsRequest");
  register_record<OAuthExchangeRequest>("OAuthExchangeRequest");
  register_record<RefreshRequest>("RefreshRequest");
  register_record<ConnectionExchangeRequest>("ConnectionExchangeRequest");
  register_record<AccountDeletionRequest>("AccountDeletionRequest");
  register_record<UserResponse>("UserResponse");
  register_record<OAuthStartResponse>("OAuthStartResponse");
  register_record<ConnectedAccountResponse>("ConnectedAccountResponse");
  register_record<ConnectionsResponse>("ConnectionsResponse");
  register_record<AccountStatusResponse>("AccountStatusResponse");
  register_record<AccountDeletionResponse>("AccountDeletionResponse");
  register_record<ApiErrorBody>("ApiErrorBody");
  register_record<UpgradeRequiredBody>("UpgradeRequiredBody");
}

}  // namespace torvex::records
