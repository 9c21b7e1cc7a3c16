// The dialing half of the link opener: after a transfer re-dial, prove to the
// peer which device this link belongs to, over the nonce the peer offered in
// its "mtu-adv", and wait briefly for its authenticated seal-salt advert.
#include "core/obs/log.h"
#include "core/transports/ble/ble_conn.h"
#include "core/transports/ble/ble_link.h"
#include "core/transports/ble/ble_link_names.h"
#include "core/wires/control/control_codec.h"

namespace qv::ble {

// Fails only when the reconnect itself fails. Once there is a conn, each later exit returns it,
// with or without an opener sent, so callers cannot read success as proof. The device id is taken
// by value because the coroutine uses it after suspending.
boost::asio::awaitable<Result<std::string>> BleLink::send_link_opener(std::string device_id) {
  std::weak_ptr<BleLink> weak = weak_from_this();
  auto conn = co_await ble_transfer_reconnect(kLinkOpenerReconnectWait, device_id);
  if (!conn) co_return conn;
  auto self = weak.lock();
  if (!self) co_return conn;
  const std::string k = *conn;
  // A conn already authenticated, or with a challenge open, needs no second proof.
  if (self->ble_conn_is_authenticated(k) || (self->deps_.auth && self->deps_.auth->challenge_open(k))) co_return conn;
  const WaitClock& clock = self->clock();
  const std::uint64_t opened = clock.mono_ms();
  // One deadline covers both waits below: time spent waiting for the advert is taken from the wait
  // for the acknowledgement.
  const std::uint64_t window_end = opened + kLinkOpenerWindowMs;
  // Polls the conn's record: the peer's advert (and its nonce), its seal salt.
  struct Look {
    bool heard = false;
    std::optional<std::array<std::uint8_t, 16>> nonce;
    bool salt = false;
    bool authed_salt = false;
  };
  auto look = [&](BleLink& l) {
    return l.conns_.with([&](const auto& m) {
      Look out;
      auto it = m.find(k);
      if (it == m.end()) return out;
      out.heard = it->second.compat_tag != CompatTag::NoAdvert;
      out.nonce = it->second.link_nonce;
      out.salt = it->second.seal_salt.has_value();
      out.authed_salt = out.salt && it->second.seal_salt->auth.has_value();
      return out;
    });
  };
  // No strong reference is held across the sleeps, so a waiting opener does not keep the link
  // alive. Each turn locks again and stops if the link is gone.
  self.reset();
  Look seen;
  for (;;) {
    auto l = weak.lock();
    if (!l) co_return conn;
    seen = look(*l);
    // An advert without a nonce ends the wait at once, as there is nothing to prove over. With a
    // nonce, polling goes on for the seal salt until the window closes, and the opener is then
    // tried even without the salt.
    if (seen.heard && (!seen.nonce || seen.salt)) break;
    if (clock.mono_ms() >= window_end) break;
    l.reset();
    co_await clock.sleep_until(clock.mono_ms() + kLinkOpenerPollMs);
  }
  self = weak.lock();
  if (!self) co_return conn;
  if (!seen.nonce) {
    log::info(kLinkLog, "no link nonce from the peer — sending no link-opener",
              {{"conn", cut(k, 16)}, {"peer", cut(device_id, 16)}, {"heard_mtu_adv", seen.heard}});
    co_return conn;
  }
  auto raw = self->ble_raw_conn_for(k);
  auto opener = self->deps_.auth ? self->deps_.auth->make_link_opener(device_id, *seen.nonce) : std::nullopt;
  if (!raw || !opener) co_return conn;
  self->send_seal_salt_advert(k, device_id);
  if (auto line = wires::encode_control_line(opener->first); line && self->write_line(*raw, *line)) {
    log::info(kLinkLog, "link-opener sent", {{"conn", cut(k, 16)}, {"peer", cut(device_id, 16)}, {"lane", opener->second}});
  }
  self.reset();
  for (;;) {
    auto l = weak.lock();
    if (!l) co_return conn;
    // Tested before the deadline, so an authenticated salt already in the record is noticed even
    // if the first wait used up the window.
    if (look(*l).authed_salt) {
      log::info(kLinkLog, "link-opener: authed advert held", {{"conn", cut(k, 16)}, {"waited_ms", clock.mono_ms() - opened}});
      co_return conn;
    }
    if (clock.mono_ms() >= window_end) break;
    l.reset();
    co_await clock.sleep_until(clock.mono_ms() + kLinkOpenerPollMs);
  }
  log::info(kLinkLog, "link-opener unacknowledged — going on with the bare advert",
            {{"conn", cut(k, 16)}, {"waited_ms", clock.mono_ms() - opened}});
  co_return conn;
}

}  // namespace qv::ble
