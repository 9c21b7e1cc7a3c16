/*
 * Walks a peer's anchor rungs in order until one carries the send, or turns the failures into one
 * error. run_nearby_send_ladder checks the request, may run the own-device ladder first, then
 * hands an ordered rung list to walk_send_ladder. Each pass of the walk opens one rung, runs the
 * body over the anchor and uses the error's class to move on, re-dial or stop. Meanwhile a
 * Negotiating row in the peer transfer table stands for the send, and the peer's rung mark is
 * cleared at the start and may be rewritten at the end.
 */
#include "core/services/nearby/ladder/send_ladder.h"

#include <algorithm>
#include <chrono>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/domain/sm/peer_transfer_table.h"
#include "core/obs/log.h"
#include "core/obs/text_clip.h"
#include "core/services/nearby/errors/nearby_error.h"
#include "core/services/nearby/ladder/rung_error_class.h"
#include "core/services/nearby/ladder/rung_marks.h"
#include "core/services/nearby/ladder/send_ladder_handoffs.h"
#include "core/services/nearby/nearby_host.h"
#include "core/services/nearby/nearby_log_internal.h"
#include "core/services/nearby/path_probe.h"
#include "core/services/sessions/guidance/service/path_switch.h"
#include "core/session/keyed_locks/keyed_lock.h"

namespace qv::nearby {

namespace detail_send_ladder {

// Stored in last_failure when an anchor opened but its exchange was stranded. Rungs walked are
// below 4, so 255 cannot be mistaken for a rung that would not open.
constexpr std::uint8_t kFailedOpenAnchor = 255;
constexpr std::chrono::milliseconds kFreshLanAddress{15'000};

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out;
}

// A peer the host cannot classify counts as not our own.
bool own_device(NearbyHost& host, std::string_view peer) {
  auto cls = host.classify_device(peer);
  return cls && *cls == kDeviceClassOwn;
}

// The relay reported the peer offline on the relay anchor: the unified list
// learns it.
void note_signal_peer_offline(NearbyHost& host, std::string_view peer, AnchorClass cls, const QvError* error) {
  if (cls == kAnchorClassServer && error && is_signal_peer_offline(*error)) host.note_peer_offline(peer);
}

// Writes 1 or 0 rather than clearing, so a reader can tell a walk that concluded 0 from a peer
// with no mark. Does nothing when the host keeps no marks.
void write_rung_mark(NearbyHost& host, std::string_view peer, bool value) {
  if (auto* marks = host.rung_marks()) marks->mark(peer, value ? 1 : 0);
}

// The value is a running total, so it means something only as the difference between two readings.
// An empty function falls back to the process-wide counter.
std::uint64_t prompt_wait_now(const std::function<std::uint64_t()>& f) {
  return f ? f() : sessions::guidance::prompt_wait_total_ns();
}

}  // namespace detail_send_ladder
using namespace detail_send_ladder;

LadderSessionId FirstAttempt::take() {
  // The atomic exchange lets exactly one caller see true, even when several ladder runs share this
  // object.
  if (first.exchange(false)) return session_id;
  return crypto::random_array<16>();
}

std::optional<ports::SocketEndpoint> pairing_peer_visible(NearbyHost& host, std::string_view peer,
                                                          std::chrono::milliseconds max_age) {
  auto seen = host.lookup_pairing_peer(peer);
  if (!seen) return std::nullopt;
  const std::uint64_t now = host.clock().mono_ms();
  // A sighting stamped later than now gets age 0 instead of wrapping round to a huge unsigned age,
  // so it counts as fresh.
  const std::uint64_t age = now > seen->seen_mono_ms ? now - seen->seen_mono_ms : 0;
  // The limit itself is already too old: with 15,000 ms, an age of 14,999 passes and 15,000 does
  // not.
  if (age >= static_cast<std::uint64_t>(max_age.count())) return std::nullopt;
  return seen->addr;
}

std::vector<std::uint8_t> order_anchor_rungs(NearbyHost& host, std::string_view peer) {
  constexpr auto b = static_cast<std::uint8_t>(AnchorRung::Ble);
  constexpr auto l = static_cast<std::uint8_t>(AnchorRung::Lan);
  constexpr auto s = static_cast<std::uint8_t>(AnchorRung::Server);
  if (auto addr = pairing_peer_visible(host, peer, kFreshLanAddress)) {
    log::debug(kNearbyLog, "fresh LAN control address on record — LAN anchor rung before BLE",
               {{"device", short_device(peer)}, {"addr", candidate_addr_text(*addr)}});
    return {l, b, s};
  }
  return {b, l, s};
}

QvError unroutable_peer_error(NearbyHost& host, std::string_view peer) {
  if (host.is_paired_peer(peer)) {
    return QvError(ErrorKind::Protocol, "pairing with this device is no longer valid — pair again");
  }
  return nearby_error_to_core_error(nearby_error(NearbyErrorKind::UnknownDevice, std::string(peer)));
}

// Takes the run by value, so the peer reference below stays valid for the whole walk. The body may
// be called more than once, as each open anchor gets its own attempt.
Result<sessions::SendSessionHandle> walk_send_ladder(NearbyHost& host, LadderRun run) {
  const std::string& peer = run.peer;
  const std::string device = short_device(peer);
  const WaitClock& clock = host.clock();
  const std::uint64_t start_ms = clock.mono_ms();
  // Baseline for the prompt wait. The counter covers the whole process, so time spent on prompts
  // before this walk must be subtracted.
  const std::uint64_t prompt_start = prompt_wait_now(run.prompt_wait_ns);
  take_peer_transfer(host, peer);
  host.release_idle_peer_ble_link(peer);
  // The guard holds the peer's row for as long as the walk negotiates, and its destructor covers
  // any exit that does not reset it by hand. Without a table there is no row, and the re-dial step
  // further down is skipped as well.
  std::optional<sm::PeerTransferRowGuard> row;
  if (auto* table = host.peer_transfer()) {
    row.emplace(table->arm(peer, sm::PeerTransferRole::Sender, sm::PeerTransferState::Negotiating));
  }
  const std::string row_id = row ? row->session() : std::string();
  // The row goes first: the table hands back a deferred unknown-peer line once the peer has no row
  // left, so the reverse order would find this walk's own row in the way.
  const auto end_row = [&] {
    row.reset();
    honour_deferred_unknown_peer(host, peer);
  };

  std::uint32_t tried = 0;
  std::vector<std::string> skipped;
  std::optional<QvError> last_error;
  // Holds the number of the last rung that would not open, or kFailedOpenAnchor. The end table
  // uses it to tell a failed open from a stranded exchange.
  std::uint8_t last_failure = 0;
  // Turns false once the BLE rung was really attempted and failed. A skipped BLE rung leaves it
  // true, since nothing was sent over that radio.
  bool no_ble_tried = true;
  bool server_mark = false;
  bool redial_repeat = false;
  const bool abandonable = run.member == LadderMember::Sibling || run.member == LadderMember::Friend;
  const bool notes_relay = run.member == LadderMember::Nearby || run.member == LadderMember::SameAccount;

  std::size_t idx = 0;
  while (idx < run.rungs.size() && run.rungs[idx] < 4) {
    const auto rung = static_cast<AnchorRung>(run.rungs[idx]);
    const std::string rung_name = anchor_rung_name(rung);
    // Checked before each rung, the first one and a re-dial included. A rung already running is
    // not interrupted, so abandoning takes effect at the next pass. The lock covers just the read
    // of the state.
    if (abandonable && run.walk) {
      const bool abandoned = [&] {
        std::lock_guard lock(run.walk->mutex);
        return run.walk->state == 2;
      }();
      if (abandoned) {
        end_row();
        return fail(ErrorKind::Transport, "send walk abandoned by its caller — no further rung");
      }
    }
    // The budget applies once a rung has been tried, so skipped rungs cannot use up the send's
    // first real attempt. It stops new rungs from starting but does not cut a running one short.
    if (tried >= 1) {
      const std::uint64_t now_prompt = prompt_wait_now(run.prompt_wait_ns);
      const std::uint64_t waited_ns = now_prompt > prompt_start ? now_prompt - prompt_start : 0;
      const std::uint64_t elapsed_ms = clock.mono_ms() - start_ms;
      if (older_than_window(std::chrono::milliseconds(elapsed_ms), std::chrono::nanoseconds(waited_ns))) {
        // For the log line alone: the same 90 s cap that older_than_window applies, in
        // milliseconds.
        const auto counted_ms = std::min<std::uint64_t>(waited_ns / 1'000'000, 90'000);
        log::warn(kNearbyLog, "send anchor ladder budget exhausted — not starting the next rung",
                  {{"device", device}, {"elapsed_ms", elapsed_ms}, {"prompt_wait_ms", counted_ms}});
        break;
      }
    }
    log::debug(kNearbyLog, "send ladder: trying the next rung",
               {{"device", device}, {"rung", rung_name}, {"idx", idx}, {"tried", tried}});
    RungResult opened = open_anchor_rung(host, peer, rung, run.block_on, run.bounds);

    if (std::holds_alternative<RungSkipped>(opened)) {
      std::string why = rung_unavailable_reason(host, peer, rung);
      log::debug(kNearbyLog, "send ladder: rung SKIPPED — it does not apply to this peer",
                 {{"device", device}, {"rung", rung_name}, {"why", why}});
      skipped.push_back(std::move(why));
      // Remembers that a server rung was on the list but did not apply although a signal URL is
      // set. A plain Server rung counts just for an own device, while ServerAnyPeer counts for
      // whatever peer is being sent to.
      if (rung == AnchorRung::ServerAnyPeer || (rung == AnchorRung::Server && own_device(host, peer))) {
        server_mark = server_mark || host.has_signal_url();
      }
      redial_repeat = false;
      ++idx;
      continue;
    }
    if (auto* closed = std::get_if<RungWouldNotOpen>(&opened)) {
      log::debug(kNearbyLog, "send ladder: rung would not OPEN — falling through",
                 {{"device", device}, {"rung", rung_name}, {"error", debug_qv_error(closed->error)}});
      last_error = closed->error;
      last_failure = static_cast<std::uint8_t>(rung);
      // A re-dial that will not open belongs to the rung already counted. Counting it again would
      // make one bad rung look like two and change which error the end table picks.
      if (!redial_repeat) ++tried;
      if (rung == AnchorRung::Ble) no_ble_tried = false;
      redial_repeat = false;
      ++idx;
      continue;
    }

    AnchorHandle anchor = std::get<AnchorHandle>(std::move(opened));
    if (!redial_repeat) ++tried;
    redial_repeat = false;
    // Copied now because the anchor is moved into the attempt below, and the class is still needed
    // for the relay note and the logs.
    const AnchorClass cls = anchor.anchor_class;
    log::debug(kNearbyLog, "send ladder: anchor OPEN — running the candidate exchange over it",
               {{"device", device}, {"rung", rung_name}, {"class", cls}});
    LadderAttempt attempt{rung, std::move(anchor), std::nullopt};
    // Taken after the open succeeded, so a rung that was skipped or would not open does not use up
    // the caller's id. A re-dialed anchor gets a fresh one. The nearby member's attempt carries no
    // id.
    if (run.member != LadderMember::Nearby && run.first_attempt) attempt.session_id = run.first_attempt->take();
    Result<sessions::SendSessionHandle> carried = run.body(std::move(attempt));
    // Must run before the error is moved out of carried further down.
    if (notes_relay) note_signal_peer_offline(host, peer, cls, carried ? nullptr : &carried.error());
    if (carried) {
      log::debug(kNearbyLog, "send ladder: this rung carried the send", {{"device", device}, {"rung", rung_name}, {"class", cls}});
      row.reset();
      return carried;
    }
    QvError e = std::move(carried.error());
    if (classify_rung_error(e) == kRungErrorNextRung) {
      // Applies to the whole next-rung class, so an address whose peer has no responder is dropped
      // just like one that went silent.
      if (rung == AnchorRung::Lan) {
        log::warn(kNearbyLog, "evicting the LAN dial address that failed to carry the KEX (sweep F2)", {{"device", device}});
        host.evict_lan_dial_address(peer);
      }
      log::warn(kNearbyLog, "control anchor stranded the candidate exchange — falling through to the next rung",
                {{"device", device}, {"rung", rung_name}, {"class", cls}, {"error", debug_qv_error(e)}});
      // Narrower than the class above: a peer that answered but has no responder does not leave
      // this mark.
      if (rung == AnchorRung::Ble && is_silent_exchange_error(e)) host.mark_exchange_stranded(peer);
      last_error = std::move(e);
      last_failure = kFailedOpenAnchor;
      if (rung == AnchorRung::Ble) no_ble_tried = false;
      // The table decides whether the link is worth one more dial, and row_id ties the drop to
      // this walk's row. The loop keeps no re-dial count of its own, so it relies on the table not
      // granting RedialOnce again and again. Server rungs fall through directly.
      if ((rung == AnchorRung::Ble || rung == AnchorRung::Lan) && host.peer_transfer()) {
        const auto answer = host.peer_transfer()->apply(peer, sm::PeerTransferEvent::link_dropped(row_id));
        const bool redial = std::any_of(answer.begin(), answer.end(), [](const sm::PeerTransferVerdict& v) {
          return v.kind == sm::PeerTransferVerdictKind::RedialOnce;
        });
        if (redial) {
          log::debug(kNearbyLog, "send ladder: the link under this rung dropped — re-dialing it once",
                     {{"device", device}, {"rung", rung_name}});
          // Continuing without advancing idx runs the same rung again, and the flag keeps that
          // pass out of tried.
          redial_repeat = true;
          continue;
        }
      }
      ++idx;
      continue;
    }
    if (is_no_data_path_error(e)) {
      // An open anchor worked but the data path did not, so the mark records whether a server rung
      // was passed over or still lies ahead. With Ble, Lan, Server for an own device and a failure
      // on Ble, Server is ahead, and the mark is 1 if a signal URL is set.
      bool ahead = false;
      for (std::size_t j = idx + 1; j < run.rungs.size() && run.rungs[j] < 4; ++j) {
        const auto r = static_cast<AnchorRung>(run.rungs[j]);
        ahead = ahead || r == AnchorRung::ServerAnyPeer || (r == AnchorRung::Server && own_device(host, peer));
      }
      write_rung_mark(host, peer, server_mark || (ahead && host.has_signal_url()));
    }
    // Ends the walk even when rungs remain. The relay's own words are kept in the message, while
    // the kind becomes RelayPeerOffline.
    if (is_signal_peer_offline(e)) {
      end_row();
      return nearby_fail(NearbyErrorKind::RelayPeerOffline, peer, " — the relay reported " + e.text);
    }
    log::warn(kNearbyLog, "send ladder: an OPEN anchor failed outside the candidate exchange — this is the send's error",
              {{"device", device}, {"rung", rung_name}, {"class", cls}, {"error", debug_qv_error(e)}});
    row.reset();
    return std::unexpected(std::move(e));
  }

  end_row();
  const std::string skipped_text = skipped.empty() ? std::string("no rung was offered at all") : joined(skipped);
  write_rung_mark(host, peer, server_mark);
  // A failed BLE attempt rules this out, because BLE does not depend on the network whose cost is
  // read here.
  const bool no_network = tried >= 1 && no_ble_tried && host.network_cost() == 3;
  QvError out;
  // The order of these cases matters. With two or more tried rungs the error is a summary: no
  // network comes before a silent last exchange, and that before plain unreachability. With one
  // tried rung its own text survives: a failed BLE open and a missing network just change the
  // kind. Having no last error means no rung was tried, so the skip reasons become the message.
  if (no_network && tried >= 2) {
    out = nearby_error_to_core_error(nearby_error(NearbyErrorKind::DeviceOffline, peer));
  } else if (tried >= 2 && last_failure == kFailedOpenAnchor && last_error && is_silent_exchange_error(*last_error)) {
    out = nearby_error_to_core_error(nearby_error(NearbyErrorKind::ControlLinkLost, peer));
  } else if (tried >= 2) {
    out = nearby_error_to_core_error(nearby_error(NearbyErrorKind::PeerNotReachable, peer));
  } else if (!last_error) {
    out = nearby_error_to_core_error(nearby_error(NearbyErrorKind::NoRouteTried, peer, skipped_text));
  } else if (last_failure == static_cast<std::uint8_t>(AnchorRung::Ble) && last_error->kind == ErrorKind::Transport) {
    out = QvError(ErrorKind::BleLinkOpenFailed, last_error->text);
  } else if (no_network && last_error->kind == ErrorKind::Transport) {
    out = QvError(ErrorKind::DeviceOffline, last_error->text);
  } else {
    out = *last_error;
  }
  log::warn(kNearbyLog, "send anchor ladder carried nothing",
            {{"device", device},
             {"tried", tried},
             {"skipped", skipped_text},
             {"elapsed_ms", clock.mono_ms() - start_ms},
             {"error", debug_qv_error(out)}});
  return std::unexpected(std::move(out));
}

namespace detail_send_ladder {

// The kinds that say the own-device ladder found no way to the peer. Together with the next-rung
// class they let the send go on over the paired-peer route; another kind is returned as it is.
bool is_no_route(const QvError& e) {
  return e.kind == ErrorKind::PeerNotReachable || e.kind == ErrorKind::PeerNoApplicableRung ||
         e.kind == ErrorKind::ControlLinkLost || e.kind == ErrorKind::RelayPeerOffline;
}

}  // namespace detail_send_ladder
using namespace detail_send_ladder;

Result<sessions::SendSessionHandle> run_nearby_send_ladder(NearbyHost& host, NearbySendLadder ladder) {
  const std::string& peer = ladder.peer;
  // Runs before the checks below, so even a refused send forgets the peer's old mark.
  take_peer_transfer(host, peer);
  if (host.is_revoked(peer)) return fail(ErrorKind::UnknownDevice, peer);
  if (ladder.file_count > kMaxSendFiles) return fail(ErrorKind::InvalidArgument, "too many files in send session");
  if (ladder.file_count == 0) return nearby_fail(NearbyErrorKind::NoFiles);

  std::optional<QvError> own_error;
  // A paired device goes straight to the walk further down. An own device without a pairing record
  // first gets the same-account ladder.
  if (!host.has_pairing_record(peer) && own_device(host, peer) && ladder.own_device_ladder) {
    const LadderSessionId session_id = crypto::random_array<16>();
    const auto lock_key = crypto::hex_lower(crypto::random_array<16>());
    const session::KeyedLock lock = session::keyed_lock_for(lock_key);
    session::mark_keyed_lock(*lock.record);
    Result<sessions::SendSessionHandle> own = ladder.own_device_ladder(session_id);
    if (own) return own;
    if (classify_rung_error(own.error()) != kRungErrorNextRung && !is_no_route(own.error())) return own;
    // Kept rather than returned, since the peer may also have a binding that the walk below can
    // use. Without one, this error is the answer.
    own_error = std::move(own.error());
  }
  if (!host.has_ble_peer_binding(peer)) {
    if (own_error) return std::unexpected(std::move(*own_error));
    if (host.is_ended_quick_peer(peer)) {
      std::string label = host.peer_label(peer);
      // The label goes into a user-visible message, so it is cut to at most 32 bytes at a point
      // utf8_prefix_bytes picks: forty times "x" becomes thirty-two.
      label = label.empty() ? std::string("that device") : label.substr(0, utf8_prefix_bytes(label, 32));
      return nearby_fail(NearbyErrorKind::QuickShareEnded, std::move(label));
    }
    return std::unexpected(unroutable_peer_error(host, peer));
  }
  if (own_error) {
    log::info(kNearbyLog, "sibling ladder found no route — sending on this peer's live Quick Share window (d-0e2hzt)",
              {{"device", short_device(peer)}, {"error", debug_qv_error(*own_error)}});
  }
  // first_attempt and walk stay null: this member's body draws its own session id, and the walk
  // cannot be abandoned from outside.
  LadderRun run;
  run.member = LadderMember::Nearby;
  run.peer = peer;
  run.rungs = order_anchor_rungs(host, peer);
  run.body = std::move(ladder.body);
  run.block_on = std::move(ladder.block_on);
  run.bounds = ladder.bounds;
  run.prompt_wait_ns = std::move(ladder.prompt_wait_ns);
  return walk_send_ladder(host, std::move(run));
}

std::vector<std::uint8_t> friend_ladder_rungs(NearbyHost& host, std::string_view peer, bool server_off) {
  constexpr auto b = static_cast<std::uint8_t>(AnchorRung::Ble);
  constexpr auto l = static_cast<std::uint8_t>(AnchorRung::Lan);
  constexpr auto s = static_cast<std::uint8_t>(AnchorRung::ServerAnyPeer);
  std::vector<std::uint8_t> rungs;
  auto handle = host.lookup_ble_handle(peer);
  // A handle alone is not enough; the link on it must also belong to this friend. Otherwise the
  // BLE rung is left out instead of being tried and failing.
  if (handle && host.friend_ble_peer_for(*handle, peer)) {
    rungs = {l, b, s};
  } else {
    log::debug(kNearbyLog,
               "friend ladder: BLE rung NOT offered — no live cert-authenticated friend link on this peer's control "
               "handle, and reopening one cannot produce this lane",
               {{"device", short_device(peer)}});
    rungs = {l, s};
  }
  // Lan is in both lists, so the result is never empty even with the server off.
  if (server_off) rungs.erase(std::remove(rungs.begin(), rungs.end(), s), rungs.end());
  return rungs;
}

}  // namespace qv::nearby
