/*
 * Keeps two lazily built HTTP clients for the process, each in a slot that goes from empty to
 * either a client or an error text, and back to empty on a reset. take_or_build returns what its
 * slot holds or builds under that slot's lock, so two threads cannot build the same client at
 * once. The extra CA path sits under a third lock; changing it clears both slots, because a client
 * takes the path only when it is built.
 */
#include "core/platform/http/http_client_pool.h"

#include <string>
#include <utility>
#include <variant>

#include "core/domain/named_mutex.h"
#include "core/platform/http/curl_http_client.h"

namespace qv::platform {
namespace {

// Empty (monostate), a built client, or the text of a failed build.
using PoolSlot = std::variant<std::monostate, std::shared_ptr<HttpClient>, std::string>;

NamedMutex<PoolSlot>& json_slot() {
  // Never destroyed: requests on plain threads may still hold the lock while
  // the process exits.
  static auto* slot = new NamedMutex<PoolSlot>("client pool lock");
  return *slot;
}

NamedMutex<PoolSlot>& bulk_slot() {
  static auto* slot = new NamedMutex<PoolSlot>("client pool lock");
  return *slot;
}

NamedMutex<std::optional<std::filesystem::path>>& extra_ca() {
  static auto* path = new NamedMutex<std::optional<std::filesystem::path>>("client pool lock");
  return *path;
}

Result<std::shared_ptr<HttpClient>> take_or_build(NamedMutex<PoolSlot>& slot, bool bulk) {
  // Copied out before the slot's lock is taken, so the two locks are not nested.
  const auto ca = extra_ca().with([](const auto& p) { return p; });
  return slot.with([&](PoolSlot& s) -> Result<std::shared_ptr<HttpClient>> {
    if (auto* built = std::get_if<std::shared_ptr<HttpClient>>(&s)) return *built;
    if (auto* failed = std::get_if<std::string>(&s)) return fail(ErrorKind::Transport, "build http client: " + *failed);
    HttpClientSettings settings;
    settings.extra_ca_file = ca;
    if (bulk) {
      settings.total_timeout = std::chrono::milliseconds(300'000);
      settings.http2 = false;
    }
    auto client = build_curl_http_client(settings);
    if (!client) {
      // Stored without the prefix, which the branch for a kept failure adds again, so first and
      // later callers read the same message.
      s = client.error().text;
      return fail(ErrorKind::Transport, "build http client: " + client.error().text);
    }
    s = *client;
    return std::move(*client);
  });
}

void clear(NamedMutex<PoolSlot>& slot) {
  PoolSlot old;
  // `old` starts as monostate, so the swap is also what marks the slot empty.
  slot.with([&](PoolSlot& s) { old.swap(s); });
  // `old` goes away here, outside the lock, unless a request still holds it.
}

}  // namespace

Result<std::shared_ptr<HttpClient>> pooled_http_client() { return take_or_build(json_slot(), false); }

Result<std::shared_ptr<HttpClient>> pooled_bulk_http_client() { return take_or_build(bulk_slot(), true); }

void reset_http_clients() {
  clear(json_slot());
  clear(bulk_slot());
}

std::optional<std::filesystem::path> http_extra_ca_file() {
  return extra_ca().with([](const auto& p) { return p; });
}

void set_http_extra_ca_file(std::optional<std::filesystem::path> path) {
  const bool changed = extra_ca().with([&](std::optional<std::filesystem::path>& p) {
    // An equal path leaves the clients and their open connections alone.
    if (p == path) return false;
    p = std::move(path);
    return true;
  });
  if (changed) reset_http_clients();
}

}  // namespace qv::platform
