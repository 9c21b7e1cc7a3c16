// The project's test account server (testing/account-server/server.js on
// Node.js) as a child of the test process: an independent implementation of
// the server side of the account API, so a signing or encoding fault in the
// client cannot hide behind the same fault in its peer.
//
//   auto server = qv::testing::TestAccountServer::start();
//   ASSERT_TRUE(server.has_value()) << server.error();
//   auto api = build_http_server_api((*server)->base_url());
//
// It serves HTTPS on 127.0.0.1 with a self-signed certificate kept in one
// folder per test process; start() makes the shared HTTP client of the pool
// trust that certificate. The server lives until the object is destroyed
// (SIGTERM, then a wait); it also ends by itself when this process dies,
// because it watches the pipe to its standard input.
//
// One thread at a time per object; several servers may run at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/platform/http/http_client.h"

namespace qv::testing {

class TestAccountServer {
 public:
  struct Options {
    // The secret of minted TURN credentials; nullopt lets the server draw one.
    std::optional<std::string> turn_secret;
    // The TURN servers minted credentials name; empty: the server's default
    // (turn:127.0.0.1:3478?transport=udp).
    std::vector<std::string> turn_uris;
    // Plain HTTP/1.1 and WebSocket on 127.0.0.1, which the client allows to
    // loopback only: no certificate, no CA to trust.
    bool plain = false;
  };

  // Starts a server and waits until it listens. Fails with a sentence naming
  // what is missing or what went wrong: node not on PATH, server.js absent,
  // the server ending before it listened, an unreadable first line.
  static std::expected<std::unique_ptr<TestAccountServer>, std::string> start(Options options);
  static std::expected<std::unique_ptr<TestAccountServer>, std::string> start() { return start(Options{}); }

  ~TestAccountServer();
  TestAccountServer(const TestAccountServer&) = delete;
  TestAccountServer& operator=(const TestAccountServer&) = delete;

  // "https://127.0.0.1:{port}" ("http://" when plain)
  const std::string& base_url() const { return base_url_; }
  // What a device keeps as its signalling server: "ws://127.0.0.1:{port}"
  // when plain, else the base URL.
  const std::string& signal_url() const { return signal_url_; }
  std::uint16_t port() const { return port_; }
  // The server's certificate (PEM), which is also its CA; empty when plain.
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // Control calls (paths under "/_test/"), over a client of their own that
  // trusts the server. The reply body as JSON; a status outside 200 to 299 or
  // a failed request is an error "{method} {path}: ...".
  std::expected<nlohmann::json, std::string> get_json(std::string_view path) const;
  std::expected<nlohmann::json, std::string> post_json(std::string_view path, const nlohmann::json& body) const;
  std::expected<nlohmann::json, std::string> put_json(std::string_view path, const nlohmann::json& body) const;

  // POST /_test/inject with `rule` ({"method", "path", "status", "body", ...}).
  std::expected<void, std::string> inject(const nlohmann::json& rule) const;
  // GET /_test/requests: [{"method","path","status"}...], oldest first.
  std::expected<nlohmann::json, std::string> requests() const;
  // The same, each as "{method} {path}"; empty when the server cannot say.
  std::vector<std::string> request_lines() const;
  // How many frames of type `type` the signalling hub took in from device
  // `from`, among the last 1,000 it logged (GET /_test/signal); 0 when the
  // server cannot say.
  int signal_frames_in(std::string_view from, std::string_view type) const;
  // GET /_test/otp: the last one-time code the server sent to `handle`;
  // empty when it sent none.
  std::string otp_of(std::string_view handle) const;

 private:
  TestAccountServer() = default;
  std::expected<nlohmann::json, std::string> control(std::string_view method, std::string_view path,
                                                     const nlohmann::json* body) const;

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string base_url_;
  std::string signal_url_;
  std::filesystem::path ca_file_;
  std::shared_ptr<platform::HttpClient> control_client_;
};

}  // namespace qv::testing
