// The LAN-alone road, as the process test and the bench run it: two devices
// of one account in two network namespaces joined by two LAN carriers (A the
// hosts' first network, B a second one with a default route behind A's).
// The receiver runs in host b on the real ports, visible on the LAN; host a
// runs `qv-peer send --to` of one file, which finds the receiver through the
// LAN address book and goes over A. Once the receiver has committed
// `cut_after` bytes, carrier A is lost in both hosts (link down, addresses
// gone), so the send stalls and ends with its error; then the same
// `qv-peer send --to` again, which finds the receiver anew, now by its
// adverts over B, and resumes there. No second carrier but a LAN: no BLE, no
// direct Wi-Fi.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/netns_pair.h"
#include "testing/qv-peer/peer_process.h"
#include "testing/temp_dir.h"

namespace qv::testing::peer_e2e {

struct LanAloneRoadOptions {
  std::filesystem::path program;      // qv-peer
  std::filesystem::path work;         // an empty folder the road keeps its files in
  std::uint64_t file_bytes = 0;       // the one file sent
  std::uint64_t cut_after = 0;        // committed bytes before the cut
  // What host a may send on carrier A, so that a small file is still under
  // way when the cut comes; none: as fast as the veth goes.
  std::optional<std::uint32_t> carrier_a_kbit;
  // The senders' silence bound (qv-peer send --silence-ms): how soon the
  // first send gives the stalled carrier up.
  std::uint32_t silence_ms = 3'000;
  // Before the road, one uncut send of another file of the same size over
  // A: the bytes a whole send of it puts on the carriers.
  bool clean_run_first = false;
};

// Carrier byte counters of host a: what it had sent on A and on B.
struct CarrierTx {
  std::uint64_t a = 0, b = 0;
};

struct LanAloneRoad {
  using Clock = std::chrono::steady_clock;

  std::unique_ptr<NetnsPair> pair;
  std::filesystem::path source, download;
  std::unique_ptr<PeerProcess> rx, first, second;
  std::string rx_device_id;
  std::filesystem::path second_log;  // the second sender's standard error
  int first_status = -1, second_status = -1;
  CarrierTx before_first, at_cut, at_end;  // host a's counters
  nlohmann::json first_session;             // the receiver's id of the first send's session
  std::uint64_t committed_seen_at_cut = 0;  // what the receiver had reported just before the cut
  std::set<std::string> finals_after_first;  // the download folder's final names once the first send ended
  std::uint64_t clean_tx = 0;  // host a's bytes on both carriers in the clean run
  Clock::time_point cut_at{}, first_ended_at{}, second_started_at{}, resumed_at{};
  // Set when the road could not be run here (no namespaces): skip with it.
  std::string skipped;
  // Set when a step of the road failed, with what the processes wrote.
  std::string error;

  bool ran() const { return skipped.empty() && error.empty(); }
};

// Runs the road up to the end of the second send (the receiver still runs).
// `road.skipped` or `road.error` say why it stopped early.
void run_lan_alone_road(const LanAloneRoadOptions& opts, LanAloneRoad& road);

}  // namespace qv::testing::peer_e2e
