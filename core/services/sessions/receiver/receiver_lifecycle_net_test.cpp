#include "core/services/sessions/receiver/receiver_lifecycle.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "core/identity/state/self_signed_tls.h"
#include "core/transports/transport_provider.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/netns_pair.h"

namespace qv::sessions {
namespace {

// Whether a TCP connect to ip:port is answered (inside the calling thread's
// namespace).
bool answers(const char* ip, std::uint16_t port) {
  const bool v6 = std::string_view(ip).find(':') != std::string_view::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip, &a.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ::close(fd);
  return rc == 0;
}

using qv::testing::eventually;

struct Runtime {
  Runtime() : work(boost::asio::make_work_guard(io)), thread([this] { io.run(); }) {}
  ~Runtime() {
    work.reset();
    io.stop();
    thread.join();
  }
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::thread thread;
};

ReceiverStartInputs inputs(boost::asio::any_io_executor ex, const identity::TlsIdentity& tls) {
  ReceiverStartInputs in;
  in.executor = std::move(ex);
  in.transports = std::make_shared<transports::TransportProvider>();
  in.tls_cert_der = tls.cert_der;
  in.tls_key_der = tls.key_der.clone();
  in.admission = std::make_shared<AdmissionContext>();
  return in;
}

// On the product's ports, inside a namespace of its own.
TEST(ReceiverLifecycle, StartBindsTheThreeListenersAndStopFreesThem) {
  auto pair = testing::NetnsPair::create();
  if (!pair) GTEST_SKIP() << pair.error();
  testing::NetnsThreadScope in_ns((*pair)->a());
  ASSERT_TRUE(in_ns.ok()) << in_ns.error();
  const auto tls = identity::generate_self_signed_cert();
  Runtime rt;  // its thread lives in the namespace too
  {
    auto rx = start_receiver(inputs(rt.io.get_executor(), tls));
    ASSERT_TRUE(rx) << rx.error().text;
    EXPECT_TRUE(eventually([] { return answers("127.0.0.1", 53318) && answers("::1", 53318); }));
    EXPECT_TRUE(answers("127.0.0.1", 53317));

    // A second nearby-only start while this one runs is refused.
    NearbyReceiverSlot slot;
    ASSERT_TRUE(slot.claim(**rx));
    auto again = slot.claim(**rx);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), QvError(ErrorKind::Protocol, "nearby receiver already running"));
    (*rx)->stop();
    EXPECT_TRUE(eventually([] {
      return !answers("127.0.0.1", 53318) && !answers("::1", 53318) && !answers("127.0.0.1", 53317);
    }));
    // A stopped receiver's record is replaced by the next start.
    EXPECT_TRUE(slot.claim(**rx));
  }

  // With 53318 held the start fails and leaves 53317 free.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The probes above leave connections of the stopped receiver in TIME_WAIT on
  // 53318; a listener may still bind over those, as the receiver's own does.
  const int on = 1;
  ASSERT_EQ(::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53318);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  auto failed = start_receiver(inputs(rt.io.get_executor(), tls));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text.starts_with("bind control 0.0.0.0:53318: ")) << failed.error().text;
  EXPECT_TRUE(eventually([] { return !answers("127.0.0.1", 53317); }));
  ::close(holder);
}

// Connects from `source` to [::]:port and reports whether the receiver closed
// the connection without a word.
bool closed_unanswered_from(const char* source, std::uint16_t port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 src{};
  src.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, source, &src.sin6_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
    ::close(fd);
    return false;
  }
  sockaddr_in6 dst{};
  dst.sin6_family = AF_INET6;
  dst.sin6_port = htons(port);
  ::inet_pton(AF_INET6, source, &dst.sin6_addr);  // this host's own address, reached through the twin
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool closed = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
    char c;
    closed = ::read(fd, &c, 1) == 0;
  }
  ::close(fd);
  return closed;
}

TEST(ReceiverLifecycle, TheTwinDropsAUniqueLocalPeer) {
  auto pair = testing::NetnsPair::create();
  if (!pair) GTEST_SKIP() << pair.error();
  testing::NetnsThreadScope in_ns((*pair)->a());
  ASSERT_TRUE(in_ns.ok()) << in_ns.error();
  const auto tls = identity::generate_self_signed_cert();
  Runtime rt;
  testing::LogCapture logs;
  auto rx = start_receiver(inputs(rt.io.get_executor(), tls));
  ASSERT_TRUE(rx) << rx.error().text;
  ASSERT_TRUE(eventually([] { return answers("::1", 53318); }));
  EXPECT_TRUE(closed_unanswered_from((*pair)->a().ipv6_ula.c_str(), 53318));
  EXPECT_TRUE(eventually([&] { return logs.count("control accept: v6 twin connection not admitted — dropped") == 1; }));
  EXPECT_GE(logs.count("control accept: connection"), 1u);  // the ::1 probes were routed
}

}  // namespace
}  // namespace qv::sessions
