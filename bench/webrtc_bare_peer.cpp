// qv-webrtc-bare: the reference the data channel bench measures against. Two
// processes open one webrtcbin data channel (the product's stack and
// settings, built by the same factory), negotiated by the plainest road: the
// offer, the answer and each candidate as one line over a TCP connection. The
// offerer then sends BYTES of in-memory bytes in 61,440-byte messages, held
// between the 8 and 16 MiB marks of the channel's buffer; the answerer counts
// and discards them and closes the connection once all are in.
//
//   qv-webrtc-bare answer PORT BYTES       first line {"ready":true}
//   qv-webrtc-bare offer HOST PORT BYTES   last line {"open_ms":..,"secs":..,"bytes":..}
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/transports/webrtc/gst/gst_peer.h"
#include "core/transports/webrtc/ice.h"
#include "testing/tcp_line_transport.h"

namespace qv::bench_webrtc_bare {

namespace asio = boost::asio;
namespace rtc = transports::webrtc;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMessage = 61'440;
// Resume and pause marks of the offerer's send loop, in bytes queued on the channel. The fill is
// tested before a send, not after, so the queue can pass the high mark by up to one message: with
// nothing drained, 273 messages are 16,773,120 bytes, still under 16,777,216, so a 274th goes out
// and the next one waits.
constexpr std::uint64_t kLowMark = 8ull << 20;
constexpr std::uint64_t kHighMark = 16ull << 20;
// One fixed id in every line sent by either side; read_lines picks its branch by message type and
// never compares the id.
const std::string kSession(32, '0');

// The polling step of every wait here. It suspends instead of sleeping, so the one thread in
// ctx.run() goes on reading lines and sending candidates between two looks at a flag.
asio::awaitable<void> nap() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(200));
  co_await t.async_wait(asio::use_awaitable);
}

// State of one process's end. The channel and peer callbacks hold a bare `this`, so it must stay
// in place while pc can still call them; the flags they set are atomic because the coroutines on
// ctx poll them. `ctx` and `line` come first for the aggregate initialisation in main_of.
struct Side {
  asio::io_context& ctx;
  std::shared_ptr<testing::TcpLineTransport> line;
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<rtc::DataChannel> channel;
  std::atomic<bool> open{false};
  std::atomic<bool> low{false};
  std::atomic<std::uint64_t> received{0};
  std::uint64_t total = 0;
  bool offerer = false;
  bool ended = false;

  // Set before any description is applied, so that no early candidate is missed. An empty
  // candidate sends nothing. The others are copied and posted, so that the line is used from ctx
  // and not from inside the peer's callback.
  void send_candidates() {
    pc->on_local_candidate([this](std::optional<rtc::IceCandidate> c) {
      if (!c) return;
      asio::post(ctx, [this, c = *c] {
        wires::ControlMessage said = wires::WebrtcIce{kSession, c};
        asio::co_spawn(ctx, line->send(std::move(said)), asio::detached);
      });
    });
  }
  // Shared by both roles: the offerer passes the channel it created, the answerer the one
  // announced to it.
  void take(std::shared_ptr<rtc::DataChannel> ch) {
    channel = std::move(ch);
    channel->on_message([this](crypto::Bytes m) { received += m.size(); });
    channel->on_buffered_amount_low([this] { low = true; });
    channel->on_open([this] { open = true; });
  }
  // Reads the other side's lines until the connection closes.
  asio::awaitable<void> read_lines() {
    for (;;) {
      auto got = co_await line->recv();
      if (!got) break;
      if (auto* o = std::get_if<wires::WebrtcOffer>(&*got)) {
        std::string remote = o->sdp;
        // The flag names the kind of description: true for an offer, false for an answer, here and
        // in the set_local_description calls.
        auto applied = pc->set_remote_description(true, std::move(remote));
        (void)co_await std::move(applied);
        auto answering = pc->create_answer();
        auto answer = co_await std::move(answering);
        if (!answer) break;
        // A copy, since the original text is still needed for the reply after this one is moved
        // away.
        std::string local = *answer;
        auto set = pc->set_local_description(false, std::move(local));
        (void)co_await std::move(set);
        wires::ControlMessage reply = wires::WebrtcAnswer{kSession, *answer};
        auto sending = line->send(std::move(reply));
        (void)co_await std::move(sending);
      } else if (auto* a = std::get_if<wires::WebrtcAnswer>(&*got)) {
        std::string remote = a->sdp;
        auto applied = pc->set_remote_description(false, std::move(remote));
        (void)co_await std::move(applied);
      } else if (auto* i = std::get_if<wires::WebrtcIce>(&*got)) {
        (void)pc->add_ice_candidate(i->candidate);
      }
    }
    // Reached on a closed line and on a failed answer alike; for the offerer it is the sign that
    // the transfer is over.
    ended = true;
  }
};

// The STUN and TURN servers of QV_WEBRTC_* (none when unset), as the product
// reads them; the offerer asks for relay-only ICE under QV_FORCE_RELAY.
asio::awaitable<int> run_offer(Side& s) {
  rtc::PeerFactory factory = rtc::gst::gst_peer_factory();
  auto building = factory(rtc::ice_servers_for_negotiation(transports::UseConfigured{}), rtc::ice_policy_from_env());
  auto pc = co_await std::move(building);
  if (!pc) co_return std::fprintf(stderr, "peer: %s\n", pc.error().text.c_str()), 1;
  s.pc = *pc;
  s.send_candidates();
  // Started after the peer is built, so open_ms covers the negotiation and not the factory's work.
  const auto start = Clock::now();
  // The channel must exist before create_offer, or the offer would have no data section to
  // negotiate.
  auto ch = s.pc->create_data_channel(rtc::kDataChannelLabel);
  if (!ch) co_return 1;
  s.take(*ch);
  auto offering = s.pc->create_offer();
  auto offer = co_await std::move(offering);
  if (!offer) co_return 1;
  std::string local = *offer;
  auto set = s.pc->set_local_description(true, std::move(local));
  (void)co_await std::move(set);
  wires::ControlMessage said = wires::WebrtcOffer{kSession, *offer};
  auto sending = s.line->send(std::move(said));
  (void)co_await std::move(sending);
  // Must run before the wait below: the answer and the remote candidates that let the channel open
  // arrive through it.
  asio::co_spawn(s.ctx, s.read_lines(), asio::detached);
  while (!s.open) co_await nap();
  const double open_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  s.channel->set_buffered_amount_low_threshold(kLowMark);
  crypto::Bytes message(kMessage);
  // 131 is odd, so the bytes run through all 256 values before repeating: 0, 131, 6, 137 and so
  // on.
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 131);
  const auto first_byte = Clock::now();
  for (std::uint64_t sent = 0; sent < s.total;) {
    while (s.channel->buffered_amount() > kHighMark) {
      // Cleared before the inner wait, which also reads the buffered amount itself: a low event
      // that fired just before this line is therefore not waited for in vain.
      s.low = false;
      while (!s.low && s.channel->buffered_amount() > kLowMark) co_await nap();
    }
    // The last message may be short: a total of 100,000 goes out as 61,440 and then 38,560.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kMessage, s.total - sent));
    if (!s.channel->send(crypto::ByteView(message.data(), n))) co_return 1;
    sent += n;
  }
  while (!s.ended) co_await nap();  // the answerer closes once every byte is in
  // Includes the drain of the queue and the answerer's close coming back, not just the time to
  // hand over the messages.
  const double secs = std::chrono::duration<double>(Clock::now() - first_byte).count();
  std::printf("{\"open_ms\":%.3f,\"secs\":%.6f,\"bytes\":%llu}\n", open_ms, secs,
              static_cast<unsigned long long>(s.total));
  std::fflush(stdout);
  s.pc->close_blocking();
  co_return 0;
}

asio::awaitable<int> run_answer(Side& s) {
  rtc::PeerFactory factory = rtc::gst::gst_peer_factory();
  auto building = factory(rtc::ice_servers_for_negotiation(transports::UseConfigured{}), false);
  auto pc = co_await std::move(building);
  if (!pc) co_return 1;
  s.pc = *pc;
  s.send_candidates();
  // Set before the lines are read, since applying the offer is what leads to the announced
  // channel.
  s.pc->on_data_channel([&s](std::shared_ptr<rtc::DataChannel> ch) { s.take(std::move(ch)); });
  asio::co_spawn(s.ctx, s.read_lines(), asio::detached);
  while (s.received < s.total && !s.ended) co_await nap();
  const std::uint64_t got = s.received;
  // Tells the offerer to stop its clock, so it comes before the peer's own teardown.
  s.line->close();
  s.pc->close_blocking();
  // Fails when the line ended before the full count arrived.
  co_return got >= s.total ? 0 : 1;
}

int main_of(int argc, char** argv) {
  const std::string role = argc > 1 ? argv[1] : "";
  if (!((role == "answer" && argc == 4) || (role == "offer" && argc == 5))) {
    std::fprintf(stderr, "usage: qv-webrtc-bare answer PORT BYTES | offer HOST PORT BYTES\n");
    return 2;
  }
  asio::io_context ctx;
  boost::system::error_code ec;
  asio::ip::tcp::socket socket(ctx);
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[role == "answer" ? 2 : 3]));
  if (role == "answer") {
    // The constructor already binds and listens, so a dialler started on the ready line can
    // connect even before accept is called.
    asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::address_v4::any(), port});
    std::printf("{\"ready\":true}\n");
    std::fflush(stdout);
    acceptor.accept(socket, ec);
  } else {
    socket.connect({asio::ip::make_address(argv[2], ec), port}, ec);
  }
  if (ec) return std::fprintf(stderr, "tcp: %s\n", ec.message().c_str()), 1;
  Side s{ctx, std::make_shared<testing::TcpLineTransport>(std::move(socket))};
  s.total = std::strtoull(argv[role == "answer" ? 3 : 4], nullptr, 10);
  int rc = 1;
  asio::co_spawn(ctx, role == "answer" ? run_answer(s) : run_offer(s), [&](std::exception_ptr, int r) {
    rc = r;
    // Ends run() even if read_lines or a candidate send is still pending.
    ctx.stop();
  });
  ctx.run();
  return rc;
}

}  // namespace qv::bench_webrtc_bare

int main(int argc, char** argv) { return qv::bench_webrtc_bare::main_of(argc, argv); }
