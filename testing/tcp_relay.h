// A small TCP relay for refusal tests: it accepts on a loopback port and
// forwards each connection, both ways, to a target it can be told to change
// (later connections then go to another server). It can flip one bit of the
// bytes the client sends, at a given offset of each connection, to tamper
// with a stream in flight. It can also stand for a carrier that goes away:
// cut at once or once its clients sent a given number of bytes, by
// resetting every connection (and each later one) or by dropping every byte.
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
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv::testing {

struct NetnsHost;

// How a carrier is cut: every connection reset, and each later one reset
// as soon as it is accepted (the line is gone); or nothing read any more,
// either way, while connections still open (a black hole: no error, and the
// senders' buffers fill as no byte is acknowledged).
enum class RelayCut : std::uint8_t { Reset = 0, DropBytes = 1 };

struct RelayTarget {
  std::string ip;  // numeric IPv4 or IPv6
  std::uint16_t port = 0;
};

class TcpRelay {
 public:
  // Listens on `listen_ip`:`listen_port` (0: the system picks), inside the
  // network namespace of `listen_in` when given (a server of this namespace's
  // loopback brought to that host's own 127.0.0.1); the target is dialled
  // from the caller's namespace.
  static std::expected<std::unique_ptr<TcpRelay>, std::string> start(RelayTarget target,
                                                                     std::string listen_ip = "127.0.0.1",
                                                                     std::uint16_t listen_port = 0,
                                                                     const NetnsHost* listen_in = nullptr);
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

  // Cuts the carrier now, for good.
  void cut(RelayCut how);
  // Cuts it as soon as its clients have sent `client_bytes` (counted over
  // every connection) and calls `on_cut` on the relay's thread (another
  // relay of the same carrier can be cut from it). The bytes of the read
  // that crossed the mark are not passed on (counted as dropped).
  void cut_at_client_bytes(std::uint64_t client_bytes, RelayCut how, std::function<void()> on_cut = {});
  bool is_cut() const { return cut_done_.load(); }
  // What its clients sent, over every connection, so far.
  std::uint64_t client_bytes() const { return client_bytes_.load(); }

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
  std::atomic<std::uint64_t> client_bytes_{0};
  std::atomic<bool> refuse_{false};    // reset each connection once accepted
  std::atomic<bool> silent_{false};    // read nothing more
  std::atomic<bool> cut_done_{false};
  // Guarded by mu_: the armed cut.
  std::optional<std::uint64_t> cut_at_;
  RelayCut cut_how_ = RelayCut::Reset;
  std::function<void()> on_cut_;
  // Counts `n` more client bytes; true when that crossed the armed mark (the
  // cut is made then).
  bool count_client_bytes(std::uint64_t n);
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
