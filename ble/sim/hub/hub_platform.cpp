/*
 * Sends GATT operations to the hub as encoded messages and turns the messages read back into cache
 * updates and events. join() connects a plain descriptor; bind() hands it to a Link, queues the
 * hello and starts the reader coroutine, so bind() must come before any operation: send() drops
 * messages while there is no Link. Outgoing frames pass through send() and Link::write_next(),
 * incoming ones through the reader and deliver(). Queries such as is_connected() and services()
 * answer from maps that deliver() fills, without a round trip. A read failure or an unreadable
 * message ends in hub_gone().
 */
#include "ble/sim/hub/hub_platform.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "ble/sim/hub/hub_wire.h"
#include "core/obs/log.h"

namespace qv::ble::hub {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;

// The socket and its write queue, on the radio queue.
struct HubGattPlatform::Link {
  Link(gatt::RadioQueue q) : queue(std::move(q)), socket(queue.get_inner_executor()) {}
  gatt::RadioQueue queue;
  // Sits on the queue's inner executor, so its completions reach the queue only because
  // write_next() binds its handler to it and the reader coroutine is spawned on it.
  Local::socket socket;
  std::deque<gatt::Bytes> outgoing;
  // True from the start of a write until the queue is found empty; it keeps send() from starting a
  // second async_write, whose bytes could interleave with the first.
  bool writing = false;
  // Set by a failed assign, a failed write or hub_gone(), and never cleared.
  bool gone = false;

  // Everything queued goes out in one write.
  void write_next(std::shared_ptr<Link> self) {
    if (outgoing.empty() || gone) {
      writing = false;
      return;
    }
    writing = true;
    // The frames leave outgoing before the write starts, so send() can keep appending meanwhile.
    // Three frames queued during one write go out together in the next.
    in_flight.assign(std::make_move_iterator(outgoing.begin()), std::make_move_iterator(outgoing.end()));
    outgoing.clear();
    std::vector<asio::const_buffer> buffers;
    for (const auto& b : in_flight) buffers.push_back(asio::buffer(b));
    // Holding self keeps the Link, and with it the bytes being written, alive until completion
    // even if the platform is destroyed first.
    asio::async_write(socket, buffers, asio::bind_executor(queue, [self](boost::system::error_code ec, std::size_t) {
                        self->in_flight.clear();
                        if (ec) {
                          // Only marks the link, which stops further sends; the powered-off
                          // reports come from the reader by way of hub_gone().
                          self->gone = true;
                          return;
                        }
                        self->write_next(self);
                      }));
  }
  // Owns the bytes of the write under way: asio::buffer only points at them, so they must stay put
  // until the handler clears them.
  std::vector<gatt::Bytes> in_flight;
};

Result<std::shared_ptr<HubGattPlatform>> HubGattPlatform::join(const std::filesystem::path& socket,
                                                              std::string address) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string path = socket.string();
  // The terminating NUL must fit as well. Where sun_path holds 108 bytes, as on Linux, a path of
  // 107 is accepted and one of 108 is refused.
  if (path.size() >= sizeof(sa.sun_path)) {
    return fail(ErrorKind::InvalidArgument, fmt::format("ble hub: socket path too long: {}", path));
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(ErrorKind::Io, fmt::format("ble hub: connect {}: {}", path, std::strerror(errno)));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved before close(), which may overwrite errno.
    const int e = errno;
    ::close(fd);
    return fail(ErrorKind::Io, fmt::format("ble hub: connect {}: {}", path, std::strerror(e)));
  }
  return std::shared_ptr<HubGattPlatform>(new HubGattPlatform(fd, std::move(address)));
}

HubGattPlatform::~HubGattPlatform() {
  // Without a bind() the descriptor still belongs to this object; afterwards the Link's socket
  // owns it and fd_ is -1.
  if (!link_ && fd_ >= 0) ::close(fd_);
}

// Needs an object already held by a shared_ptr, as join() returns it, because the reader gets
// weak_from_this().
void HubGattPlatform::bind(gatt::RadioQueue queue, std::weak_ptr<gatt::GattEvents> events) {
  events_ = std::move(events);
  link_ = std::make_shared<Link>(queue);
  boost::system::error_code ec;
  link_->socket.assign(Local(), fd_, ec);
  if (ec) {
    ::close(fd_);
    // The reader still starts in this case: its first read fails on the unopened socket and leads
    // to hub_gone(), so the failure is reported like a lost hub.
    link_->gone = true;
  }
  fd_ = -1;
  // Must be the first message on the connection; the hub closes a program that sends anything else
  // before its hello.
  HubMessage hello = hub_message(HubKind::Hello);
  hello.text = address_;
  send(hello);
  // Takes everything as parameters and captures nothing: parameters are kept in the coroutine's
  // frame, while captures would die with this local lambda when bind() returns. The weak pointer
  // lets the platform be destroyed while a read is waiting.
  auto reader = [](std::weak_ptr<HubGattPlatform> weak, std::shared_ptr<Link> link) -> asio::awaitable<void> {
    HubFrameReader frames;
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
      boost::system::error_code rec;
      const std::size_t n =
          co_await link->socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, rec));
      auto self = weak.lock();
      if (!self) co_return;
      // The hub closing its end counts as an error too (end of file), as does the close made by
      // leave().
      if (rec) break;
      if (Status s = frames.feed(crypto::ByteView(buf.data(), n)); !s) {
        log::warn("qv::ble::hub", "the hub sent a message this program cannot read", {{"error", s.error().text}});
        break;
      }
      while (auto m = frames.next()) self->deliver(*m);
    }
    if (auto self = weak.lock()) self->hub_gone();
  };
  asio::co_spawn(queue, reader(weak_from_this(), link_), asio::detached);
}

void HubGattPlatform::leave() {
  auto link = link_;
  if (!link) return;
  // Closing on the queue keeps it from running alongside a write or a delivery. The waiting read
  // then fails, so a platform that is still alive goes through hub_gone() and reports powered off.
  asio::post(link->queue, [link] {
    boost::system::error_code ignored;
    link->socket.close(ignored);
  });
}

// Must run on the radio queue, since it touches the Link's queue and flags without a lock.
void HubGattPlatform::send(const HubMessage& m) {
  if (!link_ || link_->gone) return;
  auto frame = encode_hub_message(m);
  if (!frame) {
    log::warn("qv::ble::hub", "an operation does not fit a hub message; dropped", {{"error", frame.error().text}});
    return;
  }
  link_->outgoing.push_back(std::move(*frame));
  // With a write under way the frame just waits; that write's handler calls write_next() again.
  if (!link_->writing) link_->write_next(link_);
}

void HubGattPlatform::hub_gone() {
  // The reports go out at most once, however often this is reached.
  if (std::exchange(gone_reported_, true)) return;
  link_->gone = true;
  boost::system::error_code ignored;
  link_->socket.close(ignored);
  // The caches are reset before the events go out, so a handler that asks is_connected() or the
  // peripheral state from inside its event gets the new answer.
  connected_.clear();
  subscribers_.clear();
  peripheral_state_ = gatt::ManagerState::PoweredOff;
  auto e = events_.lock();
  if (!e) return;
  log::warn("qv::ble::hub", "the BLE hub went away: the radio is off");
  // A manager that was never created reports nothing.
  if (central_created_) e->central_state(gatt::ManagerState::PoweredOff);
  if (peripheral_created_) e->peripheral_state(gatt::ManagerState::PoweredOff);
}

// Where an event has cached data, the cache is updated first, because the handler may query it
// straight from the event.
void HubGattPlatform::deliver(HubMessage& m) {
  auto e = events_.lock();
  if (!e) return;
  switch (m.kind) {
    case HubKind::CentralState: e->central_state(static_cast<gatt::ManagerState>(m.number)); break;
    case HubKind::Discovered:
      // The signal strength travels as an unsigned number and the cast restores its sign: -50 is
      // sent as 4294967246 and comes back as -50.
      e->discovered(m.text, gatt::AdvertData{m.uuids, m.service_data, m.connectable}, static_cast<int>(m.number));
      break;
    case HubKind::Connected:
      // The number is the peer's maximum write length, which max_write_length() returns until the
      // peer disconnects.
      connected_[m.text] = m.number;
      e->connected(m.text);
      break;
    case HubKind::ConnectFailed: e->connect_failed(m.text, m.error); break;
    case HubKind::Disconnected:
      connected_.erase(m.text);
      services_.erase(m.text);
      chars_.erase(m.text);
      e->disconnected(m.text, m.error);
      break;
    case HubKind::ServicesDiscovered:
      services_[m.text] = m.uuids;
      e->services_discovered(m.text, m.error);
      break;
    case HubKind::CharsDiscovered:
      chars_[m.text] = m.uuids;
      e->characteristics_discovered(m.text, m.service, m.error);
      break;
    case HubKind::NotifyState: e->notify_state(m.text, m.characteristic, m.flag, m.error); break;
    case HubKind::ValueUpdated: e->value_updated(m.text, m.characteristic, m.value, m.error); break;
    case HubKind::WriteDone: e->write_done(m.text, m.characteristic, m.error); break;
    case HubKind::ServicesModified: e->services_modified(m.text, m.uuids); break;
    case HubKind::PeripheralState:
      peripheral_state_ = static_cast<gatt::ManagerState>(m.number);
      // Subscriptions do not outlive the powered-on state; centrals have to subscribe again to be
      // listed.
      if (peripheral_state_ != gatt::ManagerState::PoweredOn) subscribers_.clear();
      e->peripheral_state(peripheral_state_);
      break;
    case HubKind::ServiceAdded: e->service_added(m.service, m.error); break;
    case HubKind::AdvertisingStarted: e->advertising_started(m.error); break;
    case HubKind::Subscribed:
      subscribers_[m.text] = m.number;
      e->subscribed(m.text, m.characteristic, m.number);
      break;
    case HubKind::Unsubscribed:
      subscribers_.erase(m.text);
      e->unsubscribed(m.text, m.characteristic);
      break;
    case HubKind::WriteRequest: {
      gatt::WriteRequest r;
      r.id = m.id;
      r.central = m.text;
      r.characteristic = m.characteristic;
      r.offset = m.number;
      r.max_update_length = m.number2;
      r.value = std::move(m.value);
      // The hub sends one message per write request, so the list handed on has exactly one entry.
      std::vector<gatt::WriteRequest> requests;
      requests.push_back(std::move(r));
      e->write_requests(requests);
      break;
    }
    case HubKind::ReadyToUpdate: e->ready_to_update(); break;
    // Operation kinds travel only towards the hub. One arriving here is logged and skipped, and
    // the connection stays up.
    default:
      log::warn("qv::ble::hub", "the hub sent an operation's message; ignored", {{"kind", static_cast<int>(m.kind)}});
      break;
  }
}

namespace {
HubMessage peer_op(HubKind k, const std::string& peer) {
  HubMessage m = hub_message(k);
  m.text = peer;
  return m;
}
}  // namespace

void HubGattPlatform::create_central() {
  // Remembered so that hub_gone() knows whether this manager has a state to report.
  central_created_ = true;
  send(hub_message(HubKind::CreateCentral));
}
// The duplicates flag is not sent; the hub scans with true for every program.
void HubGattPlatform::scan(bool) { send(hub_message(HubKind::Scan)); }
void HubGattPlatform::stop_scan() { send(hub_message(HubKind::StopScan)); }
void HubGattPlatform::connect(const std::string& peer) { send(peer_op(HubKind::Connect, peer)); }
void HubGattPlatform::cancel_connection(const std::string& peer) { send(peer_op(HubKind::Cancel, peer)); }
// Turns true only once the Connected message has been delivered, not when connect() is called.
bool HubGattPlatform::is_connected(const std::string& peer) { return connected_.contains(peer); }

void HubGattPlatform::discover_services(const std::string& peer, const std::vector<gatt::Uuid>& services) {
  HubMessage m = peer_op(HubKind::DiscoverServices, peer);
  m.uuids = services;
  send(m);
}

std::vector<gatt::Uuid> HubGattPlatform::services(const std::string& peer) {
  auto it = services_.find(peer);
  return it == services_.end() ? std::vector<gatt::Uuid>{} : it->second;
}

void HubGattPlatform::discover_characteristics(const std::string& peer, const gatt::Uuid& service,
                                               const std::vector<gatt::Uuid>& characteristics) {
  HubMessage m = peer_op(HubKind::DiscoverChars, peer);
  m.service = service;
  m.uuids = characteristics;
  send(m);
}

// The service is not consulted: the answer is the list from the peer's latest CharsDiscovered
// message.
std::vector<gatt::Uuid> HubGattPlatform::characteristics(const std::string& peer, const gatt::Uuid&) {
  auto it = chars_.find(peer);
  return it == chars_.end() ? std::vector<gatt::Uuid>{} : it->second;
}

void HubGattPlatform::read_value(const std::string& peer, const gatt::Uuid& service, const gatt::Uuid& ch) {
  HubMessage m = peer_op(HubKind::Read, peer);
  m.service = service;
  m.characteristic = ch;
  send(m);
}

void HubGattPlatform::set_notify(const std::string& peer, const gatt::Uuid& service, const gatt::Uuid& ch, bool on) {
  HubMessage m = peer_op(HubKind::SetNotify, peer);
  m.service = service;
  m.characteristic = ch;
  m.flag = on;
  send(m);
}

std::size_t HubGattPlatform::max_write_length(const std::string& peer) {
  auto it = connected_.find(peer);
  // A peer without a connection entry gets 20 instead of an error.
  return it == connected_.end() ? 20 : it->second;
}

void HubGattPlatform::write(const std::string& peer, const gatt::Uuid& service, const gatt::Uuid& ch,
                            gatt::Bytes value) {
  HubMessage m = peer_op(HubKind::Write, peer);
  m.service = service;
  m.characteristic = ch;
  m.value = std::move(value);
  send(m);
}

void HubGattPlatform::create_peripheral() {
  peripheral_created_ = true;
  send(hub_message(HubKind::CreatePeripheral));
}
void HubGattPlatform::remove_all_services() { send(hub_message(HubKind::RemoveServices)); }

void HubGattPlatform::add_service(const gatt::ServiceSpec& service) {
  HubMessage m = hub_message(HubKind::AddService);
  m.service = service.uuid;
  // The flag field carries whether the service is primary; the hub rebuilds the ServiceSpec from
  // these three fields.
  m.flag = service.primary;
  m.chars = service.characteristics;
  send(m);
}

void HubGattPlatform::start_advertising(const std::vector<gatt::Uuid>& service_uuids) {
  HubMessage m = hub_message(HubKind::StartAdvertising);
  m.uuids = service_uuids;
  send(m);
}
void HubGattPlatform::stop_advertising() { send(hub_message(HubKind::StopAdvertising)); }

void HubGattPlatform::respond(const gatt::WriteRequest& first, std::uint8_t att_result) {
  HubMessage m = hub_message(HubKind::Respond);
  // The id ties the answer to its request; the hub rebuilds the request from the id and
  // characteristic alone.
  m.id = first.id;
  m.characteristic = first.characteristic;
  m.number = att_result;
  send(m);
}

std::optional<std::vector<gatt::SubscribedCentral>> HubGattPlatform::subscribed_centrals(const gatt::Uuid& ch) {
  std::vector<gatt::SubscribedCentral> out;
  // Subscribers are kept for the TX characteristic only, so another one yields an empty list,
  // never nullopt.
  if (ch != gatt::kTxCharacteristic) return out;
  for (const auto& [id, len] : subscribers_) out.push_back({id, len});
  return out;
}

bool HubGattPlatform::notify(const gatt::Uuid& ch, const std::string& central, const gatt::Bytes& value) {
  HubMessage m = peer_op(HubKind::Notify, central);
  m.characteristic = ch;
  m.value = value;
  send(m);
  return true;
}

}  // namespace qv::ble::hub
