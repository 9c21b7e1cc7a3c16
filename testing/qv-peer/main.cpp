// qv-peer: one device of a test account on the command line, for the
// end-to-end tests and the LAN demo.
//
//   qv-peer provision DIR NAME            a new account in the data folder DIR
//   qv-peer join DIR_FROM DIR_TO NAME     a second device of DIR_FROM's account
//   qv-peer receive DIR [--download D]    receives until standard input closes
//                                         or SIGTERM; first line {"ready":true,..}
//   qv-peer send DIR (--to DEVICE_ID | --addr HOST:PORT) FILE...
//   (receive and send also take --server URL [--ca FILE]: peer_args.h)
//   qv-peer wifi-link DIR (--listen IP:PORT | --dial IP:PORT) ...  (peer_wifi_link.h)
//   qv-peer account DIR VERB [ARG...] [--server URL] [--ca FILE]   (peer_account.h)
//   qv-peer enroll DIR (offer | join) ...                           (peer_enroll.h)
//   qv-peer offer DIR (create TO_ACCOUNT FILE... | beat) [...]        (peer_offer.h)
//   qv-peer clip DIR [--text TEXT | --files PATH... | --fetch OUT]  (peer_clip.h)
//
// receive and send print one JSON line per listener call; send's last line
// is {"done":true,"bytes":N,"secs":S} or {"done":false,"error":{..}} and it
// exits 0 only when every file was confirmed. Exit 2: a bad command line.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>

#include <boost/asio/ip/address.hpp>

#include "core/domain/error.h"
#include "core/session/core_session_close.h"
#include "testing/device_provision.h"
#include "testing/qv-peer/peer_account.h"
#include "testing/qv-peer/peer_clip.h"
#include "testing/qv-peer/peer_enroll.h"
#include "testing/qv-peer/peer_offer.h"
#include "testing/qv-peer/peer_friends.h"
#include "testing/qv-peer/peer_args.h"
#include "testing/qv-peer/peer_road.h"
#include "testing/qv-peer/peer_wifi_link.h"

namespace qv::peer::detail_peer_main {

// Waits until standard input reaches its end or SIGTERM / SIGINT arrives
// (both blocked, so they are read here rather than ending the program).
void wait_for_end(int signal_fd) {
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signal_fd, POLLIN, 0}};
  char buf[512];
  for (;;) {
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0 && ::read(STDIN_FILENO, buf, sizeof buf) <= 0) return;
  }
}

int receive(const ReceiveArgs& args) {
  sigset_t ends;
  sigemptyset(&ends);
  sigaddset(&ends, SIGTERM);
  sigaddset(&ends, SIGINT);
  // Blocked before any thread starts, so every thread inherits it.
  ::pthread_sigmask(SIG_BLOCK, &ends, nullptr);
  const int signal_fd = ::signalfd(-1, &ends, SFD_CLOEXEC);
  auto lines = stdout_lines();
  // A receiver bound to loopback cannot be reached from the LAN: it stays
  // hidden, so nothing goes out to the nearby group.
  const bool visible = !boost::asio::ip::make_address(args.bind_ip).is_loopback();
  auto receiver = PeerReceiver::start(args, lines, visible);
  if (!receiver) {
    std::fprintf(stderr, "qv-peer: receive: %s\n", format_qv_error(receiver.error()).c_str());
    return 1;
  }
  lines->write((*receiver)->ready_line());
  wait_for_end(signal_fd);
  receiver->reset();
  return 0;
}

}  // namespace qv::peer::detail_peer_main

namespace qv::peer::detail_peer_main {

int run_verb(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (args.size() > 1 && args[1] == "account") return run_account_verb(args);
  if (args.size() > 1 && args[1] == "offer") return run_offer_verb(args);
  if (args.size() > 1 && args[1] == "friends") return run_friends_verb(args);
  if (args.size() > 1 && args[1] == "enroll") return run_enroll_verb(args);
  if (args.size() > 1 && args[1] == "clip") return run_clip_verb(args);
  auto parsed = parse_peer_args(args);
  if (auto* why = std::get_if<std::string>(&parsed)) {
    std::fprintf(stderr, "qv-peer: %s\n%s", why->c_str(), kPeerUsage);
    return 2;
  }
  const auto& peer = std::get<PeerArgs>(parsed);
  if (std::holds_alternative<ProvisionArgs>(peer)) return qv::testing::run_provision_verb("qv-peer", argc, argv);
  if (const auto* r = std::get_if<ReceiveArgs>(&peer)) return detail_peer_main::receive(*r);
  if (const auto* w = std::get_if<WifiLinkArgs>(&peer)) return run_wifi_link(*w, stdout_lines());
  return run_send(std::get<SendArgs>(peer), stdout_lines());
}

}  // namespace qv::peer::detail_peer_main

int main(int argc, char** argv) {
  const int code = qv::peer::detail_peer_main::run_verb(argc, argv);
  // A verb's core may end on a thread of its own: the statics go only after
  // it has (past the bound, without them).
  if (!qv::session::await_core_sessions_end()) {
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}
