// The receiver's connection caps against honest senders, between two network
// namespaces on the real ports: peers that hold every place a receiver keeps
// for connections that have not proved a session (dripping a byte now and
// then, reconnecting at once when closed) do not shut a real sender out, and
// many sends at once from one address all arrive rather than failing at the
// cap. Skipped with a message where namespaces cannot be made.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include <fmt/format.h>

#include "testing/joined_thread.h"
#include "testing/netns_pair.h"
#include "testing/qv-peer/peer_e2e_support.h"
#include "testing/qv-peer/peer_process.h"
#include "testing/qv-peer/peer_resume_checks.h"
#include "testing/source_tree.h"
#include "testing/temp_dir.h"

namespace qv::testing::peer_e2e {
namespace detail_peer_caps_net_test {

namespace fs = std::filesystem;

std::string peer_program() { return sibling_program("qv-peer"); }

// Connections from one address of `host` to `to_ip`:`port`, each sending a
// byte every `drip` and opened again at once when the receiver closes it.
class Dripper {
 public:
  Dripper(const NetnsHost& host, std::string from_ip, std::string to_ip, std::uint16_t port, int conns,
          std::chrono::milliseconds drip)
      : thread_([this] { stop_.store(true); }, [this, &host, from_ip = std::move(from_ip), to_ip = std::move(to_ip), port, conns, drip] {
          NetnsThreadScope in(host);
          if (!in.ok()) return;
          std::vector<int> fds(static_cast<std::size_t>(conns), -1);
          while (!stop_.load()) {
            for (auto& fd : fds) {
              if (fd >= 0 && closed_by_peer(fd)) {
                ::close(fd);
                fd = -1;
                ++reopened_;
              }
              if (fd < 0) fd = open(from_ip, to_ip, port);
              if (fd >= 0) (void)::send(fd, "\x16", 1, MSG_NOSIGNAL);
            }
            for (auto left = drip; left.count() > 0 && !stop_.load(); left -= std::chrono::milliseconds(50)) {
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
          }
          for (int fd : fds) {
            if (fd >= 0) ::close(fd);
          }
        }) {}

  int reopened() const { return reopened_.load(); }

 private:
  static bool closed_by_peer(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char b[512];
    return ::recv(fd, b, sizeof b, MSG_DONTWAIT) <= 0;
  }
  static int open(const std::string& from_ip, const std::string& to_ip, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, from_ip.c_str(), &from.sin_addr);
    ::inet_pton(AF_INET, to_ip.c_str(), &to.sin_addr);
    timeval t{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> reopened_{0};
  JoinedThread thread_;
};

struct CapsRig {
  std::unique_ptr<NetnsPair> pair;
  TempDir home;
  fs::path a = home / "a", b = home / "b", download = home / "downloads";
  std::unique_ptr<PeerProcess> rx;
  std::optional<nlohmann::json> ready;
  int runs = 0;

  ::testing::AssertionResult start() {
    fs::create_directories(download);
    if (auto made = make_two_devices(peer_program(), a, b); !made) return made;
    rx = std::make_unique<PeerProcess>(
        NetnsPair::in_ns(pair->a(), {peer_program(), "receive", a.string(), "--download", download.string()}),
        home / "receiver.log");
    ready = rx->ready();
    if (!ready) return ::testing::AssertionFailure() << "receiver: " << read_all(home / "receiver.log");
    return ::testing::AssertionSuccess();
  }
  // One send of `file` from `data_dir` in host b to the receiver's address.
  std::unique_ptr<PeerProcess> send(const fs::path& data_dir, const fs::path& file) {
    return std::make_unique<PeerProcess>(
        NetnsPair::in_ns(pair->b(), {peer_program(), "send", data_dir.string(), "--addr", pair->a().ipv4 + ":53318",
                                     "--data-port", "53317", file.string()}),
        home / fmt::format("sender-{}.log", ++runs));
  }
  ::testing::AssertionResult ended_done(PeerProcess& tx, int run) {
    const int st = tx.wait_exit();
    const auto last = tx.log().last();
    if (exited_zero(st) && last && last->value("done", false)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << tx.log().text() << read_all(home / fmt::format("sender-{}.log", run));
  }
};

// How many to send at once: 50 when asked for the measured figure
// (QV_CAPS_AT_ONCE), a few over one address's cap in CI.
int sends_at_once() {
  if (const char* v = std::getenv("QV_CAPS_AT_ONCE")) return std::max(1, std::atoi(v));
  return 12;
}

TEST(PeerCapsNet, PeersHoldingEveryWaitingPlaceFromEightAddressesLetEveryRealSendThrough) {
  auto made = NetnsPair::create();
  if (!made) GTEST_SKIP() << made.error();
  CapsRig rig{std::move(*made)};
  ASSERT_TRUE(rig.start());
  // Eight addresses of host b, each holding more than its share of both
  // listeners' places.
  std::vector<std::unique_ptr<Dripper>> drippers;
  for (int i = 0; i < 8; ++i) {
    const std::string ip = fmt::format("10.77.0.{}", 11 + i);
    ASSERT_TRUE(NetnsPair::run_in(rig.pair->b(), {"ip", "addr", "add", ip + "/24", "dev", rig.pair->b().ifname}).exited_ok());
    for (const std::uint16_t port : {53317, 53318}) {
      drippers.push_back(std::make_unique<Dripper>(rig.pair->b(), ip, rig.pair->a().ipv4, port, 10,
                                                   std::chrono::milliseconds(1'000)));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1'500));  // every place is taken
  const fs::path file = rig.home / "src" / "note.bin";
  write_pattern(file, 20'000, 7);
  int through = 0;
  for (int i = 0; i < 10; ++i) {
    auto tx = rig.send(rig.b, file);
    const auto done = rig.ended_done(*tx, rig.runs);
    EXPECT_TRUE(done) << "send " << i;
    through += static_cast<bool>(done);
  }
  EXPECT_EQ(through, 10);
  std::cout << fmt::format("[ figure ] slowloris from 8 addresses: {} of 10 real sends through\n", through);
}

TEST(PeerCapsNet, ManySendsAtOnceFromOneAddressAllArrive) {
  auto made = NetnsPair::create();
  if (!made) GTEST_SKIP() << made.error();
  CapsRig rig{std::move(*made)};
  ASSERT_TRUE(rig.start());
  const int n = sends_at_once();
  std::vector<fs::path> files;
  std::vector<fs::path> senders;
  for (int i = 0; i < n; ++i) {
    files.push_back(rig.home / "src" / fmt::format("f{:02}.bin", i));
    write_pattern(files.back(), 4'000 + static_cast<std::uint64_t>(i), 50 + static_cast<std::uint64_t>(i));
    // Each sender a data folder of its own (one core per folder), all the
    // same device on the one address.
    senders.push_back(rig.home / fmt::format("b{:02}", i));
    fs::copy(rig.b, senders.back(), fs::copy_options::recursive);
  }
  std::vector<std::unique_ptr<PeerProcess>> txs;
  std::vector<int> runs;
  for (int i = 0; i < n; ++i) {
    txs.push_back(rig.send(senders[static_cast<std::size_t>(i)], files[static_cast<std::size_t>(i)]));
    runs.push_back(rig.runs);
  }
  int arrived = 0;
  for (int i = 0; i < n; ++i) {
    const auto done = rig.ended_done(*txs[static_cast<std::size_t>(i)], runs[static_cast<std::size_t>(i)]);
    EXPECT_TRUE(done) << "send " << i;
    arrived += done && same_bytes(files[static_cast<std::size_t>(i)], rig.download / files[static_cast<std::size_t>(i)].filename());
  }
  EXPECT_EQ(arrived, n);
  std::cout << fmt::format("[ figure ] {} sends at once from one address: {} arrived\n", n, arrived);
}

}  // namespace detail_peer_caps_net_test
}  // namespace qv::testing::peer_e2e
