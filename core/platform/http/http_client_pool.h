// The process's one shared HTTP client for requests to the account server, so
// connections (and HTTP/2 streams) are reused by every operation of every
// session. Built on first use with the JSON client's limits: 30 s for a whole
// request, 10 s to connect.
//
// The pool's cell is guarded by the "client pool lock", held only to read,
// build or replace the client: never across a request. All functions are
// thread-safe.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "core/domain/error.h"
#include "core/platform/http/http_client.h"

namespace qv::platform {

// The shared client, built when the cell is empty. Concurrent first callers
// wait for the one build. A failed build is not kept: the call fails with
// Transport "build http client: {why}" and the next call tries again.
Result<std::shared_ptr<HttpClient>> pooled_http_client();

// Empties the cell; the next pooled_http_client builds a new client (new
// connections). Requests already holding the old client finish on it.
void reset_http_clients();

// Tests only: certificates (PEM) that the shared client trusts besides the
// system's CA folder, such as the test server's self-signed one. Read when the
// client is built; a changed setting empties the cell so the next call builds
// with it. nullopt (the default) trusts the system store alone.
void set_http_extra_ca_file(std::optional<std::filesystem::path> path);

}  // namespace qv::platform
