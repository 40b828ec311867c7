#pragma once
// Bodies the account side exchanges with the cloud service: the five request
// bodies (written compact), the answers (read whole), the error and upgrade
// bodies of failed answers, and the account records' interface forms.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/src/base/uuid.h"
#include "core/src/json/record.h"
#include "core/src/json/time_tuple.h"
#include "core/src/json/uuid_codec.h"

namespace torvex::records {

/// The device name every sign-in sends.
inline constexpr std::string_view kDeviceName = "Torvexd Desktop";

/// Sign-in and registration.
struct CredentialsRequest {
  std::string email;
  std::string password;
  std::optional<std::string> device_name = std::string(kDeviceName);
};

/// Provider sign-in with the ticket of the deep link.
struct OAuthExchangeRequest {
  std::string ticket;
  std::optional<std::string> email;
  std::optional<std::string> device_name = std::string(kDeviceName);
};

/// Session refresh and sign-out.
struct RefreshRequest {
  std::string refresh_token;
};

/// Linking a provider account.
struct ConnectionExchangeRequest {
  std::string ticket;
};

struct AccountDeletionRequest {
  std::string confirm_email;
};

/// The signed-in user; the id is written back in the canonical form.
struct UserResponse {
  base::Uuid id;
  std::string email;
  std::int64_t bytes_used = 0;
  json::TimeTuple created_at;

  bool operator==(const UserResponse&) const = default;
};

/// Answer of sign-in, registration, provider sign-in and refresh. Read only:
/// it carries both tokens, so it has no writer at all.
struct AuthResponse {
  UserResponse user;
  std::string access_token;
  std::string refresh_token;
  std::string token_type;
  json::TimeTuple expires_at;
};

struct OAuthStartResponse {
  std::string authorization_url;

  bool operator==(const OAuthStartResponse&) const = default;
};

struct ConnectedAccountResponse {
  std::string provider;
  std::optional<std::string> provider_username;
  std::optional<std::string> avatar_url;
  json::TimeTuple connected_at;

  bool operator==(const ConnectedAccountResponse&) const = default;
};

struct ConnectionsResponse {
  bool has_password = false;
  std::vector<ConnectedAccountResponse> accounts;

  bool operator==(const ConnectionsResponse&) const = default;
};

struct AccountStatusResponse {
  UserResponse user;
  std::optional<json::TimeTuple> cloud_retention_until;
  std::optional<json::TimeTuple> deletion_requested_at;
  std::optional<json::TimeTuple> delete_after;
  std::uint64_t cloud_clip_count = 0;
  std::int64_t cloud_bytes_used = 0;

  bool operator==(const AccountStatusResponse&) const = default;
};

struct AccountDeletionResponse {
  AccountStatusResponse account;

  bool operator==(const AccountDeletionResponse&) const = default;
};

/// The body of an error answer.
struct ApiErrorBody {
  std::string error;

  bool operator==(const ApiErrorBody&) const = default;
};

/// The body of a 426 answer.
struct UpgradeRequiredBody {
  std::optional<std::string> minimum_version;

  bool operator==(const UpgradeRequiredBody&) const = default;
};

/// The provider sign-in body: the ticket trimmed; the e-mail trimmed, or
/// null when missing or blank (it is not lower-cased or validated here).
OAuthExchangeRequest oauth_exchange_request(std::string_view ticket,
                                            std::optional<std::string_view> email);

/// Compact request bodies (sent as "application/json"); they cannot fail.
std::string request_body(const CredentialsRequest& request);
std::string request_body(const OAuthExchangeRequest& request);
std::string request_body(const RefreshRequest& request);
std::string request_body(const ConnectionExchangeRequest& request);
std::string request_body(const AccountDeletionRequest& request);

/// An error body read from the answer text; nullopt for any text that is not
/// one (empty, not JSON, no string `error`): that is never an error itself.
std::optional<ApiErrorBody> read_api_error_body(std::string_view text);
/// A 426 body; nullopt when it does not read.
std::optional<UpgradeRequiredBody> read_upgrade_required_body(std::string_view text);

}  // namespace torvex::records

namespace torvex::json {

template <>
struct RecordDesc<records::CredentialsRequest> {
  using R = records::CredentialsRequest;
  static constexpr std::string_view name = "CredentialsRequest";
  static constexpr auto fields =
      std::make_tuple(required("email", &R::email), required("password", &R::password),
                      optional("device_name", &R::device_name));
};

template <>
struct RecordDesc<records::OAuthExchangeRequest> {
  using R = records::OAuthExchangeRequest;
  static constexpr std::string_view name = "OAuthExchangeRequest";
  static constexpr auto fields =
      std::make_tuple(required("ticket", &R::ticket), optional("email", &R::email),
                      optional("device_name", &R::device_name));
};

template <>
struct RecordDesc<records::RefreshRequest> {
  using R = records::RefreshRequest;
  static constexpr std::string_view name = "RefreshRequest";
  static constexpr auto fields = std::make_tuple(required("refresh_token", &R::refresh_token));
};

template <>
struct RecordDesc<records::ConnectionExchangeRequest> {
  using R = records::ConnectionExchangeRequest;
  static constexpr std::string_view name = "ConnectionExchangeRequest";
  static constexpr auto fields = std::make_tuple(required("ticket", &R::ticket));
};

template <>
struct RecordDesc<records::AccountDeletionRequest> {
  using R = records::AccountDeletionRequest;
  static constexpr std::string_view name = "AccountDeletionRequest";
  static constexpr auto fields = std::make_tuple(required("confirm_email", &R::confirm_email));
};

template <>
struct RecordDesc<records::UserResponse> {
  using R = records::UserResponse;
  static constexpr std::string_view name = "UserResponse";
  static constexpr auto fields = std::make_tuple(
      required("id", &R::id), required("email", &R::email), required("bytes_used", &R::bytes_used),
      required("created_at", &R::created_at));
};

template <>
struct RecordDesc<records::AuthResponse> {
  using R = records::AuthResponse;
  static constexpr std::string_view name = "AuthResponse";
  static constexpr auto fields = std::make_tuple(
      required("user", &R::user), required("access_token", &R::access_token),
      required("refresh_token", &R::refresh_token), required("token_type", &R::token_type),
      required("expires_at", &R::expires_at));
};

// Read only: tokens must never be written anywhere, so there is no write().
template <>
struct Codec<records::AuthResponse> {
  static Result<void> read(Reader& r, records::AuthResponse& out);
};

template <>
struct RecordDesc<records::OAuthStartResponse> {
  using R = records::OAuthStartResponse;
  static constexpr std::string_view name = "OAuthStartResponse";
  static constexpr auto fields =
      std::make_tuple(required("authorization_url", &R::authorization_url));
};

template <>
struct RecordDesc<records::ConnectedAccountResponse> {
  using R = records::ConnectedAccountResponse;
  static constexpr std::string_view name = "ConnectedAccountResponse";
  static constexpr auto fields = std::make_tuple(
      required("provider", &R::provider), optional("provider_username", &R::provider_username),
      optional("avatar_url", &R::avatar_url), required("connected_at", &R::connected_at));
};

template <>
struct RecordDesc<records::ConnectionsResponse> {
  using R = records::ConnectionsResponse;
  static constexpr std::string_view name = "ConnectionsResponse";
  static constexpr auto fields = std::make_tuple(required("has_password", &R::has_password),
                                                 required("accounts", &R::accounts));
};

template <>
struct RecordDesc<records::AccountStatusResponse> {
  using R = records::AccountStatusResponse;
  static constexpr std::string_view name = "AccountStatusResponse";
  static constexpr auto fields = std::make_tuple(
      required("user", &R::user), optional("cloud_retention_until", &R::cloud_retention_until),
      optional("deletion_requested_at", &R::deletion_requested_at),
      optional("delete_after", &R::delete_after),
      required("cloud_clip_count", &R::cloud_clip_count),
      required("cloud_bytes_used", &R::cloud_bytes_used));
};

template <>
struct RecordDesc<records::AccountDeletionResponse> {
  using R = records::AccountDeletionResponse;
  static constexpr std::string_view name = "AccountDeletionResponse";
  static constexpr auto fields = std::make_tuple(required("account", &R::account));
};

template <>
struct RecordDesc<records::ApiErrorBody> {
  using R = records::ApiErrorBody;
  static constexpr std::string_view name = "ApiErrorBody";
  static constexpr auto fields = std::make_tuple(required("error", &R::error));
};

template <>
struct RecordDesc<records::UpgradeRequiredBody> {
  using R = records::UpgradeRequiredBody;
  static constexpr std::string_view name = "UpgradeRequiredBody";
  static constexpr auto fields = std::make_tuple(optional("minimum_version", &R::minimum_version));
};

}  // namespace torvex::json
