// One side of the hub bench (bench/ble_hub_bench.cpp), started as a process
// of its own so each end of a ping-pong has its own CPU and wakeups.
//
//   qv_ble_hub_side hub-echo SOCKET   joins the hub as "B", advertises, echoes
//                                     every frame a central writes
//   qv_ble_hub_side hub-ping SOCKET   joins as "A", dials "B"; per "round"
//                                     line on stdin writes 64 KiB as 128
//                                     frames of 512 bytes, waits for all of
//                                     them back and prints "round NS"
//   qv_ble_hub_side unix-echo SOCKET  listens, echoes one client's bytes
//   qv_ble_hub_side unix-ping SOCKET  connects; per "round" the same bytes in
//                                     the same pieces, read back whole
//
// Each prints "ready 1" once it can take rounds. The ping sides time a round
// themselves, so the driver's own pipes are outside the figure.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "ble/actor/radio_handle.h"
#include "ble/sim/hub/hub_platform.h"
#include "core/obs/log_setup.h"

namespace bhs {

namespace ble = qv::ble;

constexpr std::size_t kFrame = 512;
constexpr std::size_t kTotal = 64 * 1024;

// Counts the bytes that arrive and, on the echoing side, writes each back.
class Reports final : public qv::ports::BleRadioReports {
 public:
  std::weak_ptr<qv::ports::BleRadio> radio;
  bool echo = false;
  std::size_t received = 0;
  bool up = false, heard = false, advertising = false;
  void ble_on_connected(std::string_view, std::string_view, bool, std::uint16_t) override { up = true; }
  void ble_router_inbound(std::string_view conn, qv::crypto::ByteView frame) override {
    received += frame.size();
    if (!echo) return;
    if (auto r = radio.lock()) (void)r->send(std::string(conn), qv::ports::BleBytes(frame.begin(), frame.end()));
  }
  void ble_on_disconnected(std::string_view) override {}
  void ble_on_dial_failed(std::string_view) override {}
  void ble_sighting(std::string_view, qv::crypto::ByteView, std::int32_t) override { heard = true; }
  void ble_caps_and_phase(qv::ports::RadioCaps, qv::ports::RadioAvail) override {}
  void ble_advertising(bool on) override { advertising = on; }
  void ble_scan(qv::ports::ScanReport) override {}
  void ble_frame_dropped(std::string_view, qv::ports::FrameDropKind) override {}
};

using Clock = std::chrono::steady_clock;

// Runs the radio queue on this thread until `pred` holds or 10 s pass.
template <class P>
bool run_until(boost::asio::io_context& io, P pred) {
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (Clock::now() > end) return false;
    io.run_one_for(std::chrono::milliseconds(100));
  }
  return true;
}

bool next_round() {
  std::string line;
  return static_cast<bool>(std::getline(std::cin, line)) && line == "round";
}

void print_round(Clock::time_point start) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  std::printf("round %lld\n", static_cast<long long>(ns));
  std::fflush(stdout);
}

int hub_side(const std::string& socket, bool echo) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  auto platform = ble::hub::HubGattPlatform::join(socket, echo ? "B" : "A");
  if (!platform) {
    std::fprintf(stderr, "%s\n", platform.error().text.c_str());
    return 1;
  }
  ble::actor::RadioOptions o;
  o.disable_adapter = false;
  o.console = [](std::string_view) {};
  auto reports = std::make_shared<Reports>();
  reports->echo = echo;
  auto radio = ble::actor::RadioHandle::create(*platform, io.get_executor(), qv::system_wait_clock(), reports, o);
  reports->radio = radio;
  if (echo) {
    (void)radio->start_advertising({0x02, 1, 2, 3, 4, 5, 6, 7, 8});
    if (!run_until(io, [&] { return reports->advertising; })) return 1;
    std::printf("ready 1\n");
    std::fflush(stdout);
    io.run();  // until the driver ends this process
    return 0;
  }
  (void)radio->start_scan();
  if (!run_until(io, [&] { return reports->heard; }) || !radio->connect("B") ||
      !run_until(io, [&] { return reports->up; })) {
    std::fprintf(stderr, "the link did not come up\n");
    return 1;
  }
  std::printf("ready 1\n");
  std::fflush(stdout);
  const qv::ports::BleBytes frame(kFrame, 0x5a);
  while (next_round()) {
    const auto start = Clock::now();
    const std::size_t target = reports->received + kTotal;
    for (std::size_t sent = 0; sent < kTotal; sent += kFrame) (void)radio->send("B", frame);
    if (!run_until(io, [&] { return reports->received >= target; })) {
      std::fprintf(stderr, "the echoed bytes did not all come back\n");
      return 1;
    }
    print_round(start);
  }
  return 0;
}

sockaddr_un address_of(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  return sa;
}

// The reference's echo: reads whatever has arrived (up to all of it) and
// writes it straight back, the tightest loop a socket allows.
int unix_echo(const std::string& path) {
  const int ls = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto sa = address_of(path);
  ::unlink(path.c_str());
  if (ls < 0 || ::bind(ls, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(ls, 1) != 0) return 1;
  std::printf("ready 1\n");
  std::fflush(stdout);
  const int fd = ::accept(ls, nullptr, nullptr);
  if (fd < 0) return 1;
  std::vector<char> buf(kTotal);
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(fd, buf.data() + off, static_cast<std::size_t>(n - off));
      if (w <= 0) return 1;
      off += w;
    }
  }
  return 0;
}

// The reference's ping: the 128 pieces written back to back (the hub's client
// pipelines its writes the same way), then the whole 64 KiB read back.
int unix_ping(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto sa = address_of(path);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return 1;
  std::printf("ready 1\n");
  std::fflush(stdout);
  const std::vector<char> frame(kFrame, 0x5a);
  std::vector<char> back(kTotal);
  while (next_round()) {
    const auto start = Clock::now();
    for (std::size_t sent = 0; sent < kTotal; sent += kFrame) {
      if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return 1;
    }
    for (std::size_t got = 0; got < kTotal;) {
      const ssize_t n = ::read(fd, back.data() + got, kTotal - got);
      if (n <= 0) return 1;
      got += static_cast<std::size_t>(n);
    }
    print_round(start);
  }
  return 0;
}

}  // namespace bhs

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: qv_ble_hub_side hub-echo|hub-ping|unix-echo|unix-ping SOCKET\n");
    return 2;
  }
  // Warnings and errors only unless QV_LOG says otherwise, as the bench
  // program itself: a debug line per frame would be most of the figure.
  if (std::getenv("QV_LOG") == nullptr) ::setenv("QV_LOG", "warn", 1);
  qv::obs::init_logging();
  const std::string mode = argv[1];
  if (mode == "hub-echo") return bhs::hub_side(argv[2], true);
  if (mode == "hub-ping") return bhs::hub_side(argv[2], false);
  if (mode == "unix-echo") return bhs::unix_echo(argv[2]);
  if (mode == "unix-ping") return bhs::unix_ping(argv[2]);
  std::fprintf(stderr, "unknown mode %s\n", argv[1]);
  return 2;
}
