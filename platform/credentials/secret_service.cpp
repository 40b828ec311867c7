#include "platform/credentials/secret_service.h"

#include <libsecret/secret.h>

namespace torvex::platform::credentials::secret_service {
namespace {

const SecretSchema* schema() {
  static const SecretSchema kSchema = {TORVEX_APP_IDENTIFIER ".Credential",
                                       SECRET_SCHEMA_DONT_MATCH_NAME,
                                       {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

// Takes ownership of the error.
std::string describe(GError* error, std::string_view fallback) {
  if (!error) return std::string(fallback);
  std::string text = error->message ? error->message : std::string(fallback);
  g_error_free(error);
  return text;
}

}  // namespace

std::expected<void, std::string> connect() {
  GError* error = nullptr;
  // Opening a session asks the service itself to answer, so a bus without
  // one fails here rather than at the first read.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!service) return std::unexpected(describe(error, "the Secret Service cannot be reached"));
  g_object_unref(service);
  return {};
}

std::expected<std::string, Error> lookup(std::string_view target, std::string_view user) {
  std::string t(target);
  std::string u(user);
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "target",
                                                          t.c_str(), "user", u.c_str(), nullptr);
  if (error) return std::unexpected(Error{ErrorKind::Failure, describe(error, "lookup failed")});
  if (!value) return std::unexpected(Error{ErrorKind::NoEntry, "no entry"});
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string blob(bytes, length);
  secret_value_unref(value);
  return blob;
}

std::expected<void, Error> store(std::string_view target, std::string_view user,
                                 std::string_view blob) {
  // The store replaces only items of its own schema, so one another tool
  // stored would stay beside the new one and be read first: every item of
  // the entry goes, then the one is added.
  if (auto cleared = clear(target, user); !cleared) return cleared;
  std::string t(target);
  std::string u(user);
  SecretValue* value =
      secret_value_new(blob.data(), static_cast<gssize>(blob.size()), "application/octet-stream");
  GError* error = nullptr;
  gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT,
                                                  "Torvexd sign-in", value, nullptr, &error,
                                                  "target", t.c_str(), "user", u.c_str(), nullptr);
  secret_value_unref(value);
  if (!ok) return std::unexpected(Error{ErrorKind::Failure, describe(error, "store failed")});
  return {};
}

std::expected<void, Error> clear(std::string_view target, std::string_view user) {
  std::string t(target);
  std::string u(user);
  GError* error = nullptr;
  // False without an error means nothing matched: already gone.
  secret_password_clear_sync(schema(), nullptr, &error, "target", t.c_str(), "user", u.c_str(),
                             nullptr);
  if (error) return std::unexpected(Error{ErrorKind::Failure, describe(error, "delete failed")});
  return {};
}

}  // namespace torvex::platform::credentials::secret_service
