// A scripted core for the pair-state tests: pairing keys per peer, tiers, the
// `peer_transfer` verdicts an unpair event gets, and a record of what the
// engine asked (unpairs, state reports) and printed.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/domain/crypto/secret_bytes.h"
#include "core/services/pair_state/pair_state_engine.h"
#include "testing/manual_clock.h"
#include "testing/run_awaitable.h"

namespace qv::pair_state::test {

// The same byte gives the same key, so a host entry and a proof made in a test agree when both
// use, say, 7.
inline crypto::SecretBytes test_key(std::uint8_t b) {
  crypto::ByteArray<32> k{};
  k.fill(b);
  return crypto::SecretBytes::copy_of(k);
}

class ScriptedHost final : public PairStateHost {
 public:
  std::string own = std::string(64, 'a');
  std::map<std::string, std::uint8_t, std::less<>> keys;  // peer -> key byte
  // Returned as they stand for whichever peer is asked about; a test sets them before the notice
  // arrives.
  std::vector<sm::PeerTransferVerdict> verdicts;
  std::vector<std::string> unpaired;
  std::vector<std::pair<std::string, PairingState>> reports;

  std::optional<crypto::SecretBytes> pairing_key(std::string_view peer) override {
    auto it = keys.find(peer);
    if (it == keys.end()) return std::nullopt;
    return test_key(it->second);
  }
  std::optional<std::string> own_device_id() override { return own; }
  std::optional<wires::PeerTier> peer_tier(std::string_view peer) override {
    if (keys.contains(peer)) return wires::PeerTier::Paired;
    return std::nullopt;
  }
  std::vector<sm::PeerTransferVerdict> apply_unpair_event(std::string_view) override { return verdicts; }
  bool unpair_peer(const std::string& peer) override {
    // The request is recorded even when no key was held; the result tells whether one was erased,
    // after which pairing_key gives none for this peer.
    unpaired.push_back(peer);
    return keys.erase(peer) > 0;
  }
  void notify_pairing_state(const std::string& peer, PairingState s) override { reports.emplace_back(peer, s); }
};

// Lines the engine printed.
struct Printed {
  // Shared, so the sink inside an engine and the test's own copy see one list.
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  ConsoleSink sink() const {
    return [l = lines](std::string_view line) { l->emplace_back(line); };
  }
  std::size_t count(std::string_view needle) const {
    std::size_t n = 0;
    // Counts lines, not occurrences: a line holding the text twice adds 1.
    for (const auto& l : *lines) n += l.find(needle) != std::string::npos;
    return n;
  }
};

// A send that records each line and fails the ones the test names (1-based).
struct RecordingSend {
  std::shared_ptr<std::vector<wires::ControlMessage>> sent = std::make_shared<std::vector<wires::ControlMessage>>();
  std::shared_ptr<std::vector<std::size_t>> fail_at = std::make_shared<std::vector<std::size_t>>();
  SendLine op() const {
    // The coroutine reads `s` and `f` from the closure, so the SendLine must live until the send
    // completes. The message is a parameter and lives in the coroutine itself.
    return [s = sent, f = fail_at](wires::ControlMessage m) -> boost::asio::awaitable<Status> {
      // Recorded before the check, so the size is this send's number counted from 1.
      s->push_back(std::move(m));
      if (std::ranges::find(*f, s->size()) != f->end()) co_return fail(ErrorKind::Transport, "ble link gone");
      co_return Status{};
    };
  }
};

inline void run(boost::asio::io_context& io, boost::asio::awaitable<void> a) {
  auto wrapped = [](boost::asio::awaitable<void> inner) -> boost::asio::awaitable<bool> {
    co_await std::move(inner);
    co_return true;
  };
  // A failed ASSERT leaves this helper but not the calling test, whose later expectations still
  // run.
  ASSERT_TRUE(testing::run_awaitable(io, wrapped(std::move(a))));
}

}  // namespace qv::pair_state::test
