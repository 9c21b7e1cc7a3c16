#include "core/services/pairing/pairing_pump.h"

#include <fmt/format.h>

#include "core/domain/crypto/bip39_words.h"
#include "core/obs/log.h"
#include "core/platform/runtime/timeout.h"
#include "core/wires/pairing/pairing_line_codec.h"

namespace qv::pairing {

namespace wp = wires::pairing;

namespace detail_pairing_pump {

class StreamWire final : public PairingWire {
 public:
  StreamWire(std::unique_ptr<ports::RawStream> stream, std::optional<std::string> pending)
      : wire_(std::move(stream), std::move(pending)) {}
  boost::asio::awaitable<PairingResult<NearbyPairingMessage>> recv() override { return wire_.recv(); }
  boost::asio::awaitable<PairingResult<void>> send(const NearbyPairingMessage& m) override { return wire_.send(m); }
  boost::asio::awaitable<void> send_line(std::string line) override { co_await send_raw(std::move(line)); }

 private:
  boost::asio::awaitable<void> send_raw(std::string line) {
    auto m = wp::nearby_pairing_line_codec(line);
    if (m) co_await wire_.send_best_effort(*m);
  }
  wp::PairingStreamWire wire_;
};

enum class Step : std::uint8_t { Continue, Done };

struct Pump {
  PumpArgs a;
  std::optional<std::uint64_t> silence_deadline{};
  std::optional<PairingResult<std::optional<std::string>>> result{};

  SharedEngine& shared() { return *a.entry->session; }

  // With the engine locked: the pump's end when the engine is final.
  Step completion_check() {
    auto& e = shared().engine;
    if (auto peer = establish_if_verified(*a.state, *a.entry)) {
      result = std::optional<std::string>(*peer);
      return Step::Done;
    }
    if (e.is_final()) {
      result = a.entry->established_peer;
      return Step::Done;
    }
    return Step::Continue;
  }

  void fail_with(PairingError err) {
    shared().engine.fail(err);
    result = std::unexpected(std::move(err));
  }

  // `m` lives in the caller's frame across the call.
  boost::asio::awaitable<Step> feed(const NearbyPairingMessage& m) {
    auto guard = co_await shared().lock.lock();
    auto& e = shared().engine;
    if (auto* abort = std::get_if<wp::NearbyPairAbort>(&m)) {
      const bool was_final = e.is_final();
      (void)e.handle_pairing_message(m);
      if (e.mode() != PairingMode::QuickSend && !was_final) {
        if (auto l = a.state->pairing_listener()) {
          (*l)->on_failed(e.pairing_id_text(), peer_abort_error(wp::abort_reason_kind(abort->reason)));
        }
      }
      (void)completion_check();
      if (!result) result = std::optional<std::string>();
      co_return Step::Done;
    }
    auto replies = e.handle_pairing_message(m);
    std::optional<std::vector<std::string>> words;
    if (e.mode() == PairingMode::QuickSend && e.waiting_for_user() && e.pending_sas_words() &&
        !a.entry->quick_words_told) {
      a.entry->quick_words_told = true;
      words = crypto::sas_words(*e.pending_sas_words());
    }
    const auto pairing_id = e.pairing_id_text();
    guard.reset();
    if (words) {
      if (auto hook = a.state->quick_sas_hook()) hook(pairing_id, *words);
    }
    if (!replies) {
      auto g2 = co_await shared().lock.lock();
      fail_with(std::move(replies.error()));
      co_return Step::Done;
    }
    for (const auto& r : *replies) {
      auto sent = co_await a.wire->send(r);
      if (!sent) {
        auto g2 = co_await shared().lock.lock();
        fail_with(std::move(sent.error()));
        co_return Step::Done;
      }
    }
    auto g3 = co_await shared().lock.lock();
    co_return completion_check();
  }
};

}  // namespace detail_pairing_pump

using namespace detail_pairing_pump;

std::shared_ptr<PairingWire> stream_pairing_wire(std::unique_ptr<ports::RawStream> stream,
                                                 std::optional<std::string> pending_line) {
  return std::make_shared<StreamWire>(std::move(stream), std::move(pending_line));
}

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

PairingError peer_abort_error(wp::AbortReasonKind kind) {
  if (kind == wp::AbortReasonKind::Cancel || kind == wp::AbortReasonKind::Timeout) return wp::cancelled_error();
  return PairingError{PairingErrorKind::Verification,
                      fmt::format("nearby pairing peer abort: {}", wp::abort_reason_kind_name(kind))};
}

std::optional<std::string> establish_if_verified(LivePairingState& state, InflightPairing& entry) {
  auto v = entry.session->engine.take_verified();
  if (!v) return std::nullopt;
  const auto peer = device_id_of(v->peer_device_pub);
  if (entry.session->engine.mode() == PairingMode::QuickSend) {
    // Quick share keeps no record; its own session takes the result.
    auto hook = state.quick_establish_hook();
    if (!hook) {
      log::warn("qv::svc::quick_share", "completion refused: quick share is not served by this build");
      entry.session->engine.tell_verified();
      return std::nullopt;
    }
    auto established = hook(*v, entry.peer_addr);
    if (established) entry.established_peer = established;
    entry.session->engine.tell_verified();
    return established;
  }
  state.commit_pairing_record(entry.session->engine.pairing_id_text(), *v, entry.peer_addr);
  entry.established_peer = peer;
  entry.session->engine.tell_verified();
  return peer;
}

boost::asio::awaitable<PairingResult<std::optional<std::string>>> run_pairing_pump(PumpArgs args) {
  Pump p{std::move(args)};
  const auto& clock = *p.a.clock;
  if (p.a.first) {
    auto first = std::move(*p.a.first);
    p.a.first.reset();
    if (co_await p.feed(first) == Step::Done) co_return std::move(*p.result);
  }
  const auto life = p.a.state->timings().pairing_life;
  const std::uint64_t life_end = clock.mono_ms() + std::uint64_t(life.count());
  for (;;) {
    if (clock.mono_ms() >= life_end) {
      auto g = co_await p.shared().lock.lock();
      if (p.completion_check() == Step::Done) co_return std::move(*p.result);
      log::warn("qv::svc::pairing", "ending a pairing that outlived its whole allowance",
                {{"pairing_id", p.shared().engine.pairing_id_text().substr(0, 8)}});
      p.fail_with(PairingError{PairingErrorKind::Transport,
                               fmt::format("nearby pairing: not finished within {}", duration_text(life))});
      co_return std::move(*p.result);
    }
    if (p.a.entry->cancel->load()) {
      auto g = co_await p.shared().lock.lock();
      (void)p.completion_check();
      if (!p.result) p.result = p.a.entry->established_peer;
      co_return std::move(*p.result);
    }
    const auto slice_end = clock.mono_ms() + std::uint64_t(p.a.state->timings().pump_slice.count());
    auto won = co_await with_timeout(clock, slice_end, p.a.wire->recv());
    if (!won) {
      auto g = co_await p.shared().lock.lock();
      auto& e = p.shared().engine;
      if (p.completion_check() == Step::Done) co_return std::move(*p.result);
      // Only this side's own user may take their time: once they have
      // confirmed, a peer that never confirms is as silent as any other.
      if (e.waiting_for_user() && !e.locally_confirmed()) {
        p.silence_deadline.reset();
        continue;
      }
      const auto limit = p.a.state->timings().line_silence;
      if (!p.silence_deadline) {
        p.silence_deadline = clock.mono_ms() + std::uint64_t(limit.count());
      } else if (clock.mono_ms() >= *p.silence_deadline) {
        log::warn("qv::svc::pairing", "ending a pairing the peer stopped answering; its reader is free again",
                  {{"pairing_id", e.pairing_id_text().substr(0, 8)}});
        PairingError silent{PairingErrorKind::Transport,
                            fmt::format("nearby pairing: the peer sent no further line within {}", duration_text(limit))};
        p.fail_with(std::move(silent));
        co_return std::move(*p.result);
      }
      continue;
    }
    auto line = std::move(*won);
    if (!line) {
      auto g = co_await p.shared().lock.lock();
      if (!p.shared().engine.is_final()) {
        p.fail_with(std::move(line.error()));
        co_return std::move(*p.result);
      }
      log::debug("qv::svc::pairing", "pairing wire ended on an already-terminal engine",
                 {{"err", line.error().text}, {"pairing_id", p.shared().engine.pairing_id_text().substr(0, 8)}});
      (void)p.completion_check();
      co_return std::move(*p.result);
    }
    p.silence_deadline.reset();
    if (co_await p.feed(*line) == Step::Done) co_return std::move(*p.result);
  }
}

}  // namespace qv::pairing
