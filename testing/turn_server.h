// A coturn `turnserver` for the internet road's tests, started in a host of
// the network namespace fixtures (or the root namespace without one) and
// stopped when dropped. Its own system service is never used: the process
// runs from the test with a log file, a user database and a pid file of its
// own in a temporary folder, TLS, DTLS and the CLI off.
//
//   auto turn = TurnServer::start({.host = &net->s(), .ip = "192.0.2.10", .port = 3478,
//                                  .static_secret = "secret"});
//   ... turn->allocations() ...
//
// Two ways to authenticate, as the tests need them: the static auth secret
// that the test account server's minted credentials are made under, or one
// long-term user and password (the configured TURN of QV_WEBRTC_TURN_*).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "testing/netns_pair.h"
#include "testing/temp_dir.h"

namespace qv::testing {

class TurnServer {
 public:
  struct Options {
    const NetnsHost* host = nullptr;  // null: the caller's own namespace
    std::string ip = "127.0.0.1";     // listening and relay address
    std::uint16_t port = 3478;        // UDP
    std::optional<std::string> static_secret;
    std::optional<std::pair<std::string, std::string>> user;  // long-term user name and password
    std::string realm = "quorvane.test";
  };

  // Fails with a sentence: turnserver missing (install coturn), the process
  // not starting, or not up within a guard of 10 s of real time.
  static std::expected<std::unique_ptr<TurnServer>, std::string> start(Options options);
  ~TurnServer();
  TurnServer(const TurnServer&) = delete;
  TurnServer& operator=(const TurnServer&) = delete;

  // Allocations the server granted so far, read from its log.
  std::size_t allocations() const;
  // "turn:{ip}:{port}?transport=udp".
  std::string uri() const;
  std::string log_text() const;

 private:
  TurnServer() = default;
  Options options_;
  TempDir dir_;
  pid_t pid_ = -1;
};

}  // namespace qv::testing
