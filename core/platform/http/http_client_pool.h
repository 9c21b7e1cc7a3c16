// The process's two shared HTTP clients for requests to the account server,
// so connections (and HTTP/2 streams) are reused by every operation of every
// session:
//   the JSON client  30 s for a whole request, 10 s to connect, HTTP/2 by ALPN;
//   the bulk client  300 s (unless a request sets its own limit), 10 s to
//                    connect, HTTP/1.1 only: blob and block transfers.
//
// Each slot is guarded by its own lock ("client pool lock" when a client is
// taken), held only to read, build or clear the slot: never across a request.
// A slot is empty, holds a built client, or holds the text of a failed build:
// a failure is kept, and every later call gets it again without a new try,
// until reset_http_clients. All functions are thread-safe.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "core/domain/error.h"
#include "core/platform/http/http_client.h"

namespace qv::platform {

// The shared JSON client, built when the slot is empty. Concurrent first
// callers wait for the one build. Fails with Transport "build http client:
// {why}", now and until reset_http_clients.
Result<std::shared_ptr<HttpClient>> pooled_http_client();

// The shared bulk client, likewise.
Result<std::shared_ptr<HttpClient>> pooled_bulk_http_client();

// Empties both slots, the JSON slot first (never both locks at once); the
// next call builds new clients (new connections). Requests already holding
// an old client finish on it.
void reset_http_clients();

// Tests only: certificates (PEM) that the shared clients trust besides the
// system's CA folder, such as the test server's self-signed one. Read when a
// client is built; a changed setting empties the slots so the next call
// builds with it. nullopt (the default) trusts the system store alone.
void set_http_extra_ca_file(std::optional<std::filesystem::path> path);
// The setting above, for the other clients of the same server (the
// signalling WebSocket), so they trust exactly what the HTTP clients trust.
std::optional<std::filesystem::path> http_extra_ca_file();

}  // namespace qv::platform
