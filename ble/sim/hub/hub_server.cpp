/*
 * Accepts programs on a Unix socket and gives each one a station on a shared simulated medium.
 * accept_loop() makes a Program per connection, and its read_loop() decodes messages for handle():
 * the first must be a hello naming an unused address, and later ones become calls on the station.
 * The station's events return through ProgramEvents to Program::send(), which queues them under a
 * byte limit. Each Program's state belongs to its own strand, while the set of programs is shared
 * behind a mutex. Failures of one connection end in Program::close(), which leaves the others
 * running.
 */
#include "ble/sim/hub/hub_server.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <set>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "ble/sim/hub/hub_wire.h"
#include "ble/sim/sim_gatt.h"
#include "ble/sim/sim_internal.h"
#include "core/obs/log.h"

namespace qv::ble::hub {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;

namespace server_detail {

constexpr std::string_view kHubTarget = "qv::ble::hub";
}  // namespace server_detail
using server_detail::kHubTarget;
namespace server_detail {

struct Program;

// The station's events, written back to its program.
class ProgramEvents final : public gatt::GattEvents {
 public:
  // Weak because the Program owns its events object; a strong pointer back would keep both alive
  // for good.
  explicit ProgramEvents(std::weak_ptr<Program> p) : program_(std::move(p)) {}
  void central_state(gatt::ManagerState s) override { send(state_msg(HubKind::CentralState, s)); }
  void discovered(const std::string& peer, const gatt::AdvertData& a, int rssi) override {
    HubMessage m = hub_message(HubKind::Discovered);
    m.text = peer;
    m.uuids = a.service_uuids;
    m.service_data = a.service_data;
    m.connectable = a.connectable;
    // A negative strength wraps to a large unsigned number, -50 to 4294967246, and the program's
    // cast turns it back.
    m.number = static_cast<std::uint32_t>(rssi);
    send(m);
  }
  // Defined after Program, like the two discovery events below, because it reads the station and
  // needs the complete type.
  void connected(const std::string& peer) override;
  void connect_failed(const std::string& peer, const std::optional<gatt::GattError>& e) override {
    send(peer_msg(HubKind::ConnectFailed, peer, e));
  }
  void disconnected(const std::string& peer, const std::optional<gatt::GattError>& e) override {
    send(peer_msg(HubKind::Disconnected, peer, e));
  }
  void services_discovered(const std::string& peer, const std::optional<gatt::GattError>& e) override;
  void characteristics_discovered(const std::string& peer, const gatt::Uuid& service,
                                  const std::optional<gatt::GattError>& e) override;
  void notify_state(const std::string& peer, const gatt::Uuid& ch, bool on,
                    const std::optional<gatt::GattError>& e) override {
    HubMessage m = peer_msg(HubKind::NotifyState, peer, e);
    m.characteristic = ch;
    m.flag = on;
    send(m);
  }
  void value_updated(const std::string& peer, const gatt::Uuid& ch, const gatt::Bytes& v,
                     const std::optional<gatt::GattError>& e) override {
    HubMessage m = peer_msg(HubKind::ValueUpdated, peer, e);
    m.characteristic = ch;
    m.value = v;
    send(m);
  }
  void write_done(const std::string& peer, const gatt::Uuid& ch, const std::optional<gatt::GattError>& e) override {
    HubMessage m = peer_msg(HubKind::WriteDone, peer, e);
    m.characteristic = ch;
    send(m);
  }
  void services_modified(const std::string& peer, const std::vector<gatt::Uuid>& invalidated) override {
    HubMessage m = peer_msg(HubKind::ServicesModified, peer, std::nullopt);
    m.uuids = invalidated;
    send(m);
  }
  void peripheral_state(gatt::ManagerState s) override { send(state_msg(HubKind::PeripheralState, s)); }
  void service_added(const gatt::Uuid& service, const std::optional<gatt::GattError>& e) override {
    HubMessage m = hub_message(HubKind::ServiceAdded);
    m.service = service;
    m.error = e;
    send(m);
  }
  void advertising_started(const std::optional<gatt::GattError>& e) override {
    HubMessage m = hub_message(HubKind::AdvertisingStarted);
    m.error = e;
    send(m);
  }
  void subscribed(const std::string& central, const gatt::Uuid& ch, std::size_t len) override {
    HubMessage m = peer_msg(HubKind::Subscribed, central, std::nullopt);
    m.characteristic = ch;
    m.number = static_cast<std::uint32_t>(len);
    send(m);
  }
  void unsubscribed(const std::string& central, const gatt::Uuid& ch) override {
    HubMessage m = peer_msg(HubKind::Unsubscribed, central, std::nullopt);
    m.characteristic = ch;
    send(m);
  }
  void write_requests(const std::vector<gatt::WriteRequest>& requests) override {
    // Each request becomes a message of its own with its own id, so the program sees a batch of
    // three as three lists of one.
    for (const auto& r : requests) {
      HubMessage m = peer_msg(HubKind::WriteRequest, r.central, std::nullopt);
      m.id = r.id;
      m.characteristic = r.characteristic;
      m.number = static_cast<std::uint32_t>(r.offset);
      m.number2 = static_cast<std::uint32_t>(r.max_update_length);
      m.value = r.value;
      send(m);
    }
  }
  void ready_to_update() override { send(hub_message(HubKind::ReadyToUpdate)); }

 private:
  static HubMessage state_msg(HubKind k, gatt::ManagerState s) {
    HubMessage m = hub_message(k);
    // The state crosses as the enum's numeric value, so both sides must be built with the same
    // ManagerState.
    m.number = static_cast<std::uint32_t>(s);
    return m;
  }
  static HubMessage peer_msg(HubKind k, const std::string& peer, const std::optional<gatt::GattError>& e) {
    HubMessage m = hub_message(k);
    m.text = peer;
    m.error = e;
    return m;
  }
  void send(const HubMessage& m);
  std::weak_ptr<Program> program_;
};

// One connected program, with its socket, station and output queue. The read loop, the write
// handlers, the station's binding and the close posted by stop() all use its strand, so the fields
// need no lock.
struct Program : std::enable_shared_from_this<Program> {
  Program(Local::socket s, std::shared_ptr<sim::SimMedium> m, std::weak_ptr<HubServer::Impl> h,
          std::size_t bound)
      : socket(std::move(s)), strand(asio::make_strand(socket.get_executor())), medium(std::move(m)),
        hub(std::move(h)), queue_bound(bound) {}

  Local::socket socket;
  // Must stay declared after socket: members are initialised in declaration order, and the strand
  // is made from the socket's executor.
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<sim::SimMedium> medium;
  // Weak, since the hub's set owns the programs; close() works without the hub.
  std::weak_ptr<HubServer::Impl> hub;
  std::shared_ptr<sim::SimGattPlatform> station;
  std::shared_ptr<ProgramEvents> events;
  std::deque<gatt::Bytes> outgoing;
  const std::size_t queue_bound;
  std::size_t queued_bytes = 0;  // in outgoing and in flight
  bool writing = false;
  bool closed = false;

  void send(const HubMessage& m) {
    // Events that still arrive once the program is closed are dropped here.
    if (closed) return;
    auto frame = encode_hub_message(m);
    if (!frame) {
      log::warn(kHubTarget, "hub: an event does not fit a message; the program is closed", {{"error", frame.error().text}});
      // Unlike the program's side, which drops an operation that does not fit, the hub ends the
      // connection. A call to send() may therefore close the program, and read_loop() checks for
      // that after each message.
      close();
      return;
    }
    // Compares the frame with the room left, clamped at zero so that the unsigned subtraction
    // cannot wrap. With a bound of 1000 and 900 bytes queued, a frame of 100 is accepted and one
    // of 101 closes the program.
    if (frame->size() > queue_bound - std::min(queue_bound, queued_bytes)) {
      log::warn(kHubTarget, "hub: a program left too many messages unread; closing it alone",
                {{"queued", queued_bytes}, {"bound", queue_bound}});
      close();
      return;
    }
    queued_bytes += frame->size();
    outgoing.push_back(std::move(*frame));
    if (!writing) write_next();
  }
  // Everything queued goes out in one write.
  void write_next() {
    if (outgoing.empty() || closed) {
      // Lets the next send() start a write again; while the flag is true, send() only queues.
      writing = false;
      return;
    }
    writing = true;
    // The frames move out of outgoing so that send() can append during the write, and they stay in
    // in_flight because the buffers only point at them.
    in_flight.assign(std::make_move_iterator(outgoing.begin()), std::make_move_iterator(outgoing.end()));
    outgoing.clear();
    std::vector<asio::const_buffer> buffers;
    for (const auto& b : in_flight) buffers.push_back(asio::buffer(b));
    asio::async_write(socket, buffers,
                      asio::bind_executor(strand, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        // Bytes count against the bound until their write finishes, so the room is
                        // given back here, before the frames are discarded.
                        for (const auto& b : self->in_flight) self->queued_bytes -= b.size();
                        self->in_flight.clear();
                        if (ec) {
                          self->close();
                          return;
                        }
                        self->write_next();
                      }));
  }
  std::vector<gatt::Bytes> in_flight;
  void close();
  void handle(HubMessage& m);  // takes a written value rather than copying it
  static asio::awaitable<void> read_loop(std::shared_ptr<Program> self);
};

// The program may already be gone when the station reports something; the event is then dropped.
void ProgramEvents::send(const HubMessage& m) {
  if (auto p = program_.lock()) p->send(m);
}

void ProgramEvents::connected(const std::string& peer) {
  auto p = program_.lock();
  if (!p || !p->station) return;
  HubMessage m = peer_msg(HubKind::Connected, peer, std::nullopt);
  // Sent along with the event because the program answers max_write_length() from this number
  // without asking the hub.
  m.number = static_cast<std::uint32_t>(p->station->max_write_length(peer));
  send(m);
}

void ProgramEvents::services_discovered(const std::string& peer, const std::optional<gatt::GattError>& e) {
  auto p = program_.lock();
  if (!p || !p->station) return;
  HubMessage m = peer_msg(HubKind::ServicesDiscovered, peer, e);
  // The list found goes with the event, since the program's services() reads only what this
  // message brought.
  m.uuids = p->station->services(peer);
  send(m);
}

void ProgramEvents::characteristics_discovered(const std::string& peer, const gatt::Uuid& service,
                                               const std::optional<gatt::GattError>& e) {
  auto p = program_.lock();
  if (!p || !p->station) return;
  HubMessage m = peer_msg(HubKind::CharsDiscovered, peer, e);
  m.service = service;
  // Only the characteristics of the service just discovered are sent.
  m.uuids = p->station->characteristics(peer, service);
  send(m);
}

}  // namespace server_detail

using server_detail::Program;

// State shared by the HubServer handle, the accept loop and posted work, each of which holds it by
// shared_ptr, so it can outlive the handle.
struct HubServer::Impl : std::enable_shared_from_this<HubServer::Impl> {
  Impl(asio::any_io_executor ex, std::shared_ptr<sim::SimMedium> m, std::size_t bound)
      : acceptor(ex), medium(std::move(m)), queue_bound(bound) {}
  Local::acceptor acceptor;
  std::shared_ptr<sim::SimMedium> medium;
  const std::size_t queue_bound;
  // Guards programs, which the accept loop, the programs' strands and stop() all reach.
  mutable std::mutex mu;
  // The set's strong references keep programs alive between callbacks; close() removes a program
  // through forget().
  std::set<std::shared_ptr<Program>> programs;
  // Counts programs whose hello was accepted, not open connections. Atomic, so joined() can read
  // it without the mutex.
  std::atomic<std::size_t> joined{0};
  std::filesystem::path path;

  static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
    for (;;) {
      boost::system::error_code ec;
      Local::socket s = co_await self->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // Closing the acceptor in stop() makes the waiting accept fail, which ends the loop here and
      // releases its hold on the state.
      if (ec) co_return;
      auto p = std::make_shared<Program>(std::move(s), self->medium, self, self->queue_bound);
      {
        std::lock_guard lock(self->mu);
        // Inserted before its loop starts: on an executor with several threads the loop could
        // otherwise close and forget the program first, and the later insert would keep it in the
        // set.
        self->programs.insert(p);
      }
      asio::co_spawn(p->strand, Program::read_loop(p), asio::detached);
    }
  }
  void forget(const std::shared_ptr<Program>& p) {
    std::lock_guard lock(mu);
    programs.erase(p);
  }
};

namespace server_detail {

// Must run on the strand. It can be reached from a failed read or write, a refused message or
// stop(), so a repeated call returns at once.
void Program::close() {
  if (closed) return;
  // Set before the station is removed, so that events caused by the removal are not queued for a
  // closed socket.
  closed = true;
  outgoing.clear();
  boost::system::error_code ignored;
  socket.close(ignored);
  // Without an accepted hello there is no station and joined was never raised, so neither is
  // undone.
  if (station) {
    sim::remove_gatt_station(*medium, station->address(), true);
    if (auto h = hub.lock()) h->joined.fetch_sub(1);
    log::info(kHubTarget, "hub: a program left; its links end on the other side", {{"address", station->address()}});
  }
  // Comes last because it gives up the set's reference; the temporary from shared_from_this()
  // keeps the object alive through the call.
  if (auto h = hub.lock()) h->forget(shared_from_this());
}

// Takes self by value so that the coroutine's frame owns a reference for as long as it reads.
asio::awaitable<void> Program::read_loop(std::shared_ptr<Program> self) {
  HubFrameReader reader;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await self->socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // The program may have been closed while the read was pending, for instance by a full queue.
    if (ec || self->closed) break;
    if (Status s = reader.feed(crypto::ByteView(buf.data(), n)); !s) {
      log::warn(kHubTarget, "hub: a program sent a message it may not; closing it alone", {{"error", s.error().text}});
      break;
    }
    while (auto m = reader.next()) {
      self->handle(*m);
      // close() has already run, so the messages left in the reader are discarded rather than
      // applied to a removed station.
      if (self->closed) co_return;
    }
  }
  self->close();
}

void Program::handle(HubMessage& m) {
  if (!station) {
    // The first message must be a hello with a non-empty address; every later message is treated
    // as an operation.
    if (m.kind != HubKind::Hello || m.text.empty()) {
      log::warn(kHubTarget, "hub: a program spoke before its hello; closing it");
      close();
      return;
    }
    {
      std::lock_guard lock(medium->state().mu);
      if (medium->state().stations.contains(m.text)) {
        log::warn(kHubTarget, "hub: a second program asked for an address already on the medium", {{"address", m.text}});
        closed = true;  // nothing of it is on the medium yet
      }
    }
    if (closed) {
      // Inside the lock the flag only recorded the refusal. It is reset here because close() would
      // otherwise return at its first line, leaving the socket open and the program in the set.
      closed = false;
      close();
      return;
    }
    station = sim::add_gatt_station(*medium, m.text);
    // bind() takes the events by weak_ptr, so this member is what keeps them alive.
    events = std::make_shared<ProgramEvents>(weak_from_this());
    // Comes after station is assigned, because several event handlers return without sending while
    // it is null.
    station->bind(strand, events);
    if (auto h = hub.lock()) h->joined.fetch_add(1);
    return;
  }
  auto& s = *station;
  switch (m.kind) {
    case HubKind::CreateCentral: s.create_central(); break;
    case HubKind::Scan: s.scan(true); break;
    case HubKind::StopScan: s.stop_scan(); break;
    case HubKind::Connect: s.connect(m.text); break;
    case HubKind::Cancel: s.cancel_connection(m.text); break;
    case HubKind::DiscoverServices: s.discover_services(m.text, m.uuids); break;
    case HubKind::DiscoverChars: s.discover_characteristics(m.text, m.service, m.uuids); break;
    case HubKind::Read: s.read_value(m.text, m.service, m.characteristic); break;
    case HubKind::SetNotify: s.set_notify(m.text, m.service, m.characteristic, m.flag); break;
    // Moves the value out of the message, which is why handle() takes it by non-const reference.
    case HubKind::Write: s.write(m.text, m.service, m.characteristic, std::move(m.value)); break;
    case HubKind::CreatePeripheral: s.create_peripheral(); break;
    case HubKind::RemoveServices: s.remove_all_services(); break;
    case HubKind::AddService: s.add_service(gatt::ServiceSpec{m.service, m.flag, m.chars}); break;
    case HubKind::StartAdvertising: s.start_advertising(m.uuids); break;
    case HubKind::StopAdvertising: s.stop_advertising(); break;
    case HubKind::Respond: {
      // Only the id, the characteristic and the result come over the wire; the request's other
      // fields keep their defaults.
      gatt::WriteRequest r;
      r.id = m.id;
      r.characteristic = m.characteristic;
      s.respond(r, static_cast<std::uint8_t>(m.number));
      break;
    }
    case HubKind::Notify: (void)s.notify(m.characteristic, m.text, m.value); break;
    // Event kinds, and a second hello, end up here and cost the program its connection.
    default:
      log::warn(kHubTarget, "hub: a program sent an event's message; closing it", {{"kind", static_cast<int>(m.kind)}});
      close();
      break;
  }
}

}  // namespace server_detail

Result<std::shared_ptr<HubServer>> HubServer::start(asio::any_io_executor executor, const std::filesystem::path& socket,
                                                    const WaitClock& clock, HubConfig config) {
  auto impl =
      std::make_shared<Impl>(executor, sim::SimMedium::create(clock, config.medium), config.program_queue_bound);
  impl->path = socket;
  // The socket is bound under a name of its own and renamed once it listens:
  // whoever sees `socket` exist can connect at once (bound under its final
  // name, it would refuse connections between the bind and the listen).
  const std::filesystem::path bound = socket.string() + ".new";
  std::error_code fs_ec;
  // A socket file left by an earlier run would make the bind fail as an address in use. A file
  // that does not exist is no error.
  std::filesystem::remove(socket, fs_ec);
  std::filesystem::remove(bound, fs_ec);
  boost::system::error_code ec;
  impl->acceptor.open(Local(), ec);
  // Each step runs only if the one before it succeeded, so ec holds the first failure for the
  // message below.
  if (!ec) impl->acceptor.bind(Local::endpoint(bound.string()), ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) {
    std::filesystem::rename(bound, socket, fs_ec);
    if (fs_ec) ec = boost::system::error_code(fs_ec.value(), boost::system::system_category());
  }
  if (ec) {
    std::filesystem::remove(bound, fs_ec);
    return fail(ErrorKind::Io, fmt::format("ble hub: listen on {}: {}", socket.string(), ec.message()));
  }
  // The coroutine holds impl, so accepting goes on until stop() closes the acceptor.
  asio::co_spawn(executor, Impl::accept_loop(impl), asio::detached);
  return std::shared_ptr<HubServer>(new HubServer(impl));
}

HubServer::~HubServer() { stop(); }

// Returns before anything is closed: the work is posted and happens only when the executor runs
// it. Calling it again is harmless, as the destructor does after an explicit stop.
void HubServer::stop() {
  // Copied so that the posted work does not depend on this HubServer, which may be destroyed
  // before it runs.
  auto impl = impl_;
  asio::post(impl->acceptor.get_executor(), [impl] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    std::set<std::shared_ptr<Program>> all;
    {
      std::lock_guard lock(impl->mu);
      // Works on a copy because every close() takes the same mutex in forget() and erases from the
      // original set.
      all = impl->programs;
    }
    // Each program is closed on its own strand, where its reads, writes and events run.
    for (const auto& p : all) asio::post(p->strand, [p] { p->close(); });
  });
}

std::size_t HubServer::joined() const { return impl_->joined.load(); }

}  // namespace qv::ble::hub
