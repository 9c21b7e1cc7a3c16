/*
 * Plays one device of a simulated AWDL pair: it advertises itself as a file, polls the folder for
 * others, and turns one TCP connection into the PlatformStream in the configured slot. The port
 * calls post changes of tokens and arming to the executor, where reconcile starts or tears down
 * the listener and the two loops. Browsing feeds dial_choice, which dials a higher name or marks
 * that a lower one may call. Both directions meet in link_up, and failures go through link_down,
 * which schedules another choice. Coroutines compare their link with `current` after an await to
 * learn whether it was released meanwhile.
 */
#include "testing/awdl_sim/sim_awdl_platform.h"

#include <fstream>
#include <map>
#include <optional>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/obs/log.h"
#include "core/platform/runtime/abortable_task.h"
#include "core/ports/transports/socket_endpoint.h"
#include "testing/awdl_sim/framed_tcp_link.h"

namespace qv::testing::awdl_sim {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace detail_sim_awdl {

constexpr char kTarget[] = "qv::platform::sim";
constexpr auto kSimTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint64_t kBrowseEveryMs = 100;
// The one byte the accepting side writes once it adopts an inbound link.
constexpr std::uint8_t kAdopted = 0xA5;

std::string cut24(const std::string& name) { return name.substr(0, 24); }

// One connection attempt and what becomes of it: first `settling` holds the socket, then link_up
// fills `link` and `stream`. Its address also serves as its identity, since a coroutine whose link
// is no longer `current` must stop.
struct SimLink {
  // The connection while the two ends settle whether it is adopted; closed
  // when the link is released before that.
  std::shared_ptr<tcp::socket> settling;
  std::shared_ptr<FramedTcpLink> link;
  std::shared_ptr<ports::PlatformStream> stream;
  // True while the stream counts as handed over. Release and link_down both clear it with
  // exchange, so only the first of them empties the slot.
  std::atomic<bool> adopted{false};
};

std::optional<tcp::endpoint> read_advert(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  // Splitting at the last colon lets the address contain colons itself: "::1:5000" gives "::1" and
  // port 5000.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(text.substr(0, colon), ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(ip, static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1))));
}

}  // namespace detail_sim_awdl

using namespace detail_sim_awdl;

// Everything but the three port calls' hand-over runs on `ex`, one handler at
// a time, so the state needs no lock; the two test queries read atomics.
struct SimAwdlPlatform::State : std::enable_shared_from_this<SimAwdlPlatform::State> {
  asio::any_io_executor ex;
  SimAwdlConfig cfg;
  std::string name;
  bool running = false;
  std::shared_ptr<tcp::acceptor> acceptor;
  AbortableTask browse;
  AbortableTask accept;
  std::optional<std::string> local_token;
  std::optional<std::string> peer_token;
  // The peer behind the present dial, kept so that link_down can put it among the tried. An
  // inbound connection clears it.
  std::optional<std::string> dialled;
  std::map<std::string, tcp::endpoint> peers;
  std::set<std::string> tried;
  bool armed = false;
  // Whether a lower name was among the peers at the last dial_choice. It changes only there and in
  // teardown, so a new lower peer is accepted only after a browse round has found it.
  bool inbound_expected = false;
  std::shared_ptr<SimLink> current;
  // Copies of `running` and the size of `peers` for callers on other threads, who must not read
  // the plain fields.
  std::atomic<bool> running_flag{false};
  std::atomic<std::size_t> peers_count{0};

  std::filesystem::path advert_file() const { return cfg.medium / name; }

  // Brings the running state in line with the arming and the tokens, and does nothing when they
  // already agree, so it can be called after any change. It does not notice that tokens changed
  // while running; begin_formation tears down first for that.
  void reconcile() {
    if (armed && local_token) {
      if (!peer_token) {
        if (running) teardown();
      } else if (!running) {
        start();
      }
    } else if (running) {
      teardown();
    }
  }

  void start() {
    boost::system::error_code ec;
    auto a = std::make_shared<tcp::acceptor>(ex);
    // Port 0 lets the system pick a free port, which is read back with local_endpoint() for the
    // advert. Each later step runs only if the ones before left `ec` clear.
    const tcp::endpoint at(asio::ip::make_address(cfg.listen_ip, ec), 0);
    if (!ec) a->open(at.protocol(), ec);
    if (!ec) a->bind(at, ec);
    if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
    // `running` stays false on this path, so the next reconcile tries to start again.
    if (ec) {
      log::warn(kTarget, "awdl: the advert is not on the air", {{"error", ec.message()}});
      return;
    }
    std::filesystem::create_directories(cfg.medium, ec);
    const auto local = a->local_endpoint();
    {
      // Writing aside and renaming means a browser never reads a half-written advert. The
      // temporary name starts with a dot, so browse_loop's "qv-" test passes over it. The socket
      // already listens by now, so whoever reads the advert can connect.
      const auto tmp = cfg.medium / ("." + name + ".tmp");
      std::ofstream(tmp) << local.address().to_string() << ":" << local.port() << "\n";
      std::filesystem::rename(tmp, advert_file(), ec);
    }
    acceptor = a;
    // Both loops own a reference to the state, so it outlives them even if the platform object
    // goes first.
    accept = spawn_abortable(ex, accept_loop(shared_from_this(), a));
    browse = spawn_abortable(ex, browse_loop(shared_from_this()));
    running = true;
    running_flag = true;
    log::info(kTarget, "awdl: advertising the transfer service");
  }

  void teardown() {
    boost::system::error_code ec;
    accept.abort();
    browse.abort();
    if (acceptor) acceptor->close(ec);
    acceptor.reset();
    std::filesystem::remove(advert_file(), ec);
    running = false;
    running_flag = false;
    peers.clear();
    peers_count = 0;
    tried.clear();
    dialled.reset();
    inbound_expected = false;
    // `current` is emptied before the release, so a down callback or a coroutine woken by it finds
    // a link that is no longer current and neither logs nor dials again.
    if (auto l = std::exchange(current, nullptr)) release(l);
  }

  // A link taken out of the state: no log, no re-dial.
  void release(const std::shared_ptr<SimLink>& l) {
    close_settling(*l);
    // Clearing `adopted` before taking the link down keeps the callback into link_down from
    // emptying the slot a second time.
    if (l->adopted.exchange(false)) empty_slot(*l);
    if (l->link) l->link->down("released");
  }

  // Closing the socket ends a connect, read or write still pending on it, which wakes dial or
  // adopt. Calling it again does nothing, as `settling` is then null.
  static void close_settling(SimLink& l) {
    boost::system::error_code ignored;
    if (auto sock = std::exchange(l.settling, nullptr)) sock->close(ignored);
  }

  void empty_slot(SimLink& l) {
    cfg.slot->remove_if_current(l.stream);
    ports::take_platform_stream(l.stream);
  }

  // Compares by name only. Going from {a, b} to {b, c} counts as changed through c arriving and a
  // leaving; a known peer with a new port just has its endpoint replaced, without a new dial
  // choice.
  void browsed(std::map<std::string, tcp::endpoint> now) {
    bool changed = false;
    for (const auto& [peer, ep] : now) {
      if (peers.contains(peer)) continue;
      log::info(kTarget, "awdl: a peer is advertising the transfer service", {{"peer", cut24(peer)}});
      changed = true;
    }
    for (const auto& [peer, ep] : peers) changed = changed || !now.contains(peer);
    peers = std::move(now);
    peers_count = peers.size();
    if (changed) dial_choice();
  }

  // With the own name "qv-5", peers "qv-3", "qv-7" and "qv-9" give the candidates 7 and 9, while 3
  // is expected to dial in. The map is sorted, so the lowest untried name wins. `inbound_expected`
  // is worked out even when a link exists, which is why the check of `current` comes late.
  void dial_choice() {
    if (!peer_token) {
      inbound_expected = false;
      return;
    }
    std::vector<std::string> candidates;
    inbound_expected = false;
    for (const auto& [peer, ep] : peers) {
      if (peer > name) candidates.push_back(peer);
      else inbound_expected = true;
    }
    // The test for empty matters: all_of is true for an empty list and would wipe the tried set
    // whenever no higher peer is in sight.
    if (!candidates.empty() &&
        std::all_of(candidates.begin(), candidates.end(), [&](const std::string& c) { return tried.contains(c); }))
      tried.clear();
    std::optional<std::string> choice;
    for (const auto& c : candidates) {
      if (!tried.contains(c)) {
        choice = c;
        break;
      }
    }
    if (current || !choice) return;
    log::info(kTarget, "awdl: dialling a peer", {{"peer", cut24(*choice)}});
    dialled = *choice;
    current = std::make_shared<SimLink>();
    // `current` is set before the coroutine starts, since dial gives up if it is not its own link.
    // The endpoint is passed by value because the next browse replaces `peers`.
    asio::co_spawn(ex, dial(shared_from_this(), current, peers.at(*choice)), asio::detached);
  }

  // The dialler hands its core the link only once the other side said it
  // adopted it: the accepting side may still refuse a connection it took (it
  // has not browsed the dialler yet, or holds a link), and a link the core
  // started a session on must not vanish under it the moment it appears.
  static asio::awaitable<void> dial(std::shared_ptr<State> self, std::shared_ptr<SimLink> l, tcp::endpoint to) {
    // The coroutine keeps its own reference, as close_settling drops the one in the link while an
    // operation may still be pending on the socket.
    auto sock = std::make_shared<tcp::socket>(self->ex);
    l->settling = sock;
    auto [ec] = co_await sock->async_connect(to, kSimTuple);
    if (self->current != l) co_return;  // released meanwhile
    if (ec) {
      self->link_down(l, "state failed, error " + ec.message());
      co_return;
    }
    std::uint8_t mark = 0;
    auto [rec, n] = co_await asio::async_read(*sock, asio::buffer(&mark, 1), kSimTuple);
    if (self->current != l) co_return;
    // A refusing peer just closes the connection, so the read ends with an end of file and the
    // reason says so.
    if (rec || mark != kAdopted) {
      self->link_down(l, "the peer did not adopt the link: " + (rec ? rec.message() : std::string("bad mark")));
      co_return;
    }
    // From here the FramedTcpLink owns the connection, and close_settling must not find the
    // moved-from socket.
    l->settling.reset();
    self->link_up(l, std::move(*sock));
  }

  // The accepting half of the handshake. inbound has already made this link `current`, so a second
  // caller arriving during the write is refused.
  static asio::awaitable<void> adopt(std::shared_ptr<State> self, std::shared_ptr<SimLink> l) {
    auto sock = l->settling;
    auto [ec, n] = co_await asio::async_write(*sock, asio::buffer(&kAdopted, 1), kSimTuple);
    if (self->current != l) co_return;
    if (ec) {
      self->link_down(l, "telling the peer the link is adopted failed: " + ec.message());
      co_return;
    }
    l->settling.reset();
    self->link_up(l, std::move(*sock));
  }

  void inbound(tcp::socket sock) {
    dialled.reset();
    const char* refusal = nullptr;
    if (!inbound_expected) refusal = "nobody that should be dialling us is advertising";
    else if (!peer_token) refusal = "this device is not in a formation attempt";
    else if (current) refusal = "a link is already adopted";
    if (refusal) {
      log::warn(kTarget, std::string("awdl: refused an inbound link: ") + refusal);
      boost::system::error_code ignored;
      sock.close(ignored);
      return;
    }
    current = std::make_shared<SimLink>();
    current->settling = std::make_shared<tcp::socket>(std::move(sock));
    asio::co_spawn(ex, adopt(shared_from_this(), current), asio::detached);
  }

  void link_up(const std::shared_ptr<SimLink>& l, tcp::socket sock) {
    std::weak_ptr<State> weak = shared_from_this();
    // The SimLink owns the FramedTcpLink, which holds this callback; strong references here would
    // form a cycle and keep all of them alive.
    std::weak_ptr<SimLink> wl = l;
    l->link = FramedTcpLink::start(std::move(sock), [weak, wl](const std::string& reason) {
      auto self = weak.lock();
      auto link = wl.lock();
      if (self && link) self->link_down(link, reason);
    });
    l->stream = l->link->stream();
    l->adopted = true;
    log::info(kTarget, "awdl: the peer link is up");
    if (auto older = cfg.slot->install(l->stream)) ports::take_platform_stream(older);
  }

  // Reached from a failed dial or adopt and from the link's own callback. A link that was
  // released, or that already went through here, stops at the comparison with `current`, so one
  // loss gives one log line and one redial.
  void link_down(const std::shared_ptr<SimLink>& l, const std::string& reason) {
    close_settling(*l);
    if (l->link) l->link->down(reason);
    if (l->adopted.exchange(false)) empty_slot(*l);
    if (current != l) return;
    current.reset();
    // Only a peer this side dialled is marked tried; after an inbound link `dialled` is empty and
    // the set stays as it was.
    if (dialled) tried.insert(*std::exchange(dialled, std::nullopt));
    log::warn(kTarget, "awdl: link down: " + reason);
    asio::co_spawn(ex, redial_later(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> redial_later(std::shared_ptr<State> self) {
    const auto wait = static_cast<std::uint64_t>(self->cfg.timeouts.redial.count());
    co_await self->cfg.clock->sleep_until(self->cfg.clock->mono_ms() + wait);
    // The state may have been torn down during the wait. If it was started again, dial_choice
    // looks at the new peers and leaves an existing link alone.
    if (self->running) self->dial_choice();
  }

  // Holds its own reference to the acceptor because teardown drops the one in the state. Closing
  // the acceptor makes the pending accept fail, which ends the loop.
  static asio::awaitable<void> accept_loop(std::shared_ptr<State> self, std::shared_ptr<tcp::acceptor> a) {
    for (;;) {
      auto [ec, sock] = co_await a->async_accept(kSimTuple);
      if (ec) co_return;
      self->inbound(std::move(sock));
    }
  }

  static asio::awaitable<void> browse_loop(std::shared_ptr<State> self) {
    log::info(kTarget, "awdl: browsing for the transfer service");
    for (;;) {
      std::map<std::string, tcp::endpoint> now;
      boost::system::error_code ec;
      // With an error code the iterator is simply empty when the folder can't be opened, so that
      // round reports no peers.
      for (const auto& e : std::filesystem::directory_iterator(self->cfg.medium, ec)) {
        const std::string file = e.path().filename().string();
        if (!file.starts_with("qv-") || file == self->name) continue;
        if (auto ep = read_advert(e.path())) now.emplace(file, *ep);
      }
      self->browsed(std::move(now));
      co_await self->cfg.clock->sleep_until(self->cfg.clock->mono_ms() + kBrowseEveryMs);
      // Stops an aborted loop before another round, which would refill the peers that teardown has
      // cleared.
      const auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return;
    }
  }
};

SimAwdlPlatform::SimAwdlPlatform(asio::any_io_executor ex, SimAwdlConfig config) : s_(std::make_shared<State>()) {
  s_->ex = std::move(ex);
  s_->cfg = std::move(config);
  s_->name = s_->cfg.service_name.empty() ? "qv-" + crypto::hex_lower(crypto::random_array<16>()) : s_->cfg.service_name;
}

SimAwdlPlatform::~SimAwdlPlatform() {
  // The handler owns the state, so the teardown can run after this object is gone, but only if the
  // executor still runs.
  asio::post(s_->ex, [s = s_] {
    s->armed = false;
    s->reconcile();
  });
}

void SimAwdlPlatform::begin_formation(std::string local_token, std::string peer_token) {
  asio::post(s_->ex, [s = s_, l = std::move(local_token), p = std::move(peer_token)] {
    std::optional<std::string> local = l.empty() ? std::nullopt : std::optional(l);
    std::optional<std::string> peer = p.empty() ? std::nullopt : std::optional(p);
    // Repeating the same tokens must not disturb a link that is up; different ones drop it and
    // start afresh.
    if (s->local_token == local && s->peer_token == peer) return;
    s->local_token = std::move(local);
    s->peer_token = std::move(peer);
    if (s->running) s->teardown();
    s->reconcile();
  });
}

void SimAwdlPlatform::arm() {
  asio::post(s_->ex, [s = s_] {
    s->armed = true;
    s->reconcile();
  });
}

void SimAwdlPlatform::disarm() {
  asio::post(s_->ex, [s = s_] {
    s->armed = false;
    // Forgetting the tokens means a later arm() alone starts nothing until begin_formation
    // supplies them again.
    s->local_token.reset();
    s->peer_token.reset();
    s->reconcile();
  });
}

const std::string& SimAwdlPlatform::service_name() const { return s_->name; }
bool SimAwdlPlatform::running() const { return s_->running_flag.load(); }
std::size_t SimAwdlPlatform::peers_seen() const { return s_->peers_count.load(); }

}  // namespace qv::testing::awdl_sim
