/*
 * Runs device pairing from both ends: it builds initiator and responder engines, joins them to a
 * LAN stream or a BLE link, and carries the user's confirm or cancel into them. The begin calls
 * check what they need, prepare a hello and return the pairing id while the exchange is still to
 * come. A LAN task or a landed BLE link then sends that hello and enters run_pairing_pump; inbound
 * connections read a hello first and enter the same pump. Entries in the shared state, keyed by
 * pairing id, let confirm and cancel find a running exchange, and the coroutines here change an
 * engine under its lock.
 */
#include "core/services/pairing/nearby_pairing.h"

#include <cctype>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/domain/crypto/nearby/pairing_code.h"
#include "core/obs/log.h"
#include "core/services/discovery/ble_identity_token.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/platform/runtime/task_list.h"
#include "core/services/pairing/inflight_slot.h"
#include "core/services/pairing/pairing_pump.h"
#include "core/wires/pairing/pairing_line_codec.h"

namespace qv::pairing {

namespace wp = wires::pairing;

namespace detail_nearby_pairing {

constexpr std::string_view kFlowLog = "qv::svc::pairing";

QvError qv(const PairingError& e) { return wp::into_qv_error(e); }

// Demands the exact length and accepts hex digits of either case, so a caller that needs one case
// must fold it afterwards.
bool is_hex_id(std::string_view s, std::size_t len) {
  if (s.size() != len) return false;
  for (char c : s) {
    // The cast matters: isxdigit is undefined for a negative char, which bytes above 127 can be.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace detail_nearby_pairing

using namespace detail_nearby_pairing;

std::optional<ports::SocketAddr> parse_socket_addr(std::string_view text, std::uint16_t default_port) {
  std::string host;
  std::string port_text;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // In "[::1]:5" the bracket closes at index 4, so three characters are taken from index 1,
    // giving "::1".
    host = std::string(text.substr(1, close - 1));
    auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      // Text after the bracket must start with a colon, so "[::1]5" is refused.
      if (!rest.starts_with(':')) return std::nullopt;
      port_text = std::string(rest.substr(1));
    }
  } else {
    const auto colon = text.rfind(':');
    // A lone colon separates the port. With two or more the text is taken whole as a bare IPv6
    // address, so "::1" keeps its last group instead of losing it as port 1.
    if (colon != std::string_view::npos && text.find(':') == colon) {
      host = std::string(text.substr(0, colon));
      port_text = std::string(text.substr(colon + 1));
    } else {
      host = std::string(text);
    }
  }
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(host, ec);
  if (ec || host.empty()) return std::nullopt;
  std::uint16_t port = default_port;
  if (!port_text.empty()) {
    unsigned long v = 0;
    for (char c : port_text) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      v = v * 10 + unsigned(c - '0');
      // Checked at each digit, so v cannot overflow on a long run of digits: it is at most 65535
      // before a step and 655359 after it.
      if (v > 65535) return std::nullopt;
    }
    if (v == 0) return std::nullopt;
    port = std::uint16_t(v);
  }
  // The address is written back from its parsed form, so different spellings of one IPv6 address
  // come out alike.
  return ports::SocketAddr{addr.to_string(), port};
}

NearbyPairing::NearbyPairing(std::shared_ptr<LivePairingState> state, NearbyPairingPorts ports,
                             std::shared_ptr<SafeRuntime> runtime, TaskList* tasks, const WaitClock& clock)
    : state_(std::move(state)), ports_(std::move(ports)), runtime_(std::move(runtime)), tasks_(tasks), clock_(clock) {}

// Null once the owner has let the runtime go; callers must test the result and hold it while they
// use it.
std::shared_ptr<SafeRuntime> NearbyPairing::runtime() const { return runtime_.lock(); }

// Common start of the initiator flows. The local id is stored after both the identity and the
// listener are known to exist, so a failed start leaves it untouched. The begin calls dereference
// pairing_listener() on the strength of this check.
Result<PairingIdentity> NearbyPairing::identity_for_flow() {
  auto id = ports_.identity();
  if (!id) return std::unexpected(id.error());
  if (auto l = state_->pairing_listener(); !l) return std::unexpected(qv(l.error()));
  state_->set_pairing_local_id(id->device_pub);
  return id;
}

Result<std::string> NearbyPairing::get_pairing_qr() {
  // The port functions may be unset, and calling an empty std::function throws; an unset one
  // counts as having no address.
  auto addr = ports_.lan_address ? ports_.lan_address() : std::nullopt;
  if (!addr) {
    // Without a LAN address the code is still worth showing if BLE is available, because
    // begin_pairing_from_qr can derive a BLE token from the device key in the code.
    if (!ports_.ble || !ports_.ble->available()) {
      return fail(ErrorKind::NoRadioAvailable,
                  "this device has no reachable LAN address and no BLE beacon on the air — connect to Wi-Fi, or "
                  "turn Bluetooth on and make this device visible");
    }
    log::warn(kFlowLog,
              "pairing QR issued with NO network address — a scanner can only reach this device over its Bluetooth "
              "beacon; connect to Wi-Fi for the LAN lane");
  }
  auto id = ports_.identity();
  if (!id) return std::unexpected(id.error());
  state_->set_pairing_local_id(id->device_pub);
  auto listener = state_->pairing_listener();
  if (!listener) return std::unexpected(qv(listener.error()));
  auto engine = PairingEngine::new_responder(std::move(*id), *listener);
  // Set before the engine is armed, so an inbound hello cannot reach it without this requirement.
  engine.require_qr_proof();
  // The text has to be taken before the next line moves the engine into its shared holder. The
  // code shown and the armed receiver therefore come from the same engine.
  auto text = engine.pairing_code_text(addr.value_or(""));
  state_->arm_receiver(std::make_shared<SharedEngine>(std::move(engine)));
  return text;
}

// Prefers LAN and turns to BLE when no usable address is known. The returned id means the pairing
// has started, not that the peer has answered.
Result<std::string> NearbyPairing::begin_pairing(const std::string& device_id) {
  auto id = identity_for_flow();
  if (!id) return std::unexpected(id.error());
  if (!is_hex_id(device_id, 64)) {
    return fail(ErrorKind::Protocol, "nearby pairing: peer_device_id must be 64 hex chars (SHA-256)");
  }
  auto addr_text = ports_.peer_address ? ports_.peer_address(device_id) : std::nullopt;
  // A stored address that does not parse counts as no address, which leaves the BLE route open.
  auto addr = addr_text ? parse_socket_addr(*addr_text, kLanControlPort) : std::nullopt;
  // The token is looked up when there is no LAN address; a device with both is dialed over LAN,
  // with no later switch to BLE in this call.
  auto token = addr || !ports_.peer_ble_token ? std::nullopt : ports_.peer_ble_token(device_id);
  if (!addr && !token) {
    return fail(ErrorKind::Transport,
                fmt::format("nearby pairing: {} is not reachable on this network or over Bluetooth; rescan and retry",
                            device_id));
  }
  auto engine = PairingEngine::new_initiator(PairingMode::Sas, std::move(*id), *state_->pairing_listener());
  // The check above lets upper-case digits through, so the id is folded before the engine gets it:
  // "AB12" at its start becomes "ab12". The two lookups above use the id as it was passed in.
  std::string lower = device_id;
  for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  engine.set_expected_device_id(lower);
  // Prepared here and kept in the engine; run_pairing_sender takes it out once there is a wire to
  // send it on.
  engine.build_pair_hello();
  if (!addr) return start_ble(*token, std::move(engine));
  return start_lan(std::make_shared<SharedEngine>(std::move(engine)), *addr);
}

// Settles whether there is a route before asking for the identity, so a code that cannot be
// reached fails without touching the pairing state.
Result<std::string> NearbyPairing::begin_pairing_from_qr(const std::string& payload) {
  auto code = nearby::read_pairing_code(payload);
  if (!code) return std::unexpected(code.error());
  auto addr = parse_socket_addr(code->address, kLanControlPort);
  std::optional<std::string> ble_token;
  if (!addr) {
    log::warn(kFlowLog, "scanned QR names no dialable network address — falling back to a Bluetooth dial derived from the code",
              {{"empty", code->address.empty()}});
    // Starts out as the failure to report and is replaced when the radio is available. Past this
    // block, a missing address therefore implies that ble_token is set, which the dereference
    // before start_ble relies on.
    Result<std::string> target = fail(ErrorKind::NoRadioAvailable,
                                      "this pairing code carries no network address, so it can only be reached over "
                                      "Bluetooth — turn Bluetooth on, or ask for a code from a device on Wi-Fi");
    if (ports_.ble && ports_.ble->available()) {
      ble_token = discovery::ble_identity_token_hex(code->device_key);
      // A probe for an early answer; start_ble resolves the token again, so the target may still
      // be refused there.
      target = ports_.ble->target(*ble_token);
    }
    if (!target) {
      // The error depends on the code: with no address the BLE reason is the useful one, while an
      // address that is present but malformed is reported as a bad argument.
      QvError err = code->address.empty()
                        ? target.error()
                        : QvError(ErrorKind::InvalidArgument, fmt::format("nearby pairing: bad QR address: {}", code->address));
      log::warn(kFlowLog, "the Bluetooth fallback has no lane either — this scan cannot start", {{"err", err.text}});
      return std::unexpected(std::move(err));
    }
  }
  auto id = identity_for_flow();
  if (!id) return std::unexpected(id.error());
  auto engine = PairingEngine::new_initiator(PairingMode::Qr, std::move(*id), *state_->pairing_listener());
  engine.set_scanned_code(ScannedCode{code->device_key, code->fingerprint, code->nonce, std::nullopt}, code->nonce);
  engine.build_pair_hello();
  if (!addr) return start_ble(*ble_token, std::move(engine));
  return start_lan(std::make_shared<SharedEngine>(std::move(engine)), *addr);
}

// Unlike begin_pairing, this sets no expected device id on the engine, since the caller supplies
// just a token.
Result<std::string> NearbyPairing::begin_pairing_over_ble(const std::string& token) {
  auto id = identity_for_flow();
  if (!id) return std::unexpected(id.error());
  auto engine = PairingEngine::new_initiator(PairingMode::Sas, std::move(*id), *state_->pairing_listener());
  engine.build_pair_hello();
  return start_ble(token, std::move(engine));
}

// Parks the engine with the BLE dial and returns before the link exists. The refusals come first,
// so a start that is turned down leaves an earlier dial or a live link alone.
Result<std::string> NearbyPairing::start_ble(const std::string& token, PairingEngine engine) {
  if (!ports_.ble) {
    return fail(ErrorKind::Transport, "ble not started (no radio); set_ble_radio + start first");
  }
  auto& ble = *ports_.ble;
  if (auto hidden = ble.hidden(token)) return std::unexpected(std::move(*hidden));
  if (ble.pending()) return fail(ErrorKind::Transport, "pairing already in progress");
  if (ble.live_link()) {
    return fail(ErrorKind::Transport,
                "a live BLE connection is already active; pairing proceeds over it — do not start a second dial");
  }
  auto address = ble.target(token);
  if (!address) return std::unexpected(std::move(address.error()));
  auto session = std::make_shared<SharedEngine>(std::move(engine));
  const auto pairing_id = session->engine.pairing_id_text();
  // Weak, because this object owns the dial through its ports: a strong pointer in a closure the
  // dial stores would form a cycle and keep both alive.
  std::weak_ptr<NearbyPairing> weak = weak_from_this();
  // The session is held strongly, so the prepared engine survives until the link lands or the dial
  // drops its closures.
  PairingBleDial::Run run = [weak, session](std::shared_ptr<PairingWire> wire, std::string conn_id) {
    return run_parked_ble_pairing(weak, session, std::move(wire), std::move(conn_id));
  };
  auto failed = [weak, session](const QvError& error) {
    // Called on the radio's queue: the engine's lock is taken on the runtime.
    auto self = weak.lock();
    if (!self) return;
    auto rt = self->runtime();
    if (!rt) return;
    // The session and error are passed as arguments, not captured. Parameters are copied into the
    // coroutine frame, while captures would live in the lambda object, which is gone by the time
    // the task resumes.
    rt->spawn_tracked(*self->tasks_, [](std::shared_ptr<SharedEngine> s, QvError e) -> boost::asio::awaitable<void> {
      auto g = co_await s->lock.lock();
      s->engine.fail(PairingError{PairingErrorKind::Transport, e.text});
    }(session, error));
  };
  if (Status s = ble.stash_and_dial(*address, pairing_id, std::move(run), std::move(failed)); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return pairing_id;
}

// Expects an engine whose hello is already built. It returns once the task is spawned; a dial
// failure shows up later through the engine, not in this result.
Result<std::string> NearbyPairing::start_lan(std::shared_ptr<SharedEngine> session, ports::SocketAddr addr) {
  const auto pairing_id = session->engine.pairing_id_text();
  auto entry = std::make_shared<InflightPairing>();
  entry->peer_addr = addr.to_string();
  entry->session = session;
  // Registered before the task starts, so a cancel that comes at once finds it.
  if (auto ins = state_->pairing_inflight_insert(pairing_id, entry); !ins) {
    session->engine.fail(ins.error());
    return std::unexpected(qv(ins.error()));
  }
  auto rt = runtime();
  if (!rt) {
    // The task that would otherwise see to the entry was never started, so it must be taken out
    // here or the id would stay registered.
    state_->pairing_inflight_remove(pairing_id);
    return fail(ErrorKind::Internal, "SafeRuntime used after drop");
  }
  rt->spawn_tracked(*tasks_, run_lan_pairing(entry, std::move(addr)));
  return pairing_id;
}

boost::asio::awaitable<void> NearbyPairing::run_lan_pairing(std::shared_ptr<InflightPairing> entry,
                                                            ports::SocketAddr addr) {
  // Keeps this object alive across the suspensions below; the spawned coroutine itself holds no
  // more than a raw this.
  auto self = shared_from_this();
  const auto pairing_id = entry->session->engine.pairing_id_text();
  std::optional<std::string> peer;
  {
    // The inner block bounds the slot's life: it is destroyed before the code below takes the lock
    // again and calls the hook.
    InflightSlot slot(state_, pairing_id, entry, co_await boost::asio::this_coro::executor);
    auto stream = co_await ports_.dial(addr);
    if (!stream) {
      auto g = co_await entry->session->lock.lock();
      const PairingError err{PairingErrorKind::Transport,
                             fmt::format("connect nearby-pair {}: {}", addr.to_string(), stream.error().text)};
      entry->session->engine.fail(err);
      // Read while the lock is held, because the decision is needed after it has been released.
      const bool quick = entry->session->engine.mode() == PairingMode::QuickSend;
      // The lock goes before the state and the hook are called, so a hook that needs this engine
      // does not wait on its own caller.
      g.reset();
      state_->pairing_inflight_remove(pairing_id);
      // The entry is already removed when the hook runs. A failed dial carries no abort reason,
      // hence nullopt, whereas a failure after connecting passes the engine's reason.
      if (auto hook = quick ? state_->quick_failed_hook() : nullptr) hook(pairing_id, std::nullopt);
      co_return;
    }
    auto wire = stream_pairing_wire(std::move(*stream), std::nullopt);
    peer = co_await run_pairing_sender(entry, std::move(wire));
  }
  if (peer) co_return;
  // Quick share reports its own failures: the engine tells no pairing listener.
  auto g = co_await entry->session->lock.lock();
  if (entry->session->engine.mode() != PairingMode::QuickSend) co_return;
  // Copied under the lock, then used after its release for the hook call.
  const auto reason = entry->session->engine.abort_reason();
  g.reset();
  if (auto hook = state_->quick_failed_hook()) hook(pairing_id, reason);
}

// Static and given a weak pointer because the link may land after the pairing object has gone; in
// that case the run ends with no peer. Once locked, self holds the object for the rest of the run.
boost::asio::awaitable<std::optional<std::string>> NearbyPairing::run_parked_ble_pairing(
    std::weak_ptr<NearbyPairing> weak, std::shared_ptr<SharedEngine> session, std::shared_ptr<PairingWire> wire,
    std::string conn_id) {
  auto self = weak.lock();
  if (!self) co_return std::nullopt;
  auto entry = std::make_shared<InflightPairing>();
  entry->ble_conn_key = conn_id;
  entry->session = session;
  // Set before the entry is registered, so a confirm or cancel that finds it at once already has
  // somewhere to send its line.
  entry->sink = wire;
  const auto id = session->engine.pairing_id_text();
  if (auto ins = self->state_->pairing_inflight_insert(id, entry); !ins) {
    auto g = co_await session->lock.lock();
    session->engine.fail(ins.error());
    co_return std::nullopt;
  }
  InflightSlot slot(self->state_, id, entry, co_await boost::asio::this_coro::executor);
  co_return co_await self->run_pairing_sender(entry, std::move(wire));
}

// Returns nullopt for a failed send, a pump error and a run that ended without a verified peer
// alike; callers that need the cause must look at the engine.
boost::asio::awaitable<std::optional<std::string>> NearbyPairing::run_pairing_sender(
    std::shared_ptr<InflightPairing> entry, std::shared_ptr<PairingWire> wire) {
  auto self = shared_from_this();
  std::optional<NearbyPairingMessage> hello;
  {
    auto g = co_await entry->session->lock.lock();
    entry->sink = wire;
    // A cancel may come while the dial is still under way. The hello is then held back, and the
    // pump is still entered to bring the run to its end.
    if (!entry->cancel->load() && !entry->session->engine.is_final()) hello = entry->session->engine.take_prepared_hello();
  }
  if (hello) {
    // Sent without the engine's lock, so a slow peer does not hold up a confirm or cancel that
    // needs it.
    auto sent = co_await wire->send(*hello);
    if (!sent) {
      auto g = co_await entry->session->lock.lock();
      entry->session->engine.fail(sent.error());
      co_return std::nullopt;
    }
  }
  // The nullopt is the slot for a message already read. An initiator has none, while the receivers
  // below pass in the hello they took off the wire.
  PumpArgs args{state_, entry, wire, std::nullopt, &clock_};
  auto outcome = co_await run_pairing_pump(std::move(args));
  if (!outcome) {
    log::debug(kFlowLog, "pairing ended without verify", {{"error", outcome.error().text}});
    co_return std::nullopt;
  }
  co_return *outcome;
}

// Checks go from cheap to costly, and an engine is chosen after the hello has passed them.
// Refusals are logged and give nullopt, with no answer sent to the peer from here.
boost::asio::awaitable<std::optional<std::string>> NearbyPairing::serve_pairing_connection(
    std::shared_ptr<PairingWire> wire, std::string transport) {
  auto self = shared_from_this();
  auto identity = ports_.identity();
  if (!identity) co_return std::nullopt;
  // Tested before the first read, so a device with visibility off does not look at what the peer
  // sent.
  if (!state_->discoverable()) {
    log::debug(kFlowLog, fmt::format("dropping inbound nearby-pair-* on {}: device is not discoverable (visibility OFF)",
                                     transport));
    co_return std::nullopt;
  }
  auto first = co_await wire->recv();
  auto refuse = [&](std::string why) { log::debug(kFlowLog, "pairing receiver refused", {{"error", why}}); };
  if (!first) {
    refuse(first.error().text);
    co_return std::nullopt;
  }
  auto* hello = std::get_if<wp::NearbyPairHello>(&*first);
  if (!hello) {
    refuse("nearby pairing: expected hello");
    co_return std::nullopt;
  }
  if (hello->mode.starts_with("quick-")) {
    // The mode is text from the peer, so the log takes at most its first 24 characters.
    log::debug("qv::svc::quick_share",
               fmt::format("dropping an inbound `{}` hello: this transport does not serve the quick share lane",
                           hello->mode.substr(0, 24)));
    co_return std::nullopt;
  }
  // The id becomes the key of the in-flight entry, so its form is fixed at 32 hex digits first.
  if (!is_hex_id(hello->pairing_id, 32)) {
    refuse("nearby pairing: invalid pairingId format");
    co_return std::nullopt;
  }
  // Asked before the armed receiver is taken, so a hello refused here does not use up the code on
  // display.
  if (auto ok = state_->inflight_admission(hello->pairing_id); !ok) {
    refuse(ok.error().text);
    co_return std::nullopt;
  }
  std::shared_ptr<SharedEngine> session;
  bool from_armed = false;
  if (hello->mode == "qr") {
    // Taking the receiver removes it from the state, so a second QR hello finds none until another
    // is armed.
    session = state_->take_armed_receiver();
    if (!session) {
      refuse("nearby pairing: QR hello with no armed receiver");
      co_return std::nullopt;
    }
    from_armed = true;
  } else {
    auto listener = state_->pairing_listener();
    if (!listener) {
      refuse(listener.error().text);
      co_return std::nullopt;
    }
    session = std::make_shared<SharedEngine>(PairingEngine::new_responder(std::move(*identity), *listener));
  }
  auto entry = std::make_shared<InflightPairing>();
  entry->session = session;
  entry->sink = wire;
  // A copy, because hello points into first, which is moved into the pump's arguments below.
  const auto pairing_id = hello->pairing_id;
  if (auto ins = state_->pairing_inflight_insert(pairing_id, entry); !ins) {
    // Admission can pass and the insert still fail, for instance if another connection registers
    // in between. The receiver goes back so the displayed code keeps working; once the pump has
    // started, a failed run does not re-arm it here.
    if (from_armed) state_->arm_receiver(session);
    refuse(ins.error().text);
    co_return std::nullopt;
  }
  InflightSlot slot(state_, pairing_id, entry, co_await boost::asio::this_coro::executor);
  PumpArgs args{state_, entry, wire, std::move(*first), &clock_};
  auto outcome = co_await run_pairing_pump(std::move(args));
  if (!outcome) {
    log::debug(kFlowLog, fmt::format("pairing over {} ended without verify", transport), {{"error", outcome.error().text}});
    co_return std::nullopt;
  }
  // The pump can end without an error and still hold no peer, so the inner optional needs its own
  // check.
  if (!*outcome) log::debug(kFlowLog, fmt::format("pairing over {} ended without a verified record", transport));
  co_return *outcome;
}

// The engine comes from the caller, so there is no visibility, admission or mode check here;
// whoever calls this decides whether to serve the connection. A refused insert leaves the session
// with the caller.
boost::asio::awaitable<std::optional<std::string>> NearbyPairing::serve_with_engine(
    std::shared_ptr<SharedEngine> session, std::shared_ptr<PairingWire> wire, std::optional<std::string> peer_addr) {
  auto self = shared_from_this();
  auto first = co_await wire->recv();
  if (!first) co_return std::nullopt;
  auto* hello = std::get_if<wp::NearbyPairHello>(&*first);
  if (!hello || !is_hex_id(hello->pairing_id, 32)) co_return std::nullopt;
  const auto pairing_id = hello->pairing_id;
  auto entry = std::make_shared<InflightPairing>();
  entry->session = session;
  entry->sink = wire;
  entry->peer_addr = std::move(peer_addr);
  if (auto ins = state_->pairing_inflight_insert(pairing_id, entry); !ins) {
    log::debug(kFlowLog, "pairing receiver refused", {{"error", ins.error().text}});
    co_return std::nullopt;
  }
  InflightSlot slot(state_, pairing_id, entry, co_await boost::asio::this_coro::executor);
  PumpArgs args{state_, entry, wire, std::move(*first), &clock_};
  auto outcome = co_await run_pairing_pump(std::move(args));
  if (!outcome) co_return std::nullopt;
  co_return *outcome;
}

// Works in three steps: decide and encode under the lock, send without it, then lock again to
// establish the record if the engine is verified.
boost::asio::awaitable<Status> NearbyPairing::confirm_on_runtime(std::shared_ptr<InflightPairing> entry,
                                                                 std::string pairing_id,
                                                                 std::vector<std::string> expected) {
  std::shared_ptr<PairingLineSink> sink;
  std::optional<std::string> line;
  {
    auto g = co_await entry->session->lock.lock();
    auto out = entry->session->engine.confirm_sas(pairing_id, expected);
    if (!out) co_return std::unexpected(qv(out.error()));
    // Encoded under the lock together with the sink lookup, so the line and its destination belong
    // to the same moment.
    if (out->send) line = wp::encode_nearby_pairing_message(*out->send);
    sink = entry->sink;
  }
  if (line && sink) co_await sink->send_line(std::move(*line));
  // Locked anew, as the pump may have moved the engine on during the send. Whether the pairing is
  // verified is therefore judged on the current state, after our own line has been handed over.
  auto g = co_await entry->session->lock.lock();
  (void)establish_if_verified(*state_, *entry);
  co_return Status{};
}

boost::asio::awaitable<Status> NearbyPairing::cancel_on_runtime(std::shared_ptr<InflightPairing> entry,
                                                                std::string pairing_id) {
  bool tell = false;
  std::shared_ptr<PairingLineSink> sink;
  {
    auto g = co_await entry->session->lock.lock();
    auto& e = entry->session->engine;
    // Skipped when the engine has finished or carries another id. The result of cancel decides
    // whether the peer gets an abort, so one that need not hear of the pairing is sent nothing.
    if (e.pairing_id_text() == pairing_id && !e.is_final()) tell = e.cancel(wp::cancelled_error());
    sink = entry->sink;
  }
  if (tell && sink) {
    // Named first: GCC 12 destroys a temporary of a co_await expression twice.
    const NearbyPairingMessage abort = wp::NearbyPairAbort{1, pairing_id, std::string(wp::kReasonCancel)};
    std::string line = wp::encode_nearby_pairing_message(abort);
    co_await sink->send_line(std::move(line));
  }
  // Raised last, after the abort has been handed to the sink, and also when the engine was already
  // final. run_pairing_sender reads this flag before it sends the hello.
  entry->cancel->store(true);
  co_return Status{};
}

Status NearbyPairing::confirm_pairing_sas(const std::string& pairing_id, const std::vector<std::string>& expected) {
  state_->clear_unpair_guard();
  auto entry = state_->inflight_record_for(pairing_id);
  if (!entry) return fail(ErrorKind::Protocol, fmt::format("nearby pairing: unknown pairing {}", pairing_id));
  auto rt = runtime();
  if (!rt) return fail(ErrorKind::Internal, "SafeRuntime used after drop");
  // Blocks until the coroutine is done, so the status covers the engine's verdict on the answer
  // and the attempt to send it.
  return rt->block_on(confirm_on_runtime(std::move(entry), pairing_id, expected));
}

// A pairing is either parked with the BLE dial or registered in flight, and the dial is asked
// first. An id found in neither place leaves the status at success, so cancelling twice does no
// harm.
Status NearbyPairing::cancel_pairing(const std::string& pairing_id) {
  Status out{};
  const bool parked = ports_.ble && ports_.ble->cancel(pairing_id);
  if (parked) {
    // A parked pairing has no running exchange to report its end, so the listener is told
    // directly.
    if (auto listener = state_->pairing_listener()) (*listener)->on_failed(pairing_id, wp::cancelled_error());
  } else if (auto entry = state_->inflight_record_for(pairing_id)) {
    if (auto rt = runtime()) {
      out = rt->block_on(cancel_on_runtime(std::move(entry), pairing_id));
    } else {
      out = fail(ErrorKind::Internal, "SafeRuntime used after drop");
    }
  }
  // Logs the first 8 characters of the id, enough to match lines without writing it out in full.
  log::info(kFlowLog, "cancel_pairing returned", {{"pairing_id", pairing_id.substr(0, 8)}, {"parked", parked}});
  return out;
}

}  // namespace qv::pairing
