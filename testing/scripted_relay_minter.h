// A RelayMinter that answers from a script and records what it was asked, in
// the order a server would log it ("POST {key}" when a mint is sent, "DELETE
// {key}" when a release is). Mints and releases may be held back until the
// test opens their gate, so a test decides when each answer comes.
//
// Single-threaded use: one io_context that the test polls.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/platform/watch.h"
#include "core/wires/server_signal/relay_minter.h"

namespace qv::testing {

// Distinct 16-byte session ids and transfer keys for relay tests.
inline std::array<std::uint8_t, 16> relay_test_session(std::uint8_t n) {
  std::array<std::uint8_t, 16> k{};
  k[0] = 0x5e;
  k[15] = n;
  return k;
}
inline std::array<std::uint8_t, 16> relay_test_transfer(std::uint8_t n) {
  std::array<std::uint8_t, 16> k = relay_test_session(n);
  k[0] = 0x7a;
  return k;
}

class ScriptedRelayMinter final : public wires::RelayMinter {
 public:
  static wires::RelayMintOutcome minted(std::string user = "u") {
    wires::TurnCredential c;
    c.username = std::move(user);
    c.password = "p";
    c.ttl_secs = 600;
    c.uris = {"turn:192.0.2.10:3478?transport=udp"};
    return {wires::RelayMintOutcome::Kind::Minted, c};
  }
  static wires::RelayMintOutcome of(wires::RelayMintOutcome::Kind kind) { return {kind, std::nullopt}; }

  // Answers, in order; once empty every mint is answered `minted()`.
  std::deque<wires::RelayMintOutcome> script;
  bool account = true;
  // The n-th mint (1-based) answers once mint_gate >= n; the n-th release ends
  // once release_gate >= n. Open by default.
  platform::Watch<std::size_t> mint_gate{std::numeric_limits<std::size_t>::max()};
  platform::Watch<std::size_t> release_gate{std::numeric_limits<std::size_t>::max()};
  std::vector<std::string> server_log;
  std::size_t mints = 0;
  std::size_t releases = 0;

  boost::asio::awaitable<wires::RelayMintOutcome> mint_relay_credential(wires::TransferKey transfer,
                                                                         std::uint64_t bytes) override {
    server_log.push_back("POST " + wires::transfer_key_text(transfer) + " " + std::to_string(bytes));
    const std::size_t n = ++mints;
    auto sub = mint_gate.subscribe();
    while (sub.get() < n) {
      if (co_await sub.changed() != platform::WatchWake::Changed) break;
    }
    if (script.empty()) co_return minted();
    auto out = script.front();
    script.pop_front();
    co_return out;
  }
  boost::asio::awaitable<Status> release_relay_credential(std::string transfer) override {
    server_log.push_back("DELETE " + transfer);
    const std::size_t n = ++releases;
    auto sub = release_gate.subscribe();
    while (sub.get() < n) {
      if (co_await sub.changed() != platform::WatchWake::Changed) break;
    }
    co_return Status{};
  }
  bool has_account_id() const override { return account; }
};

}  // namespace qv::testing
