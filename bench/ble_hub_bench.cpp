// The BLE hub's cost: 64 KiB as 128 frames of 512 bytes written by one radio
// actor to another through a hub over its Unix socket, each frame echoed back
// (target: at most 2x the reference); against the same bytes written and
// echoed in 512-byte pieces over a Unix socket pair between two threads, the
// reference, measured in the same run. The hub runs on a thread of its own,
// and the actors on a second.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "ble/actor/radio_handle.h"
#include "ble/sim/hub/hub_platform.h"
#include "ble/sim/hub/hub_server.h"

namespace {

namespace ble = qv::ble;

constexpr std::size_t kBhbFrame = 512;
constexpr std::size_t kBhbTotal = 64 * 1024;

// Counts the bytes that come back, and echoes what a peer wrote.
class BhbReports final : public qv::ports::BleRadioReports {
 public:
  std::weak_ptr<qv::ports::BleRadio> radio;
  bool echo = false;
  std::atomic<std::size_t> received{0};
  std::atomic<bool> up{false}, heard{false}, advertising{false};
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

// Polls `pred` for up to 5 s, yielding between polls.
template <class P>
bool bhb_wait(P pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

void BM_BleHub64KiBEchoedThroughTheHub(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("qv-bhb-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto socket = dir / "hub.sock";
  boost::asio::io_context hub_io, radio_io;
  auto hub_work = boost::asio::make_work_guard(hub_io);
  auto radio_work = boost::asio::make_work_guard(radio_io);
  auto hub = ble::hub::HubServer::start(hub_io.get_executor(), socket, qv::system_wait_clock(),
                                       ble::sim::SimMediumConfig{.default_mtu = 517});
  if (!hub) {
    state.SkipWithError("the hub did not start");
    return;
  }
  std::thread hub_thread([&] { hub_io.run(); });
  std::thread radio_thread([&] { radio_io.run(); });
  auto make = [&](const std::string& address, const std::shared_ptr<BhbReports>& reports) {
    ble::actor::RadioOptions o;
    o.disable_adapter = false;
    o.console = [](std::string_view) {};
    auto platform = ble::hub::HubGattPlatform::join(socket, address);
    auto radio = ble::actor::RadioHandle::create(*platform, radio_io.get_executor(), qv::system_wait_clock(), reports, o);
    reports->radio = radio;
    return radio;
  };
  auto ra = std::make_shared<BhbReports>();
  auto rb = std::make_shared<BhbReports>();
  rb->echo = true;
  {
    auto a = make("A", ra);
    auto b = make("B", rb);
    (void)b->start_advertising({0x02, 1, 2, 3, 4, 5, 6, 7, 8});
    (void)a->start_scan();
    if (!bhb_wait([&] { return ra->heard.load(); }) || !a->connect("B") || !bhb_wait([&] { return ra->up.load(); })) {
      state.SkipWithError("the link did not come up");
    } else {
      const qv::ports::BleBytes frame(kBhbFrame, 0x5a);
      for (auto _ : state) {
        const std::size_t target = ra->received.load() + kBhbTotal;
        for (std::size_t sent = 0; sent < kBhbTotal; sent += kBhbFrame) (void)a->send("B", frame);
        if (!bhb_wait([&] { return ra->received.load() >= target; })) {
          state.SkipWithError("the echoed bytes did not all come back");
          break;
        }
      }
      state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBhbTotal));
    }
  }
  (*hub)->stop();
  hub_work.reset();
  radio_work.reset();
  hub_io.stop();
  radio_io.stop();
  hub_thread.join();
  radio_thread.join();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BleHub64KiBEchoedThroughTheHub)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the same bytes in the same pieces over a Unix socket pair,
// echoed by a second thread.
void BM_BleHub64KiBEchoedOverASocketPair(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  std::thread echo([fd = fds[1]] {
    char buf[kBhbFrame];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = ::write(fd, buf + off, static_cast<std::size_t>(n - off));
        if (w <= 0) return;
        off += w;
      }
    }
  });
  const std::vector<char> frame(kBhbFrame, 0x5a);
  std::vector<char> back(kBhbTotal);
  std::thread reader;
  for (auto _ : state) {
    std::size_t got = 0;
    reader = std::thread([&] {
      while (got < kBhbTotal) {
        const ssize_t n = ::read(fds[0], back.data() + got, kBhbTotal - got);
        if (n <= 0) return;
        got += static_cast<std::size_t>(n);
      }
    });
    for (std::size_t sent = 0; sent < kBhbTotal; sent += kBhbFrame) (void)!::write(fds[0], frame.data(), frame.size());
    reader.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBhbTotal));
  ::shutdown(fds[0], SHUT_WR);
  echo.join();
  ::close(fds[0]);
  ::close(fds[1]);
}
BENCHMARK(BM_BleHub64KiBEchoedOverASocketPair)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
