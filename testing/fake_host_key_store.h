// An in-memory HostKeyStore for tests and benchmarks: keeps each wrapped key
// with the identifier it was wrapped under, so a changed identifier or changed
// wrapped bytes are refused at unwrap as a real store would. Counts its calls
// and can be told to fail. Its items can be written to a file and read back by
// another process, as a real keychain outlives the process that filled it.
// Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/platform/host_key_store/host_key_store.h"

namespace qv::testing {

class FakeHostKeyStore : public platform::HostKeyStore {
 public:
  std::atomic<std::uint8_t> backend_value{platform::kBackendNotKnown};
  std::atomic<bool> fail_wrap{false};
  std::atomic<bool> fail_unwrap{false};
  // When set, unwrap answers this many bytes instead of the stored key.
  std::atomic<std::size_t> unwrap_size_override{0};
  std::atomic<int> wraps{0};
  std::atomic<int> unwraps{0};
  std::atomic<int> deletes{0};
  // Called at the start of every wrap, on the caller's thread; set it before
  // the calls it should see.
  std::function<void()> on_wrap;

  std::uint8_t backend() override { return backend_value; }

  Result<crypto::Bytes> wrap(crypto::ByteView key, crypto::ByteView identifier) override {
    ++wraps;
    if (on_wrap) on_wrap();
    if (fail_wrap) return fail(ErrorKind::Keystore, "fake wrap refused");
    std::lock_guard lock(mu_);
    const std::string name = "fake-" + std::to_string(next_++) + "-" + crypto::hex_lower(identifier);
    items_[name] = Item{crypto::Bytes(identifier.begin(), identifier.end()), crypto::SecretBytes::copy_of(key)};
    return crypto::Bytes(name.begin(), name.end());
  }

  Result<crypto::SecretBytes> unwrap(crypto::ByteView wrapped, crypto::ByteView identifier) override {
    ++unwraps;
    if (fail_unwrap) return fail(ErrorKind::Keystore, "fake unwrap refused");
    std::lock_guard lock(mu_);
    auto it = items_.find(std::string(wrapped.begin(), wrapped.end()));
    if (it == items_.end()) return fail(ErrorKind::Keystore, "fake: no such item");
    if (!std::equal(it->second.identifier.begin(), it->second.identifier.end(), identifier.begin(),
                    identifier.end()))
      return fail(ErrorKind::Keystore, "fake: identifier differs");
    if (const std::size_t n = unwrap_size_override; n != 0) return crypto::SecretBytes(n);
    return it->second.key.clone();
  }

  void delete_wrapped(crypto::ByteView wrapped) override {
    ++deletes;
    std::lock_guard lock(mu_);
    items_.erase(std::string(wrapped.begin(), wrapped.end()));
  }

  std::size_t item_count() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  // Writes every item to `file` (a test's own temporary folder: the keys are
  // in the clear), one "name identifier key" line each, in hex.
  bool save_items(const std::filesystem::path& file) const {
    std::lock_guard lock(mu_);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (const auto& [name, item] : items_) {
      out << name << ' ' << crypto::hex_lower(item.identifier) << ' ' << crypto::hex_lower(item.key.view()) << '\n';
    }
    out << "next " << next_ << '\n';
    return static_cast<bool>(out.flush());
  }

  // Adds the items of a file that save_items wrote; false when it cannot be read.
  bool load_items(const std::filesystem::path& file) {
    std::lock_guard lock(mu_);
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::string name, identifier, key;
    while (in >> name >> identifier) {
      if (name == "next") {
        next_ = std::stoi(identifier);
        continue;
      }
      if (!(in >> key)) return false;
      auto id = crypto::hex_decode(identifier);
      auto k = crypto::hex_decode(key);
      if (!id || !k) return false;
      items_[name] = Item{std::move(*id), crypto::SecretBytes::copy_of(*k)};
      crypto::secure_zero(*k);
    }
    return true;
  }

 private:
  struct Item {
    crypto::Bytes identifier;
    crypto::SecretBytes key;
  };
  mutable std::mutex mu_;
  std::map<std::string, Item> items_;
  int next_ = 0;
};

// Registers `store` for the lifetime of the object, then empties the slot.
class ScopedHostKeyStore {
 public:
  explicit ScopedHostKeyStore(std::shared_ptr<platform::HostKeyStore> store) {
    platform::register_host_key_store(std::move(store));
  }
  ~ScopedHostKeyStore() { platform::register_host_key_store(nullptr); }
  ScopedHostKeyStore(const ScopedHostKeyStore&) = delete;
  ScopedHostKeyStore& operator=(const ScopedHostKeyStore&) = delete;
};

}  // namespace qv::testing
