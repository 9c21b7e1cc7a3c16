// A small TCP relay for refusal tests: it accepts on a loopback port and
// forwards each connection, both ways, to a target it can be told to change
// (later connections then go to another server). It can flip one bit of the
// bytes the client sends, at a given offset of each connection, to tamper
// with a stream in flight.
//
//   auto relay = qv::testing::TcpRelay::start({"127.0.0.1", server_port});
//   if (!relay) FAIL() << relay.error();
//   (*relay)->flip_client_bit_at(70'000);   // every later connection
//   dial("127.0.0.1", (*relay)->port());
//
// Each connection has a thread of its own; dropping the relay closes every
// socket it holds and joins those threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv::testing {

struct RelayTarget {
  std::string ip;  // numeric IPv4 or IPv6
  std::uint16_t port = 0;
};

class TcpRelay {
 public:
  // Listens on `listen_ip`:`listen_port` (0: the system picks).
  static std::expected<std::unique_ptr<TcpRelay>, std::string> start(RelayTarget target,
                                                                     std::string listen_ip = "127.0.0.1",
                                                                     std::uint16_t listen_port = 0);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  std::uint16_t port() const { return port_; }
  // Connections accepted from now on go to `target`.
  void redirect(RelayTarget target);
  // From the next connection on, the lowest bit of the client's byte at
  // `offset` (counted from the connection's first byte) is flipped; nullopt
  // stops flipping.
  void flip_client_bit_at(std::optional<std::uint64_t> offset);

  // Resets every connection open now (each side sees its line reset, not
  // closed); later connections are relayed as before.
  void reset_connections() { reset_epoch_.fetch_add(1); }
  // While on, the bytes of every connection are read and dropped both ways
  // (a carrier that went silent without an error).
  void drop_bytes(bool on) { drop_.store(on); }
  std::uint64_t bytes_dropped() const { return dropped_.load(); }

  std::uint64_t connections() const { return connections_.load(); }
  // When the first byte from any client arrived; none before.
  std::optional<std::chrono::steady_clock::time_point> first_client_byte_at() const;
  std::uint64_t bits_flipped() const { return flipped_.load(); }

  // What each connection carried, in accept order, while capture is on (off
  // by default: a data transfer's bytes are not kept).
  struct Captured {
    std::string from_client;
    std::string from_server;
  };
  void capture_streams(bool on) { capture_.store(on); }
  std::vector<Captured> captured() const;

 private:
  TcpRelay() = default;
  void accept_loop();
  void pump(int client, int server, std::optional<std::uint64_t> flip_at, std::size_t conn);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> connections_{0};
  std::atomic<std::uint64_t> flipped_{0};
  std::atomic<bool> capture_{false};
  std::atomic<std::uint64_t> reset_epoch_{0};
  std::atomic<bool> drop_{false};
  std::atomic<std::uint64_t> dropped_{0};
  mutable std::mutex mu_;  // target_, flip_at_, first_byte_at_, open_fds_, pumps_
  RelayTarget target_;
  std::optional<std::uint64_t> flip_at_;
  std::optional<std::chrono::steady_clock::time_point> first_byte_at_;
  std::vector<int> open_fds_;
  std::vector<std::thread> pumps_;
  std::vector<Captured> captured_;
  std::thread acceptor_;
};

}  // namespace qv::testing
