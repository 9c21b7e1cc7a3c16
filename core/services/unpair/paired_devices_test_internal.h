// Two devices' pair-state services in one test, paired with one key, joined by
// a scripted BLE link: a line one writes reaches the other's pair-state
// handling at once (opened with its current control-seal context when
// sealed) while the link is up, and fails while it is down.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"
#include "core/services/control/control_service.h"
#include "core/services/pair_state/pair_state_test_host_internal.h"
#include "core/services/pairing/live_pairing_state.h"
#include "core/services/unpair/pair_state_services.h"
#include "core/wires/control/control_codec.h"
#include "testing/manual_clock.h"

namespace qv::unpair::test {

struct TestDevice;

class ScriptedLink final : public UnpairLinkPort {
 public:
  bool up = true;
  std::map<std::string, std::string, std::less<>> handles;  // device -> handle
  std::vector<std::string> written, calls;
  TestDevice* self = nullptr;
  TestDevice* other = nullptr;

  std::optional<std::string> lookup_ble_handle(std::string_view d) override {
    auto it = handles.find(d);
    if (it == handles.end()) return std::nullopt;
    return it->second;
  }
  Status write_line(std::string_view handle, std::string_view line) override;
  void reconnect_peer_remove(std::string_view d) override { calls.push_back("reconnect-remove " + std::string(d.substr(0, 4))); }
  void cancel_post_pairing(std::string_view h) override { calls.push_back("cancel-post-pairing " + std::string(h)); }
  void teardown_ble_control_wire(std::string_view h) override { calls.push_back("teardown " + std::string(h)); }
  void unpair_unified_rows(std::string_view d) override { calls.push_back("unified " + std::string(d.substr(0, 4))); }
};

struct TestDevice {
  crypto::Ed25519KeyPair keys = crypto::generate_ed25519_keypair();
  std::string id = pairing::device_id_of(keys.public_key);
  std::shared_ptr<pairing::LivePairingState> pairing = std::make_shared<pairing::LivePairingState>();
  std::shared_ptr<sm::PeerTransferTable> transfers;
  std::shared_ptr<ScriptedLink> link = std::make_shared<ScriptedLink>();
  pair_state::test::Printed printed;
  PairStateServices s;
  std::vector<std::string> dropped;  // sealed lines that did not open here

  TestDevice(const Clock& clock, std::uint8_t half_byte, std::shared_ptr<nearby::DeviceClassifier> classifier = nullptr)
      : transfers(std::make_shared<sm::PeerTransferTable>(clock)) {
    link->self = this;
    control::SealSaltHalf half{};
    half.fill(half_byte);
    s = make_pair_state_services(PairStateServicesDeps{
        pairing, transfers, std::move(classifier), link,
        [this] { return std::optional<LocalDevice>(LocalDevice{id, keys.public_key}); }, half, &clock, {},
        printed.sink()});
  }

  // Commits a record of `peer` under `key` (one byte repeated); a new
  // transcript byte makes it a new pairing.
  void pair_with(const TestDevice& peer, std::uint8_t key, std::uint8_t transcript = 1) {
    pairing::VerifiedPairing v;
    v.peer_name = "peer";
    v.peer_device_type = "desktop";
    v.peer_device_pub = peer.keys.public_key;
    v.transcript_hash.fill(transcript);
    v.pairing_key = pair_state::test::test_key(key);
    pairing->commit_pairing_record("pid", v);
  }

  // The line arrived from `from`: opened when sealed, then handled.
  void receive(const std::string& from, std::string_view line) {
    auto msg = wires::decode_control_line(line);
    ASSERT_TRUE(msg) << msg.error().text;
    if (std::holds_alternative<wires::Sealed>(*msg)) {
      // A line this side holds no context for is dropped, as the control
      // line would drop it.
      auto ctx = s.control->current_control_seal_context(from, keys.public_key);
      if (!ctx) return dropped.push_back(std::string(line));
      auto opened = control::open_sealed_control_message(**ctx, *msg);
      if (!opened) return dropped.push_back(std::string(line));
      msg = std::move(*opened);
    }
    if (auto* ps = std::get_if<wires::PairState>(&*msg)) {
      if (auto reply = s.engine->handle_pair_state_frame("conn", from, ps->payload.payload)) {
        if (auto text = wires::encode_control_line(*reply)) (void)link->write_line("conn", *text);
      }
    }
  }
};

inline Status ScriptedLink::write_line(std::string_view, std::string_view line) {
  if (!up || !other) return fail(ErrorKind::Transport, "ble link gone");
  written.emplace_back(line);
  other->receive(self->id, line);
  return {};
}

// Pairs the two with one key, records each other's BLE handle, and
// exchanges seal-salt adverts both ways.
inline void pair_devices(TestDevice& a, TestDevice& b, std::uint8_t key = 7) {
  a.pair_with(b, key);
  b.pair_with(a, key);
  a.link->other = &b;
  b.link->other = &a;
  a.link->handles[b.id] = "conn-a";
  b.link->handles[a.id] = "conn-b";
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    auto adv = from->s.control->own_seal_salt_advert(to->id, from->keys.public_key);
    auto half = crypto::hex_decode(adv.payload.salt);
    auto mac = crypto::hex_decode(*adv.payload.mac);
    to->s.control->handle_seal_salt_advert(from->id, *half, control::AdvertMac{*mac, *adv.payload.fresh});
  }
}

}  // namespace qv::unpair::test
