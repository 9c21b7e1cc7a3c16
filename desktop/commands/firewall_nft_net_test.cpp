// The firewall check and fix against the kernel's real nftables, in a network
// namespace of a thread of the test's own (root only): the namespace, its
// drop chain and its rules end with that thread, whatever way the body leaves,
// so the tests after it in the same process still reach 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "desktop/commands/fake_tools_test.h"
#include "desktop/commands/firewall_checks.h"
#include "desktop/commands/firewall_probe.h"

namespace qv::desktop {
namespace detail_firewall_nft_net_test {

constexpr char kSystemPath[] = "/usr/sbin:/usr/bin:/sbin:/bin";

class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A datagram sent to 127.0.0.1:`port` (0: a free one) is read back (a bound
// guard of 5 s against a dropped one, never a timing check).
bool datagram_passes(std::uint16_t port) {
  FdGuard rx(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  FdGuard tx(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(rx.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  socklen_t len = sizeof a;
  if (::getsockname(rx.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;
  if (::sendto(tx.get(), "q", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) != 1) return false;
  pollfd p{rx.get(), POLLIN, 0};
  return ::poll(&p, 1, 5000) == 1;
}

std::string state_of(const SystemTools& tools) {
  return std::string(firewall_state(probe_firewall(tools, system_tool_runner(tools))));
}

// Whether this thread's network namespace is the one the process started in.
bool in_the_process_namespace() {
  std::error_code ec;
  return std::filesystem::equivalent("/proc/thread-self/ns/net", "/proc/self/ns/net", ec) && !ec;
}

// The body: a drop chain in a fresh namespace of the calling thread, opened by
// the fix and closed again by the undo lines it prints.
void open_and_undo_in_a_namespace_of_this_thread(const std::filesystem::path& nft, const std::filesystem::path& ip) {
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "a namespace of this thread (and the programs it starts)";
  const auto run = [&](const std::filesystem::path& program, const std::vector<std::string>& args) {
    auto r = run_program_capture(program.string(), args, std::chrono::seconds(10));
    return r && r->exit_code == 0;
  };
  ASSERT_TRUE(run(ip, {"link", "set", "lo", "up"}));
  ASSERT_TRUE(run(nft, {"add", "table", "inet", "qv_test"}));
  ASSERT_TRUE(run(nft, {"add chain inet qv_test input { type filter hook input priority 0; policy drop; }"}));

  // Only the fake pkexec (which runs its command directly) and the real nft.
  qv::testing::FakeTools fake;
  fake.tool("pkexec", "exec \"$@\"");
  std::filesystem::create_symlink(nft, fake.bin() / "nft");
  const SystemTools tools = fake.tools();
  EXPECT_EQ(state_of(tools), "needs_fix");

  FirewallChecks checks;
  auto fixed = checks.open_ports(tools, system_tool_runner(tools));
  ASSERT_TRUE(fixed) << fixed.error().message;
  EXPECT_EQ(state_of(tools), "fixed");
  EXPECT_TRUE(datagram_passes(53317));

  constexpr std::string_view kUndoHeading = "To undo them sooner:\n";
  const std::size_t at = fixed->find(kUndoHeading);
  ASSERT_NE(at, std::string::npos) << *fixed;
  std::istringstream lines(fixed->substr(at + kUndoHeading.size()));
  int undone = 0;
  for (std::string line; std::getline(lines, line);) {
    ASSERT_EQ(line.rfind("  sudo nft delete rule inet qv_test input handle ", 0), 0u) << line;
    auto r = run_program_capture("/bin/sh", {"-c", line.substr(7)}, std::chrono::seconds(10), tools.environment());
    ASSERT_TRUE(r && r->exit_code == 0) << line;
    ++undone;
  }
  EXPECT_EQ(undone, 2);
  EXPECT_EQ(state_of(tools), "needs_fix");
}

TEST(FirewallNftNet, ADropChainIsOpenedByTheFixAndClosedAgainByItsUndoLines) {
  SystemTools system;
  system.search_path = kSystemPath;
  const auto nft = system.find("nft");
  const auto ip = system.find("ip");
  if (::geteuid() != 0 || !nft || !ip) GTEST_SKIP() << "needs root, nft and ip";
  std::thread body(open_and_undo_in_a_namespace_of_this_thread, *nft, *ip);
  body.join();
  // The test's own thread never left the process's namespace.
  EXPECT_TRUE(in_the_process_namespace());
  EXPECT_TRUE(datagram_passes(0)) << "the process's loopback is untouched";
}

}  // namespace detail_firewall_nft_net_test
}  // namespace qv::desktop
