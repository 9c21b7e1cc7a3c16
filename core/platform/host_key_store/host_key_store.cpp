/*
 * Chooses, for each operation, between the registered store and the system keychain, and decides
 * whether either can be relied on. The choice follows the registration at the moment of the call,
 * not the form of the wrapped bytes, and a failing registered store is not followed by a keychain
 * attempt. Registration and probe answer sit behind separate locks and are tied together by a
 * generation number. Stores are called on a shared reference taken out of the slot, so no lock is
 * held while they work.
 */
#include "core/platform/host_key_store/host_key_store.h"

#include <array>
#include <cstdlib>
#include <system_error>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/domain/named_mutex.h"
#include "core/domain/utf8.h"
#include "core/platform/host_key_store/host_key_store_names.h"
#include "core/platform/host_key_store/keychain.h"

namespace qv::platform {
namespace {

// Store and generation change together under one lock, so a reader that copies both knows which
// registration its store belongs to.
struct HostKeyStoreSlot {
  std::shared_ptr<HostKeyStore> store;
  std::uint64_t generation = 0;  // bumped by every registration
};

// An answer counts only while its generation equals the slot's; an empty answer means that nothing
// has been probed yet.
struct ProbeCache {
  std::uint64_t generation = 0;
  std::optional<bool> answer;
};

NamedMutex<HostKeyStoreSlot>& host_key_store_slot() {
  static NamedMutex<HostKeyStoreSlot> r{names::kHostKeyStoreLock};
  return r;
}

NamedMutex<ProbeCache>& probe_cache() {
  static NamedMutex<ProbeCache> c{names::kHostKeyStoreProbeLock};
  return c;
}

constexpr std::size_t kKeyLen = crypto::kKeySize;

// Runs the probe of the registered store without any lock held; the last
// answer for the current registration is cached.
bool registered_store_passes_probe() {
  // The copied reference keeps the store alive through the probe even if another registration
  // replaces it meanwhile.
  auto [store, generation] = host_key_store_slot().with([](HostKeyStoreSlot& r) { return std::pair{r.store, r.generation}; });
  if (!store) return false;
  // Two threads that both miss here each run the probe; they do not wait for one another.
  auto cached = probe_cache().with([&](ProbeCache& c) {
    return c.generation == generation ? c.answer : std::optional<bool>{};
  });
  if (cached) return *cached;

  std::array<std::uint8_t, kKeyLen> probe{};
  probe.fill(names::kProbeByte);
  const auto id = crypto::as_bytes(names::kRegisteredProbeIdentifier);
  // Stays false when wrapping or unwrapping fails, and that refusal is cached like a success, so a
  // store that failed once is not asked again until the next registration.
  bool answer = false;
  if (auto wrapped = store->wrap(probe, id)) {
    if (auto back = store->unwrap(*wrapped, id)) answer = crypto::equal_ct(back->view(), probe);
    // Runs whether or not the unwrap succeeded, so a failed read back still has its test key
    // deleted.
    store->delete_wrapped(*wrapped);
  }
  probe_cache().with([&](ProbeCache& c) {
    // The answer belongs to this registration only; a lookup after a newer
    // registration does not match it, and an older answer never replaces a
    // newer one.
    if (c.generation > generation) return;
    c.generation = generation;
    c.answer = answer;
  });
  return answer;
}

// An empty TMPDIR counts as unset.
std::filesystem::path system_temp_folder() {
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && *t != '\0') return t;
  return "/tmp";
}

// Component-wise prefix test on absolute, lexically normal paths.
bool is_inside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  // Normalising first resolves ".." by text alone: "/tmp/a/../data" becomes "/tmp/data" and is
  // inside "/tmp". Comparing whole components keeps "/tmpfiles" outside it, and a folder counts as
  // inside itself.
  std::error_code ec;
  auto a = std::filesystem::absolute(inner, ec).lexically_normal();
  if (ec) return false;
  auto b = std::filesystem::absolute(outer, ec).lexically_normal();
  if (ec) return false;
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi) {
    if (bi->empty()) continue;  // the empty last element of a trailing separator
    // The inner path ran out first or differs at this component.
    if (ai == a.end() || *ai != *bi) return false;
    ++ai;
  }
  return true;
}

std::optional<crypto::SecretBytes> exactly_32(crypto::SecretBytes key) {
  if (key.size() != kKeyLen) return std::nullopt;  // the wrong-sized copy is wiped on return
  return key;
}

}  // namespace

std::string_view keystore_backend_name(KeystoreBackend b) {
  switch (b) {
    case KeystoreBackend::IosKeychainSecureEnclave: return "IosKeychainSecureEnclave";
    case KeystoreBackend::IosKeychain: return "IosKeychain";
    case KeystoreBackend::AndroidKeystoreStrongBox: return "AndroidKeystoreStrongBox";
    case KeystoreBackend::AndroidKeystoreTee: return "AndroidKeystoreTee";
    case KeystoreBackend::AndroidKeystoreSoftware: return "AndroidKeystoreSoftware";
    case KeystoreBackend::DesktopOsKeyring: return "DesktopOsKeyring";
    case KeystoreBackend::PassphraseWrappedFile: return "PassphraseWrappedFile";
  }
  // Reached only by a value outside the enumeration, such as a cast kBackendNotKnown.
  return "DesktopOsKeyring";
}

void register_host_key_store(std::shared_ptr<HostKeyStore> store) {
  host_key_store_slot().with([&](HostKeyStoreSlot& r) {
    r.store = std::move(store);
    // Bumped even when the same store or nullptr is registered, which makes any cached probe
    // answer stale without taking the probe lock.
    ++r.generation;
  });
}

std::shared_ptr<HostKeyStore> registered_host_key_store() {
  return host_key_store_slot().with([](HostKeyStoreSlot& r) { return r.store; });
}

std::string os_key_store_item_name(std::span<const std::uint8_t, 16> identifier) {
  return std::string(names::kKeychainItemPrefix) + crypto::hex_lower(identifier);
}

bool os_key_store_usable(const std::filesystem::path& data_folder) {
  if (registered_store_passes_probe()) return true;
  // Comes before the keychain probe, so a data folder under the temporary folder never causes a
  // keychain call here.
  if (is_inside(data_folder, system_temp_folder())) return false;
  // Asked again: a store may have been registered since the first question.
  return registered_store_passes_probe() || keychain_probe();
}

std::optional<WrappedKey> os_key_store_wrap(std::span<const std::uint8_t, 16> identifier) {
  // The key is made here on both paths; the stores only receive it. If handing it over fails, the
  // caller gets nothing and this key is dropped.
  WrappedKey out{crypto::random_secret(kKeyLen), {}};
  if (auto store = registered_host_key_store()) {
    auto wrapped = store->wrap(out.key.view(), identifier);
    if (!wrapped) return std::nullopt;
    out.wrapped = std::move(*wrapped);
    return out;
  }
  const std::string name = os_key_store_item_name(identifier);
  if (!keychain_set(name, out.key.view())) return std::nullopt;
  // On the keychain path the wrapped form is no ciphertext but the 43-character item name, which
  // unwrapping compares and deletion looks up.
  out.wrapped.assign(name.begin(), name.end());
  return out;
}

std::optional<crypto::SecretBytes> os_key_store_unwrap(crypto::ByteView wrapped,
                                                       std::span<const std::uint8_t, 16> identifier) {
  if (auto store = registered_host_key_store()) {
    auto key = store->unwrap(wrapped, identifier);
    if (!key) return std::nullopt;
    return exactly_32(std::move(*key));
  }
  const std::string name = os_key_store_item_name(identifier);
  const std::string_view text(reinterpret_cast<const char*>(wrapped.data()), wrapped.size());
  // The name is rebuilt from the identifier, so wrapped bytes kept for another identifier are
  // refused.
  if (!qv::is_valid_utf8(text) || text != name) return std::nullopt;
  auto key = keychain_get(name);
  if (!key) return std::nullopt;
  return exactly_32(std::move(*key));
}

void os_key_store_delete(crypto::ByteView wrapped) {
  if (auto store = registered_host_key_store()) {
    store->delete_wrapped(wrapped);
    return;
  }
  const std::string_view text(reinterpret_cast<const char*>(wrapped.data()), wrapped.size());
  if (qv::is_valid_utf8(text)) keychain_delete(text);
}

}  // namespace qv::platform
