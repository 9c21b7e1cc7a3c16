// DataSupervisor: the data rungs one send could move its blocks over, and
// which of them carries the send now. It answers the block-stream loop's four
// questions: which lane is in use, whether an upgrade is worth trying at the
// next block boundary, which rung takes over when the live one dies (the heal
// walk), and whether a silent internet path gets its one relay rebuild. It
// never heals onto the internet without the user's yes.
//
// Shared by the sender's loop, the relay rebuild task and the LAN watcher's
// callback. Three locks ("rung set lock", "supervisor state lock", "bridge
// release lock"), never two at once, none across an open, close, release,
// control-line call or log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/domain/named_mutex.h"
#include "core/ports/transports/data_rung.h"
#include "core/services/sessions/sender/committed_offsets.h"

namespace qv::sessions {

class GuidanceRegistry;

// Leaves a direct Wi-Fi group formed for the send.
using BridgeRelease = std::function<void()>;

// A stream handed over by an upgrade or a heal, with what the receiver had
// committed when it was asked.
struct AdoptedStream {
  std::shared_ptr<ports::DataPath> stream;
  CommittedReply committed;
};

class DataSupervisor {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kFlapThreshold = 2;

  DataSupervisor(std::vector<std::shared_ptr<ports::DataRung>> rungs,
                 std::chrono::milliseconds flap_window = std::chrono::milliseconds(30'000),
                 GuidanceRegistry* guidance = nullptr);

  // Adds a rung, replacing any of its class; the set stays sorted by class.
  void add_rung(std::shared_ptr<ports::DataRung> rung);
  std::vector<std::shared_ptr<ports::DataRung>> rungs() const;
  std::shared_ptr<ports::DataRung> rung_of_class(std::uint8_t cls) const;
  // Rungs in the set plus 3.
  std::size_t heal_budget() const;

  // The live stream's class; before one was set, the best rung's of those the
  // supervisor was built with, the one the first stream was opened on (255
  // for none). A rung added later names no stream: a LAN rung the watcher
  // hands in is an upgrade still to make, not the class the send runs on.
  std::uint8_t current_data_class() const;
  // Stores the class; leaving the class a bridge was registered for releases it.
  void set_data_class(std::uint8_t cls);

  void data_bridge_release(BridgeRelease release);
  std::optional<BridgeRelease> release_bridge_class();

  bool class_is_flapping(std::uint8_t cls, Clock::time_point now);
  void record_refused_upgrade(std::uint8_t cls, Clock::time_point now);
  bool upgrade_worth_trying(std::uint8_t target, std::uint8_t current, Clock::time_point now);

  // The LAN watcher's request, and the loop's read (peek keeps it, take clears it).
  void set_upgrade_target(std::uint8_t cls);
  std::uint8_t peek_upgrade_target() const;
  std::uint8_t take_upgrade_target();

  // The session's first stream, when none is live yet.
  void set_live_if_empty(std::shared_ptr<ports::DataPath> stream);
  std::shared_ptr<ports::DataPath> live() const;
  bool has_demoted(std::uint8_t cls) const;

  boost::asio::awaitable<void> install_live_stream(std::shared_ptr<ports::DataPath> stream,
                                                   const std::string& session_id_text, bool no_demote);
  boost::asio::awaitable<SessionResult<AdoptedStream>> upgrade_data_rung(SenderSession& s, std::string file_id_text,
                                                                         std::uint8_t target, bool no_demote);
  // The heal walk: Transport "no live data rung to open" when nothing opens.
  boost::asio::awaitable<SessionResult<AdoptedStream>> supervise_data_rungs(SenderSession& s,
                                                                            std::string file_id_text);
  // One relay rebuild per send: a stream, nullptr (no relay: take the heal
  // walk), or InternetSilent "the relay rebuild went silent too".
  boost::asio::awaitable<SessionResult<std::shared_ptr<ports::DataPath>>> rebuild_relay_rung(
      const std::string& session_id_text);

 private:
  struct State {
    std::shared_ptr<ports::DataPath> live;
    std::uint8_t demoted_class = kNoDataClass;
    std::shared_ptr<ports::DataPath> demoted;
    std::map<std::uint8_t, std::vector<Clock::time_point>> flap_guard;
    std::uint8_t current_class = kNoDataClass;
    std::uint8_t upgrade_target = kNoDataClass;
    bool relay_rebuilt = false;
  };
  struct Bridge {
    std::uint8_t cls = kNoDataClass;
    std::optional<BridgeRelease> release;
  };
  static bool flapping_in(State& st, std::uint8_t cls, Clock::time_point now, std::chrono::milliseconds window);

  std::chrono::milliseconds flap_window_;
  std::uint8_t first_class_ = kNoDataClass;
  GuidanceRegistry* guidance_;
  NamedMutex<std::vector<std::shared_ptr<ports::DataRung>>> rung_set_{"rung set lock"};
  NamedMutex<State> state_{"supervisor state lock"};
  NamedMutex<Bridge> bridge_{"bridge release lock"};
};

// The bytes the send still has to move (files from the current one on, less
// the committed offset, floored at 0), told to the transfer observer.
void report_remaining_bytes(SenderSession& s, std::uint64_t committed_offset);
// Stores the class as the session's lane byte.
void set_session_lane(SenderSession& s, std::uint8_t cls);

}  // namespace qv::sessions
