// `peer_wifi_link`: every direct Wi-Fi link (hosted group, joined group or
// AWDL) this device is forming or holding, from the request through consent,
// formation and the live link to a short drain after release. It enforces the
// formation timers and the rule of one formation per owner at a time.
//
// One process-wide table (peer_wifi_link_table()), behind its own mutex; the
// class can also be built alone for tests. Thread-safe; log lines are written
// after the lock is released. Nothing fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/domain/named_mutex.h"
#include "core/domain/sm/row_map.h"

namespace qv::sm {

enum class PeerWifiLinkState : std::uint8_t { Consent = 0, Forming = 1, Up = 2, Draining = 3 };
std::string_view state_name(PeerWifiLinkState s);

enum class PeerWifiLane : std::uint8_t { Host = 0, Join = 1, Awdl = 2 };
// "host", "join" or "awdl", the row's logged role.
std::string_view lane_name(PeerWifiLane l);

// Held time (>= limit) after which the expiry pass acts on a row.
inline constexpr std::int64_t kWifiConsentLimitMs = 35'000;
inline constexpr std::int64_t kWifiFormingLimitMs = 240'000;
inline constexpr std::int64_t kWifiDrainLimitMs = 15'000;

struct PeerWifiLinkKey {
  std::string peer;
  std::uint64_t link = 0;  // the formation request's number; logged as the session
  PeerWifiLane lane = PeerWifiLane::Host;

  friend auto operator<=>(const PeerWifiLinkKey&, const PeerWifiLinkKey&) = default;
  friend bool operator==(const PeerWifiLinkKey&, const PeerWifiLinkKey&) = default;
};

// What the platform reported once the link formed. Carried for the peer Wi-Fi
// service, which alone interprets it.
struct PeerWifiLinkDetails {
  std::optional<std::string> local_ip;
  std::optional<std::string> peer_ip;
  std::uint32_t scope_id = 0;
  std::uint32_t extra_number = 0;
  std::optional<std::vector<std::uint8_t>> extra_bytes;

  friend bool operator==(const PeerWifiLinkDetails&, const PeerWifiLinkDetails&) = default;
};

struct PeerWifiLinkPayload {
  std::string owner;       // one formation per owner may be under way
  std::string session_id;  // 32 lowercase hexadecimal characters
  PeerWifiLinkDetails details;
};

using PeerWifiLinkRows = RowMap<PeerWifiLinkKey, PeerWifiLinkState, PeerWifiLinkPayload>;
using PeerWifiLinkRow = PeerWifiLinkRows::Row;

struct PeerWifiLinkEvent {
  enum class Kind : std::uint8_t { Open, ConsentAnswer, Formed, FormationFailed, Close };
  Kind kind = Kind::Open;
  PeerWifiLinkKey key;
  std::string owner;       // Open
  std::string session_id;  // Open
  bool granted = false;    // ConsentAnswer
  PeerWifiLinkDetails details;  // Formed
  std::string cause;       // Close, for example "group released"

  static PeerWifiLinkEvent open(PeerWifiLinkKey key, std::string owner, std::string session_id);
  static PeerWifiLinkEvent consent_answer(PeerWifiLinkKey key, bool granted);
  static PeerWifiLinkEvent formed(PeerWifiLinkKey key, PeerWifiLinkDetails details);
  static PeerWifiLinkEvent formation_failed(PeerWifiLinkKey key);
  static PeerWifiLinkEvent close(PeerWifiLinkKey key, std::string cause);
};

struct PeerWifiLinkOutcome {
  enum class Kind : std::uint8_t { Opened, Form, Release, Busy };
  Kind kind = Kind::Opened;
  PeerWifiLane lane = PeerWifiLane::Host;  // Form
  std::uint64_t link = 0;                  // Form, Release

  static PeerWifiLinkOutcome opened() { return {Kind::Opened, PeerWifiLane::Host, 0}; }
  static PeerWifiLinkOutcome form(PeerWifiLane lane, std::uint64_t link) { return {Kind::Form, lane, link}; }
  static PeerWifiLinkOutcome release(std::uint64_t link) { return {Kind::Release, PeerWifiLane::Host, link}; }
  static PeerWifiLinkOutcome busy() { return {Kind::Busy, PeerWifiLane::Host, 0}; }

  // The outcome's number: Opened 0, Form 1 (host) / 2 (join) / 3 (awdl),
  // Release 4, Busy 5.
  std::uint8_t code() const;

  friend bool operator==(const PeerWifiLinkOutcome&, const PeerWifiLinkOutcome&) = default;
};

// A link-state report of the platform adapter about one link number.
struct PeerWifiAdapterReport {
  enum class Kind : std::uint8_t { Forming, Up, Down };
  Kind kind = Kind::Forming;
  std::string local_ip;                  // Up
  std::optional<std::string> peer_ip;    // Up
  std::optional<std::uint32_t> scope_id; // Up
  std::string reason;                    // Down
};

class PeerWifiLinkTable {
 public:
  PeerWifiLinkTable() = default;
  PeerWifiLinkTable(const PeerWifiLinkTable&) = delete;
  PeerWifiLinkTable& operator=(const PeerWifiLinkTable&) = delete;

  // Expires rows whose time is up at `now` (monotonic ms), then applies the
  // event. Outcomes are in the order produced; a Busy answer is also written
  // as a stale line with cause "busy".
  std::vector<PeerWifiLinkOutcome> apply(const PeerWifiLinkEvent& event, std::int64_t now);

  // Applies an adapter report to the first row carrying `link`; with none,
  // writes the stale line (cause "adapter-report"). Answers whether the report
  // is superseded: some other row with a higher link number is not Draining.
  bool adapter_report(std::uint64_t link, const PeerWifiAdapterReport& report, std::int64_t now);

  // Runs fn(const PeerWifiLinkRows&) under the table lock and returns its
  // result by value. fn must not log, block or call back into the table.
  template <class F>
  auto read(F&& fn) const {
    return rows_.with([&](const PeerWifiLinkRows& rows) { return std::forward<F>(fn)(rows); });
  }

 private:
  NamedMutex<PeerWifiLinkRows> rows_{"peer_wifi_link table lock"};
};

// The process-wide table, created empty on first use.
PeerWifiLinkTable& peer_wifi_link_table();

}  // namespace qv::sm
