// A signalling server whose every connection follows a script the test
// writes: plain WebSocket on 127.0.0.1, one thread per connection, blocking
// calls. It stands in for the hub where a test needs an answer the real one
// never gives (a wrong first frame, silence, a Ping before the challenge),
// and it checks a registration the way the hub does when asked to.
//
//   ScriptedSignalServer server([](ScriptedSignalConn& c) {
//     auto reg = c.read_frame();               // {"v":1,"t":"register",...}
//     c.write_text(R"({"v":1,"t":"error"})");
//   });
//   ... connect a client to server.url() ...
//
// Destroying the server closes every connection and joins its threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::testing {

class ScriptedSignalConn {
 public:
  struct Impl;
  explicit ScriptedSignalConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // The Host header of the upgrade.
  std::string host_header() const;
  // The next data message (Pings are answered meanwhile); nullopt once the
  // connection closed or failed.
  std::optional<std::string> read_text();
  // The next message as JSON; nullopt when it is not one.
  std::optional<nlohmann::json> read_frame();
  bool write_text(std::string_view text);
  bool ping();
  // Sends a Close frame.
  void close();
  // Pings and Pongs the client sent so far (seen by read_text).
  int pings_seen() const;
  int pongs_seen() const;
  // Without reading (so a Ping is not answered): waits until the client sends
  // a Ping frame, true, or the connection ends, false.
  bool wait_ping_unanswered();
  // Waits, reading nothing, until the server is destroyed or the client closes.
  void hold();
  // Challenges, checks the proof over `authority` as the hub does and answers
  // registered (true) or an error frame (false).
  bool register_client(std::string_view authority, std::size_t nonce_bytes = 32);

 private:
  std::shared_ptr<Impl> impl_;
};

class ScriptedSignalServer {
 public:
  using Script = std::function<void(ScriptedSignalConn&)>;
  explicit ScriptedSignalServer(Script script);
  ~ScriptedSignalServer();
  ScriptedSignalServer(const ScriptedSignalServer&) = delete;
  ScriptedSignalServer& operator=(const ScriptedSignalServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "ws://127.0.0.1:{port}/ws"
  std::string url() const;
  std::string authority() const;
  // Connections accepted so far (including those whose handshake failed).
  int connections() const { return connections_.load(); }
  // Waits until at least `n` connections were accepted (false after 10 s).
  bool wait_connections(int n) const;
  // Waits until at least `n` scripts have finished (false after 10 s).
  bool wait_scripts_done(int n) const;

 // What the connections share with the server (its stop flag).
  struct State;

 private:
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::thread acceptor_;
};

}  // namespace qv::testing
