// The keychain over the Secret Service. Items live in the default collection
// with the two attributes "service" and "account"; the schema name is stored
// but not matched, so a search on the attributes alone finds them.
#include <libsecret/secret.h>

#include <array>
#include <mutex>
#include <string>

#include "core/platform/host_key_store/host_key_store_names.h"
#include "core/platform/host_key_store/keychain.h"

namespace qv::platform {
namespace {

// The schema is built once and stays in static storage, so the returned pointer stays good for
// every call in this file.
const SecretSchema* file_key_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = names::kSecretSchemaName;
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    // An entry with a null name ends the attribute list.
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Kept as a std::string because the variadic libsecret calls need a null-terminated C string.
const std::string& service_text() {
  static const std::string s(names::kKeychainService);
  return s;
}

// Takes ownership of err and frees it, so a caller must not touch err afterwards. The message is
// copied into text before that. A null err or a null message gives "unknown failure", as in
// "secret service lookup: unknown failure".
QvError from_gerror(GError* err, std::string_view what) {
  std::string text(what);
  text += ": ";
  text += err != nullptr && err->message != nullptr ? err->message : "unknown failure";
  if (err != nullptr) g_error_free(err);
  return QvError(ErrorKind::Keystore, std::move(text));
}

}  // namespace

Result<crypto::SecretBytes> keychain_get(std::string_view item_name) {
  const std::string account(item_name);
  GError* err = nullptr;
  // The attribute names and values are untyped variadic arguments, so they must be C strings in
  // pairs that match the schema, closed by a null.
  SecretValue* value = secret_password_lookup_binary_sync(file_key_schema(), nullptr, &err, "service",
                                                          service_text().c_str(), "account", account.c_str(),
                                                          nullptr);
  // The error is looked at before the value, because a missing item also gives a null value but
  // sets no error.
  if (err != nullptr) {
    if (value != nullptr) secret_value_unref(value);
    return std::unexpected(from_gerror(err, "secret service lookup"));
  }
  if (value == nullptr) return fail(ErrorKind::Keystore, "no such item");
  gsize len = 0;
  const gchar* data = secret_value_get(value, &len);
  // The data pointer belongs to value, so the bytes must be copied before the unref below.
  auto out = crypto::SecretBytes::copy_of({reinterpret_cast<const std::uint8_t*>(data), len});
  secret_value_unref(value);
  return out;
}

Status keychain_set(std::string_view item_name, crypto::ByteView data) {
  const std::string account(item_name);
  // secret_value_new copies the bytes; libsecret wipes its copy when freed.
  SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                        static_cast<gssize>(data.size()), "application/octet-stream");
  GError* err = nullptr;
  // Storing with the same attributes replaces the existing item's data.
  const gboolean ok = secret_password_store_binary_sync(
      file_key_schema(), SECRET_COLLECTION_DEFAULT, names::kSecretItemLabel, value, nullptr, &err, "service",
      service_text().c_str(), "account", account.c_str(), nullptr);
  // Our reference is dropped before the result is examined, so the failure returns below cannot
  // leak it.
  secret_value_unref(value);
  if (err != nullptr) return std::unexpected(from_gerror(err, "secret service store"));
  // Covers a store that reports no success and yet sets no error.
  if (!ok) return fail(ErrorKind::Keystore, "secret service store: refused");
  return {};
}

// Deletion is best effort: an error is freed and dropped, and the caller learns nothing of it.
void keychain_delete(std::string_view item_name) {
  const std::string account(item_name);
  GError* err = nullptr;
  secret_password_clear_sync(file_key_schema(), nullptr, &err, "service", service_text().c_str(), "account",
                             account.c_str(), nullptr);
  if (err != nullptr) g_error_free(err);
}

bool keychain_probe() {
  // The round trip of store, read back, compare and delete runs once per process, on the first
  // call. Its answer is then kept, so a false from a keychain that was unavailable at that moment
  // stays false until the process ends.
  static const bool answer = [] {
    const std::string name = std::string(names::kKeychainItemPrefix) + std::string(names::kKeychainProbeSuffix);
    std::array<std::uint8_t, 32> probe{};
    probe.fill(names::kProbeByte);
    // Nothing was stored if this fails, so there is nothing to delete.
    if (!keychain_set(name, probe)) return false;
    auto back = keychain_get(name);
    const bool same = back.has_value() && crypto::equal_ct(back->view(), probe);
    // The comparison is finished first, and the probe item is deleted whether or not the bytes
    // matched.
    keychain_delete(name);
    return same;
  }();
  return answer;
}

}  // namespace qv::platform
