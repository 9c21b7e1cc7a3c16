// The quick-share service's joining side: the scanning or typing device
// reaches the card, and either device compares the six words.
#include "core/services/quick_share/quick_share_service.h"

#include <algorithm>
#include <limits>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "core/domain/crypto/bytes.h"
#include "core/obs/log.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/platform/runtime/task_list.h"
#include "core/platform/runtime/timeout.h"
#include "core/platform/watch.h"
#include "core/services/pairing/nearby_pairing.h"
#include "core/services/pairing/pairing_engine.h"
#include "core/services/pairing/pairing_pump.h"
#include "core/services/quick_share/quick_code_answer.h"
#include "core/services/quick_share/quick_share_service_internal.h"
#include "core/transports/lan/control_net.h"
#include "core/wires/quick_code/quick_code_message.h"
#include "core/wires/quick_code/quick_share_beacon.h"
#include "core/wires/quick_code/quick_share_code.h"

namespace qv::quick_share {

namespace qc = wires::quick_code;
namespace wp = wires::pairing;
using namespace detail_quick_share_service;

// --- the scanning and typing device ---------------------------------------------

Result<std::string> QuickShareService::begin_from_scan(std::string_view payload) {
  auto qr = nearby::read_quick_share_qr(payload);
  if (!qr) return std::unexpected(std::move(qr.error()));
  return run_code(*qr, false, std::nullopt);
}

// A card is honoured for a grace past its expiry (saturating).
Status QuickShareService::check_not_expired(const nearby::QuickShareQr& qr) const {
  const std::uint64_t grace = std::uint64_t(timings_.qr_grace.count());
  const std::uint64_t until = qr.expiry > std::numeric_limits<std::uint64_t>::max() - grace ? std::numeric_limits<std::uint64_t>::max() : qr.expiry + grace;
  if (clock_.unix_ms() >= until) return fail(ErrorKind::InvalidArgument, "quick-share QR has expired — ask for a fresh code");
  return {};
}

Result<std::shared_ptr<pairing::SharedEngine>> QuickShareService::prepare_initiator(const nearby::QuickShareQr& qr) {
  if (Status fresh = check_not_expired(qr); !fresh) return std::unexpected(fresh.error());
  auto id = ports_.identity();
  if (!id) return std::unexpected(id.error());
  supersede();
  auto engine = pairing::PairingEngine::new_initiator(pairing::PairingMode::QuickSend, std::move(*id), nullptr);
  engine.set_scanned_code(pairing::ScannedCode{qr.device_key, qr.fingerprint, qr.nonce, qr.ek}, qr.nonce);
  engine.build_pair_hello();
  return std::make_shared<pairing::SharedEngine>(std::move(engine));
}

Result<std::string> QuickShareService::run_code(const nearby::QuickShareQr& qr, bool from_code,
                                                std::optional<ports::SocketAddr> answered_from) {
  if (Status fresh = check_not_expired(qr); !fresh) return std::unexpected(fresh.error());
  std::optional<ports::SocketAddr> addr = answered_from;
  if (!from_code) {
    for (const auto& a : qr.addresses) {
      if ((addr = pairing::parse_socket_addr(a, ports_.control_port))) break;
    }
  }
  if (!addr) {
    if (!from_code && ports_.ble && ports_.ble->can_carry_code()) return arm_scan(qr);
    return fail(ErrorKind::InvalidArgument,
                "quick-share QR advertises no reachable address and this device has no BLE rendezvous — turn "
                "Bluetooth on, or ask for a code from a device on Wi-Fi");
  }
  auto session = prepare_initiator(qr);
  if (!session) return std::unexpected(session.error());
  return pairing_->start_lan(std::move(*session), *addr);
}

// A card with no address is met over BLE: the slot waits for the token of
// its code until the card's expiry, and the first sighting dials it.
Result<std::string> QuickShareService::arm_scan(const nearby::QuickShareQr& qr) {
  auto session = prepare_initiator(qr);
  if (!session) return std::unexpected(session.error());
  const auto pairing_id = (*session)->engine.pairing_id_text();
  const auto token = token_of_code(qc::derive_quick_share_code(qr.nonce, qr.ek));
  rendezvous_.arm(RendezvousArm{ScannedQrTarget{std::move(*session), pairing_id}, token, qr.expiry});
  if (auto rt = runtime_.lock()) rt->spawn_tracked(*tasks_, run_scan_expiry_watch(weak_from_this(), token));
  if (ports_.ble) ports_.ble->rendezvous_armed(token);
  return pairing_id;
}

boost::asio::awaitable<void> QuickShareService::run_scan_expiry_watch(std::weak_ptr<QuickShareService> weak,
                                                                     nearby::RendezvousToken token) {
  for (;;) {
    const WaitClock* clock = nullptr;
    std::uint64_t every = 0;
    {
      auto self = weak.lock();
      if (!self) co_return;
      clock = &self->clock_;
      every = std::uint64_t(self->timings_.rendezvous_expiry_watch.count());
    }
    co_await clock->sleep_until(clock->mono_ms() + every);
    auto self = weak.lock();
    if (!self || !self->rendezvous_.holds_scan(token)) co_return;
    if (auto gone = self->rendezvous_.take_expired_scan(token, self->clock_.unix_ms())) {
      log::info(kLog, "the quick-share code expired before its device was seen");
      if (auto l = self->listener())
        l->on_failed(gone->pairing_id, pairing::QuickShareFailure::TimedOut,
                     QvError(ErrorKind::Transport, "the quick-share code expired before its device was seen"));
      co_return;
    }
  }
}

boost::asio::awaitable<Result<nearby::QuickShareQr>> QuickShareService::exchange_code(ports::SocketAddr addr,
                                                                                      std::string code) {
  auto self = shared_from_this();
  const QvError silent(ErrorKind::Transport,
                       "no device answered that quick-share code — check the digits and that the other device is still "
                       "showing them");
  auto request = qc::encode_quick_code_message(qc::QuickCodeRequest{1, code});
  if (!request) co_return std::unexpected(request.error());
  const auto limit = std::uint64_t(timings_.answer.count());
  // The one bounded wait: a connection or an answer that completes as the
  // bound passes is kept, not thrown away with the losing branch.
  auto dialed = co_await with_timeout(clock_, clock_.mono_ms() + limit, ports_.dial(addr));
  if (!dialed) co_return std::unexpected(silent);
  auto stream = std::move(*dialed);
  if (!stream) co_return std::unexpected(stream.error());
  if (auto w = co_await lan::write_control_line(**stream, std::move(*request)); !w) co_return std::unexpected(w.error());
  (void)co_await (*stream)->flush();
  auto reply = co_await with_timeout(clock_, clock_.mono_ms() + limit, lan::peek_control_line(**stream));
  if (!reply) co_return std::unexpected(silent);
  auto line = std::move(*reply);
  if (!line) co_return std::unexpected(line.error());
  co_return check_quick_code_answer(*line, code);
}

Result<std::string> QuickShareService::begin_from_code(std::string_view code) {
  if (!qc::is_quick_share_code(code))
    return fail(ErrorKind::InvalidArgument, fmt::format("quick-share code must be {} digits", qc::kQuickShareCodeDigits));
  auto rt = runtime_.lock();
  if (!rt) return fail(ErrorKind::Internal, "SafeRuntime used after drop");
  const auto deadline = clock_.mono_ms() + std::uint64_t(timings_.typed_code_deadline.count());
  const auto token = token_of_code(code);
  std::shared_ptr<QuickBeaconSocket> sock;
  if (auto s = ports_.open_beacon ? ports_.open_beacon() : Result<std::shared_ptr<QuickBeaconSocket>>(fail(ErrorKind::Transport, "no LAN"))) {
    sock = std::move(*s);
  } else {
    log::warn(kLog, "this device cannot listen for quick-share codes on the LAN — the digits can only be resolved over Bluetooth");
  }
  // Over BLE the slot waits for the code's token; whatever the rendezvous
  // makes of it arrives here.
  std::shared_ptr<TypedCodeWait> ble_wait;
  if (ports_.ble && ports_.ble->can_carry_code()) {
    ble_wait = std::make_shared<TypedCodeWait>();
    rendezvous_.arm(RendezvousArm{TypedCodeTarget{std::string(code), ble_wait}, token,
                                  clock_.unix_ms() + std::uint64_t(timings_.typed_code_deadline.count())});
    ports_.ble->rendezvous_armed(token);
  }
  struct LeaveRendezvous {
    QuickShareService& self;
    const std::shared_ptr<TypedCodeWait>& wait;
    const nearby::RendezvousToken& token;
    ~LeaveRendezvous() {
      if (!wait) return;
      wait->leave();
      self.rendezvous_.clear_if(token);
      self.rendezvous_.clear_pending();
    }
  } leave{*this, ble_wait, token};
  std::optional<QvError> last_lan_error;
  while (clock_.mono_ms() < deadline) {
    // Subscribed before the look: an outcome delivered after it still wakes
    // the wait below.
    std::optional<platform::WatchSubscriber<bool>> outcome_came;
    if (ble_wait) {
      outcome_came.emplace(ble_wait->delivered_signal().subscribe());
      if (auto out = ble_wait->take()) return std::move(*out);
    }
    const auto left = deadline - clock_.mono_ms();
    const auto slice = std::min<std::uint64_t>(left, std::uint64_t(timings_.wait_slice.count()));
    if (!sock) {
      // With no LAN to listen on, only the rendezvous can answer: the wait
      // ends when it does.
      (void)rt->block_on([](const WaitClock& c, std::uint64_t until,
                            platform::WatchSubscriber<bool>* came) -> boost::asio::awaitable<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        if (!came) {
          co_await c.sleep_until(until);
          co_return;
        }
        (void)co_await (c.sleep_until(until) || came->changed());
      }(clock_, clock_.mono_ms() + slice, outcome_came ? &*outcome_came : nullptr));
      continue;
    }
    auto heard = sock->recv(slice);
    if (!heard || !*heard) continue;
    if (qc::read_quick_share_beacon((*heard)->text) != token) continue;
    const ports::SocketAddr addr{(*heard)->source_ip, ports_.control_port};
    auto answered = rt->block_on(exchange_code(addr, std::string(code)));
    Result<std::string> started = fail(ErrorKind::Internal, "quick-share code exchange did not run");
    if (answered) {
      auto qr = std::move(*answered);
      qr.addresses = {addr.to_string()};
      started = run_code(qr, true, addr);
    } else {
      started = std::unexpected(answered.error());
    }
    if (started) return started;
    log::debug(kLog, "a sighted quick-share beacon did not answer for this code", {{"error", started.error().text}});
    last_lan_error = started.error();
  }
  if (last_lan_error) return std::unexpected(std::move(*last_lan_error));
  if (ports_.ble && ports_.ble->scan_refused())
    return fail(ErrorKind::Transport,
                "no device answered that quick-share code — this device is not scanning for Bluetooth: the system "
                "refused to start a scan, so a code shown over Bluetooth cannot be heard here. A device on the same "
                "Wi-Fi network can still be reached");
  return fail(ErrorKind::Transport,
              "no device answered that quick-share code — check the digits, and that the other device is still "
              "showing them on the same network or in Bluetooth range");
}

// --- the word compare ----------------------------------------------------------

Status QuickShareService::confirm_sas(const std::vector<std::string>& words) {
  if (words.size() != 6)
    return fail(ErrorKind::InvalidArgument, fmt::format("quick-share SAS: expected 6 words, got {}", words.size()));
  auto rt = runtime_.lock();
  if (!rt) return fail(ErrorKind::Internal, "SafeRuntime used after drop");
  auto state = pairing_->state();
  auto waiting = rt->block_on([](std::shared_ptr<pairing::LivePairingState> s)
                                  -> boost::asio::awaitable<std::vector<std::pair<std::string, std::shared_ptr<pairing::InflightPairing>>>> {
    std::vector<std::pair<std::string, std::shared_ptr<pairing::InflightPairing>>> out;
    for (auto& [id, entry] : s->snapshot_inflight_pairings()) {
      auto g = co_await entry->session->lock.lock();
      const auto& e = entry->session->engine;
      if (e.mode() == pairing::PairingMode::QuickSend && e.waiting_for_user() && !e.locally_confirmed())
        out.emplace_back(id, entry);
    }
    co_return out;
  }(state));
  if (!waiting) return fail(ErrorKind::Internal, "quick-share SAS: the core runtime did not run the lookup");
  if (waiting->empty()) return fail(ErrorKind::Protocol, "quick-share SAS: no armed window is waiting for a confirm");
  if (waiting->size() > 1)
    return fail(ErrorKind::Protocol, "quick-share SAS: two windows are waiting for a confirm — cancel and ask for a fresh code");
  auto [pairing_id, entry] = std::move(waiting->front());
  // The flow may end on its own thread the moment the words are refused:
  // its failure waits until this confirm knows whether it refused them.
  closed_here_.with([&](ClosedCompares& c) { c.confirming.insert(pairing_id); });
  if (auto s = pairing_->confirm_pairing_sas(pairing_id, words); !s) {
    confirm_returned(pairing_id, false);
    return s;
  }
  auto reason = rt->block_on([](std::shared_ptr<pairing::InflightPairing> e) -> boost::asio::awaitable<std::optional<wp::AbortReasonKind>> {
    auto g = co_await e->session->lock.lock();
    co_return e->session->engine.abort_reason();
  }(entry));
  confirm_returned(pairing_id, reason.has_value());
  if (reason && *reason == wp::AbortReasonKind::Lockout)
    return fail(ErrorKind::VerificationFailed, "quick-share SAS: too many mismatches — ask for a fresh code");
  if (reason && *reason)
    return fail(ErrorKind::VerificationFailed, "quick-share SAS: those words do not match — the window is closed");
  return {};
}

}  // namespace qv::quick_share
