#include "core/platform/http/http_client_pool.h"

#include <utility>

#include "core/domain/named_mutex.h"
#include "core/platform/http/curl_http_client.h"

namespace qv::platform {
namespace {

struct PoolCell {
  std::shared_ptr<HttpClient> client;
  std::optional<std::filesystem::path> extra_ca_file;
};

NamedMutex<PoolCell>& pool() {
  // Never destroyed: requests on plain threads may still hold the lock while
  // the process exits.
  static auto* cell = new NamedMutex<PoolCell>("client pool lock");
  return *cell;
}

}  // namespace

Result<std::shared_ptr<HttpClient>> pooled_http_client() {
  return pool().with([](PoolCell& cell) -> Result<std::shared_ptr<HttpClient>> {
    if (cell.client) return cell.client;
    HttpClientSettings settings;
    settings.extra_ca_file = cell.extra_ca_file;
    auto built = build_curl_http_client(settings);
    if (!built) return fail(ErrorKind::Transport, "build http client: " + built.error().text);
    cell.client = *built;
    return std::move(*built);
  });
}

void reset_http_clients() {
  std::shared_ptr<HttpClient> old;
  pool().with([&](PoolCell& cell) { old.swap(cell.client); });
  // `old` goes away here, outside the lock, unless a request still holds it.
}

void set_http_extra_ca_file(std::optional<std::filesystem::path> path) {
  std::shared_ptr<HttpClient> old;
  pool().with([&](PoolCell& cell) {
    if (cell.extra_ca_file == path) return;
    cell.extra_ca_file = std::move(path);
    old.swap(cell.client);
  });
}

}  // namespace qv::platform
