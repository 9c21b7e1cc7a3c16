// The BLE link of one core: the router and its conn tables, the control
// plane with the role table, admission and end of links, dials and their
// watches, the liveness sweep, auto-reconnect, and the link's control
// transport. The radio reports into it (ble_on_connected, ble_router_inbound,
// ble_on_disconnected, ble_on_dial_failed, the sighting entry, the phase,
// advertising, scan and frame-drop reports); the core drives it through the
// operations below.
//
// One per core session, shared (std::shared_ptr); tasks it spawns hold weak
// handles, so dropping the core's last handle ends them at their next wake.
// Thread-safe: every table sits behind its own NamedMutex named by the text
// a fault in it reports; "ble lock" is taken before "ble conns lock", every
// other lock alone, and none across a radio call, a wait or a listener. The
// radio's entries run on its queue and never wait for the network.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <span>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <variant>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/domain/capped_ordered_map.h"
#include "core/domain/error.h"
#include "core/domain/named_mutex.h"
#include "core/platform/runtime/task_guard.h"
#include "core/platform/wait_clock.h"
#include "core/platform/watch.h"
#include "core/ports/ble/ble_radio.h"
#include "core/ports/ble/ble_radio_reports.h"
#include "core/ports/ble/frame_drop_report.h"
#include "core/transports/ble_context/ble_context.h"
#include "core/ports/transports/control_transport.h"
#include "core/transports/ble/bare_dial.h"
#include "core/transports/ble/ble_conn.h"
#include "core/transports/ble/ble_link_deps.h"
#include "core/transports/ble/ble_link_ports.h"
#include "core/transports/ble/line_channel.h"
#include "core/transports/ble/post_pairing_stop.h"
#include "core/transports/ble/reconnect_peer.h"
#include "core/transports/ble/role_state.h"
#include "core/transports/ble/session_lane_port.h"
#include "core/wires/control/session_setup_messages.h"

namespace qv::mux {
class MuxLane;
class MuxLink;
}  // namespace qv::mux

namespace qv::ble {

class BleLink final : public ports::BleRadioReports,
                      public ports::FrameDropTarget,
                      public std::enable_shared_from_this<BleLink> {
 public:
  // Missing receivers are replaced by stand-ins that log the hand-off at
  // debug level and release the link.
  static std::shared_ptr<BleLink> create(BleLinkDeps deps);
  ~BleLink() override;
  BleLink(const BleLink&) = delete;
  BleLink& operator=(const BleLink&) = delete;

  // --- radio registration and control plane ---
  // Stores the core's radio (replacing one stored before).
  void set_ble_radio(std::shared_ptr<ports::BleRadio> radio);
  std::shared_ptr<ports::BleRadio> radio() const;
  // Starts BLE control with a visibility mode text. InvalidArgument "unknown
  // ble visibility mode: {}", "ble radio not registered (set_ble_radio
  // first)", or the first radio step's error (then nothing is installed).
  Status start_ble_control(std::string_view mode);
  // Stops the sweep and BLE control's scan and advertising; links stay.
  Status stop_ble_control();
  bool ble_control_running() const;
  // The visibility mode BLE control was last started with.
  VisibilityMode visibility_mode() const { return visibility(); }
  void set_ble_caps(const ports::RadioCaps& caps, ports::RadioAvail phase);
  bool ble_can_advertise() const;
  std::uint8_t is_ble_advertising_up() const;
  std::uint8_t ble_scanning_up() const;
  // The beacon to advertise now (empty: nothing to show).
  std::vector<std::uint8_t> current_advert_beacon() const;
  // Changes the hidden flag of the identity beacon (nearby visibility); a
  // change goes on the air at once (rehand_ble_beacon). A link starts hidden.
  void set_nearby_visible(bool visible);
  // Hands the current beacon to the radio again while advertising is wanted;
  // nothing while a quick-share rendezvous token holds the advert. A refusal
  // is logged and the previous beacon stays.
  void rehand_ble_beacon();
  bool nearby_visible() const { return nearby_visible_.load(); }
  // A shown quick-share code: its rendezvous token goes on the advert in
  // place of the identity beacon (none: the identity beacon comes back, or
  // nothing when visibility is off). The radio's error; a failed advert of
  // the token takes it back off.
  Status advertise_rendezvous_token(std::optional<std::array<std::uint8_t, 8>> token);
  std::optional<std::array<std::uint8_t, 8>> advertised_rendezvous_token() const;
  // The token is this device's own: its advertised rendezvous token or its
  // identity token.
  bool is_own_beacon_token(const std::array<std::uint8_t, 8>& token) const;
  // The dialable advert that last carried `token` within the last
  // kRecentTokenSightingMs, if one did: a typed code or a scanned card
  // armed just after its token was heard dials it at once.
  struct TokenSighting {
    std::string peer_key;
    std::int32_t rssi = 0;
  };
  std::optional<TokenSighting> recent_rendezvous_sighting(const std::array<std::uint8_t, 8>& token) const;
  // The BLE half of a nearby rescan: stops and starts the scan when a radio
  // and a role state are there, scanning is wanted and no dial holds it back.
  // Whether it restarted.
  bool restart_scan_for_rescan();
  // Moves the app-lifecycle row (0 foreground, 1 background).
  void set_app_background(bool background);

  // --- radio entries (the radio's queue) ---
  void ble_on_connected(std::string_view conn_id, std::string_view peer_key, bool is_central,
                        std::uint16_t att_mtu) override;
  void ble_router_inbound(std::string_view conn_id, crypto::ByteView frame) override { (void)route_frame(conn_id, frame); }
  // The inbound entry with its outcome: Transport "ble not started (no
  // radio)", "ingest for unknown conn {}", or the frame layer's refusal.
  Status route_frame(std::string_view conn_id, crypto::ByteView frame);
  void ble_on_disconnected(std::string_view conn_id) override;
  void ble_on_dial_failed(std::string_view peer_key) override;
  // The sighting entry: a beacon (maybe empty; a leading zero byte marks a
  // non-connectable advert) heard from `peer_key`.
  void ble_sighting(std::string_view peer_key, crypto::ByteView beacon, std::int32_t rssi) override;
  // Replaces the listener every later sighting is reported to (null: none).
  void set_ble_discovery_listener(std::shared_ptr<BleDiscoveryListener> listener);
  void ble_caps_and_phase(ports::RadioCaps caps, ports::RadioAvail phase) override { set_ble_caps(caps, phase); }
  void ble_advertising(bool up) override;
  void ble_scan(ports::ScanReport state) override;
  void ble_frame_dropped(std::string_view conn_id, ports::FrameDropKind kind) override;

  // --- the frame-drop handling's view ---
  bool has_conn_and_raw_link(std::string_view conn_id) override;
  void end_link(std::string_view conn_id) override { ble_on_disconnected(conn_id); }
  bool shrink_frame_budget_to_floor(std::string_view conn_id) override;

  // --- writing ---
  // Cuts one line into frames and hands them to the radio. Transport "ble
  // write refused: opened on write turn gen {}, this conn is now {}" when the
  // conn's write turn moved on (nothing is sent); the radio's error stops the
  // line after the frames sent.
  Status write_line(ports::BleRawConnection& raw, std::string_view line);
  // Encodes and writes one message on the conn's raw conn; failures dropped.
  void send_control_on_conn(std::string_view conn_id, const wires::ControlMessage& msg);
  // Seals one message for the peer and writes it on the conn. Transport
  // errors: no live conn, no seal material for the peer, the radio's.
  Status send_sealed_on_conn(std::string_view conn_id, std::string_view device_id, const wires::ControlMessage& msg);
  // This device's seal-salt advert for the peer (with its MAC when the seal
  // port has one for it, else the bare half), and sending it on a conn.
  wires::SealSalt seal_salt_advert_for(std::string_view device_id) const;
  void send_seal_salt_advert(std::string_view conn_id, std::string_view device_id);

  // --- lookups ---
  std::shared_ptr<ports::BleRawConnection> ble_raw_conn_for(std::string_view conn_id) const;
  bool has_live_ble_conn(std::string_view conn_id) const;
  bool ble_conn_is_authenticated(std::string_view conn_id) const;
  // Records the conn as authenticated for the device (at most 100 entries);
  // `friend_account` names the friend whose dial proved the wire, and a
  // later proof without one clears it.
  void mark_conn_authenticated(std::string_view conn_id, std::string_view device_id,
                               std::optional<std::string> friend_account = std::nullopt);
  // The friend account whose dial authenticated the conn, if one did.
  std::optional<std::string> friend_account_of_conn(std::string_view conn_id) const;
  // Takes the conn's one friend-dial answer: false when the conn had it
  // already, or when 100 live conns hold one (dead conns leave first).
  bool take_friend_dial_turn(std::string_view conn_id);
  std::optional<SealSaltPeek> ble_conn_accessor(std::string_view conn_id) const;
  // The peer's seal-salt advert the conn carried, as the wire writes it: the
  // link keeps every such line, so none reaches a session's line on it.
  std::optional<wires::SealSaltAdv> link_seal_salt_advert(std::string_view conn_id) const;
  std::optional<std::string> lookup_ble_handle(std::string_view device_id) const;
  std::optional<std::string> pairing_handle_of(std::string_view handle) const;
  std::optional<std::string> peer_device_of_conn(std::string_view conn_id) const;
  void note_ble_handle(std::string_view device_id, std::string_view handle);
  void note_ble_conn_peer(std::string_view conn_id, std::string_view device_id);
  std::string resolve_ble_peer_id(std::string_view key) const;
  // The peer's role row state byte (255 without a row or role state).
  std::uint8_t role_state_of(std::string_view key) const;
  // A proven link to the peer went silent under an exchange: its row needs a
  // fresh proof ("exchange-stranded"), so the next send re-dials it. True
  // when the row moved; any other row is left as it is.
  bool mark_exchange_stranded(std::string_view peer_key);
  // A post-pairing listener serves the conn.
  bool serves_post_pairing(std::string_view conn_id) const;
  bool role_holds_live_inbound(std::string_view key) const;
  // (pending, dial number): the key's row is a dial outstanding.
  std::pair<bool, std::uint64_t> ble_role_dial_address(std::string_view key) const;
  std::optional<std::uint32_t> conn_peer_compat(std::string_view conn_id) const;
  std::uint8_t peer_transfer_state(std::string_view device_id, std::uint8_t fallback) const;
  // Runs fn(const RoleState*) under "ble_role lock" (null without a role state).
  template <class F>
  auto with_role(F&& fn) const {
    return role_.with([&](const std::optional<RoleState>& rs) { return fn(rs ? &*rs : nullptr); });
  }

  // --- teardown ---
  // Why the link `conn_id` of `key` must not be dropped now, by precedence: a
  // quick share, a running transfer, a handshake in flight, a pairing in
  // flight; none when it may go.
  std::optional<std::string> link_busy_reason(std::string_view key, std::string_view conn_id) const;
  void teardown_ble_control_wire(std::string_view conn_id, bool link_end);
  bool transfer_running_on_link(std::string_view conn_id) const;
  void forget_ble_conn(std::string_view conn_id);
  void clear_ble_conn_state(std::string_view conn_id);
  void purge_ble_peer_state(std::string_view conn_id);
  void remove_ble_conn_entries(std::string_view conn_id);
  void ble_link_ended(std::string_view conn_id);
  void release_central_link(std::string_view conn_id);

  // --- pairings parked for their dialed link ---
  // Parks `pending` under the address the pairing dials. Transport "pairing
  // already in progress" while a cancelled record of the key is held (unless
  // `pending.replace`), "too many pending BLE pairings (cap 8)" when 8 other
  // keys are held; a record of the same key is replaced.
  Status add_pending_ble_pairing(std::string_view peer_key, PendingBlePairing pending);
  // Removes and returns the key's record.
  std::optional<PendingBlePairing> take_pending_pairing(std::string_view peer_key);
  // Marks the parked record of `pairing_id` (stage below 5) cancelled (stage
  // 6); whether one was parked. Its link, should it land, is closed.
  bool cancel_pending_ble_pairing(std::string_view pairing_id);
  // A link landed for the key's parked pairing: hands it to the pairing
  // receiver, or closes it for a cancelled pairing; nothing without a record.
  void on_pairing_link_landed(std::string_view peer_key, std::string_view conn_id);
  // How a pairing run over the dialed link `conn_id` to `dialed_addr` ended:
  // without a peer (failed) our central is withdrawn, leaving the peer's own
  // inbound link alone; a quick share records the address as the peer's for
  // this session and arms its redial; a full pairing records the address and
  // marks the conn authenticated. Both then adopt the link for the peer.
  void record_quick_share_dial_addr(std::string_view conn_id, std::string_view dialed_addr,
                                    const std::optional<std::string>& peer_device_id, bool quick_share);

  // --- the BLE half of ending quick-share sessions ---
  // For each peer in order: tells it the session ended (when `tell`, sealed
  // only) and releases the link the session rode, unless a pairing or
  // certificate exchange authenticated it, an accepted transfer still rides
  // it, or another lane's owner claims it. A released peer's dial address is
  // kept only when the dial rules still let this device dial it.
  void end_quick_share_session(const std::vector<std::string>& peer_device_ids, bool tell);
  // Writes the sealed "quick-share-end" on the conn; nothing without a raw
  // conn or seal material, never in the clear.
  void notify_quick_share_end(std::string_view device_id, std::string_view conn_id);
  // The peers whose quick share ended while their link was kept (a transfer
  // or another lane still rode it) and that still hold a BLE handle; the set
  // is emptied.
  std::vector<std::string> drain_ended_quick_peers();

  // --- link slots for a quick-share rendezvous ---
  // No slot is left for one more link: 6 links up (1 on a radio that holds a
  // single link), or the served centrals at the radio's ceiling. False with
  // BLE control off.
  bool ble_link_slots_full() const;
  // Gives up an idle link so that a quick-share code can be dialed at
  // `peripheral` (or admitted from it); `whose_code` is how the log names the
  // code, `refused_before` that the radio refused the last rendezvous dial.
  // Links to the target's own peer are never given up; a multi-link radio
  // gives up one served central, a single-link radio its only link, and
  // only while nothing rides it. True when a link was torn down.
  bool quick_rendezvous_link_slot(std::string_view peripheral, std::string_view whose_code, bool refused_before);
  // Of `peers`, those whose recorded BLE handle is none of this device's live
  // central links (every one with BLE control off or on a single-link radio).
  std::vector<std::string> quick_peers_off_central_links(const std::vector<std::string>& peers) const;

  // --- end and dial failure ---
  void end_link_disposition(std::string_view peer_key);
  void settle_dial_without_link(std::string_view peer_key);

  // --- dial ---
  // Dials `peer_key` as central. Transport texts of the dial rules, or the
  // radio's error; the dial's role row exists on success.
  Status ble_dial_peer(std::string_view peer_key, bool drain_peripheral);
  // Starts the watch of a pending dial to `peer_key`.
  void spawn_dial_watch(std::string_view peer_key);
  bool may_dial_peer(std::string_view device_id) const;
  // The conn id of a live link to the paired peer, dialing its last known
  // address when it has none and waiting for the link at most `timeout`.
  boost::asio::awaitable<Result<std::string>> ble_transfer_reconnect(std::chrono::milliseconds timeout,
                                                                     std::string device_id);
  // The conn of the peer's link, re-dialed for a transfer when it is gone;
  // on a fresh link, attributed to this device by a link opener over the
  // nonce the peer offered (the peer's authenticated seal-salt advert is
  // waited for). Only the re-dial's error is returned.
  boost::asio::awaitable<Result<std::string>> send_link_opener(std::string device_id);
  // A control wire over a conn: the one a post-pairing session serves for the
  // peer (waited for at most 10 s, without blocking a thread), a claim on
  // the lines a proven link's loop reads, else a plain BLE control wire over
  // the raw conn.
  boost::asio::awaitable<std::shared_ptr<ports::ControlTransport>> ble_wire_for_conn(
      std::string device_id, std::shared_ptr<ports::BleRawConnection> raw);
  // A plain BLE control wire over the conn's raw conn, or null.
  std::shared_ptr<ports::ControlTransport> ble_conn_for_handle(std::string_view conn_id);

  // --- pending BLE pairings, what they ask ---
  // A parked pairing still waits for its link (none cancelled counts).
  bool ble_pending_pairing() const;
  // Any role row holds a live link (states 1 to 3).
  bool any_live_link() const;

  // --- bare dial ---
  // The candidate a rendezvous should dial bare for `token` sighted at `rssi`.
  std::optional<std::string> bare_dial_on_sighting(std::uint64_t token, std::int32_t rssi);
  // Books the end of a dial that produced no usable link.
  bool bare_dial(std::string_view key);

  // --- auto-reconnect ---
  void reconnect_peer_upsert(std::string_view device_id, std::string_view address);
  std::optional<std::string> reconnect_peer_get(std::string_view device_id) const;
  void reconnect_peer_remove(std::string_view device_id);
  void note_reconnect_link_back(std::string_view device_id);
  // The link that came back was let go unproven: it does not count as back,
  // and the peer is dialed again (a link of its own, not the refused one).
  void note_reconnect_link_refused(std::string_view device_id);
  // The user asked to dial again: the peer's cool-down, second counter and
  // dialed mark go, and the reconnect task is woken.
  void reconnect_peer_reset(std::string_view device_id);
  // A link to the peer failed to authenticate: its entry (made when missing)
  // is no longer connected and holds the next dial `first_s` doubled per
  // earlier failure while fewer than 5 failed, else `ceiling_s`; the peer's
  // dialed address goes. The hold in seconds.
  std::uint64_t cool_down_failed_auth(std::string_view device_id, std::uint64_t first_s, std::uint64_t ceiling_s);
  // A link to the peer authenticated: connected, no failure, no hold.
  void note_link_auth_succeeded(std::string_view device_id);
  std::optional<std::string> reconnect_dialed_peer_of(std::string_view key) const;
  // Records which device a BLE address stands for, so a link dialled there is
  // taken as that device's (bounded; a new address evicts the oldest first).
  void reconnect_dialed_note(std::string_view device_id, std::string_view address);
  void arm_auto_reconnect(std::string_view device_id);
  // For a paired peer with the lower visible key, which redials first: the
  // burst's first dial waits a dial settle time, and the peer's link landing
  // meanwhile ends it. A peer that restarted without the pairing never
  // redials, so waiting for it alone would leave the pairing half held.
  void arm_auto_reconnect_after_peer(std::string_view device_id);
  // Adopts an authenticated link for the peer's post-pairing session.
  void run_reconnect_burst(std::string_view conn_id, std::string_view device_id);
  // Cancels the post-pairing session served on the conn; false when none ran.
  bool cancel_post_pairing(std::string_view conn_id);
  // Cancels it for a reader taking the conn over: the listener's stop, whose
  // end signal says when it reads no more; null when none ran.
  std::shared_ptr<PostPairingStop> take_post_pairing_reader(std::string_view conn_id);
  // Registers the wire a post-pairing session serves on a conn.
  void set_post_pairing_wire(std::string_view conn_id, std::shared_ptr<ports::ControlTransport> wire);
  // A session's claim on the lines a post-pairing listener (or a proven
  // link's loop) reads on the conn (ble_post_pairing_claim.h); a newer claim
  // replaces an older one.
  std::shared_ptr<ports::ControlTransport> claim_post_pairing_wire(std::string_view conn_id,
                                                                   std::shared_ptr<ports::ControlTransport> wire);
  // The live claim of the conn, or null.
  std::shared_ptr<LineChannel> post_pairing_claim(std::string_view conn_id) const;
  void release_post_pairing_claim(std::string_view conn_id, const std::shared_ptr<LineChannel>& lines);
  // The running post-pairing session of the peer on `raw` (bound to that
  // conn, of the same write turn): its session lanes and its stop.
  std::optional<std::pair<std::shared_ptr<mux::MuxLink>, std::shared_ptr<PostPairingStop>>> post_pairing_cancel_handle(
      std::string_view device_id, const ports::BleRawConnection& raw) const;
  // Opens the lane of session `sid` on the peer's live post-pairing link, or
  // on a proven link a loop reads; null without such a link or when the lane
  // cannot be routed.
  std::shared_ptr<mux::MuxLane> mux_lane_open_local(std::string_view device_id, const wire::LaneId& sid) const;
  // The session lane port (may be null).
  const std::shared_ptr<SessionLanePort>& session_lanes() const { return deps_.session_lanes; }
  // Reads the lines that follow on a link certificates proved (a sibling's
  // authentication, a friend's dial) while it stays proven and no
  // post-pairing listener takes it: the loop both ends run, the dialing side
  // from here once its exchange is done. Its session lanes carry the standby
  // control of the peer's live mirrors; a session that claimed the conn
  // reads its own lines; everything else goes to the dispatcher. Nothing
  // when a loop already reads this write turn of the conn.
  void serve_proven_link(std::string_view conn_id, std::string_view device_id);
  static boost::asio::awaitable<void> run_proven_link_lines(std::weak_ptr<BleLink> weak, LinkHandoff link);
  // A proven link's loop reads this write turn of the conn.
  bool serves_proven_link(const ports::BleRawConnection& raw) const;

  // What this device shows and proves on its links.
  const LocalBleIdentity& identity() const { return deps_.identity; }
  // The link authentication exchange (may be null).
  const std::shared_ptr<LinkAuthPort>& auth() const { return deps_.auth; }
  const std::shared_ptr<SessionHelloService>& session_hello() const { return deps_.session_hello; }
  const std::function<Status(std::string_view, std::string_view)>& on_unknown_peer() const {
    return deps_.on_unknown_peer;
  }
  // The receivers the link hands conversations to (never null after create).
  const LinkReceivers& receivers() const { return deps_.receivers; }
  const std::shared_ptr<ControlSealPort>& control_seal() const { return deps_.seal; }
  const std::function<void(std::string_view, std::string_view, std::string_view)>& on_pair_state() const {
    return deps_.on_pair_state;
  }
  const auto& on_friend_ask() const { return deps_.on_friend_ask; }
  const auto& on_candidates() const { return deps_.on_candidates; }
  const auto& on_cert_hello() const { return deps_.on_cert_hello; }
  const auto& on_friend_dial() const { return deps_.on_friend_dial; }
  const auto& on_mesh_notice() const { return deps_.on_mesh_notice; }
  const auto& on_offer_line() const { return deps_.on_offer_line; }
  // Runs a task of the link's on the core's runtime (its handle joins the
  // core's task list).
  void spawn_link_task(boost::asio::awaitable<void> task) { spawn(std::move(task)); }
  // The trust port's tier for the device.
  std::optional<wires::PeerTier> peer_tier_of(std::string_view device_id) const { return deps_.trust->peer_tier(device_id); }
  // The trust port's word that this account's rotation chain removed the
  // device; may read the disk.
  bool removed_by_rotation_chain(std::string_view device_id) const {
    return deps_.trust->removed_by_rotation_chain(device_id);
  }
  // The authenticated-list entry of the conn names this device.
  bool authenticated_conn_matches(std::string_view conn_id, std::string_view device_id) const;

  // --- test and bench access ---
  const BleTimings& timings() const { return deps_.context->timings(); }
  const CoreTimings& core_timings() const { return deps_.context->core_timings(); }
  const WaitClock& clock() const { return deps_.context->clock(); }
  std::size_t conn_count() const;
  std::optional<std::size_t> conn_budget(std::string_view conn_id) const;
  std::optional<ReconnectPeer> reconnect_peer(std::string_view device_id) const;
  // The reconnect burst's wake signal (raised by every address or sighting change).
  std::uint64_t reconnect_wake_version() const { return reconnect_wake_.version(); }

 private:
  struct Private {};

 public:
  BleLink(Private, BleLinkDeps deps);

 private:
  friend class ports::BleRawConnection;
  struct RouterTables;
  static constexpr std::uint8_t kWaiterWaiting = 0;
  static constexpr std::uint8_t kWaiterFired = 1;
  static constexpr std::uint8_t kWaiterTimedOut = 2;
  struct ConnectWaiter {
    platform::Watch<std::uint8_t> state{kWaiterWaiting};
    NamedMutex<std::optional<std::string>> conn{"ble waiter conn lock"};
  };
  // The session lanes of a proven link's loop, and the write turn of the
  // raw conn it reads.
  struct ProvenLink {
    std::shared_ptr<mux::MuxLink> mux;
    std::uint64_t gen = 0;
  };
  std::shared_ptr<mux::MuxLink> proven_link_mux(std::string_view device_id, const ports::BleRawConnection& raw) const;
  // Enters the loop of the conn's write turn in the table when the conn is
  // proven as `device_id` and no loop reads that turn yet: its lanes' mux,
  // else none.
  std::shared_ptr<mux::MuxLink> register_proven_link(std::string_view conn_id, std::string_view device_id,
                                                     const std::shared_ptr<BleRawConn>& raw);
  static boost::asio::awaitable<void> read_proven_link_lines(std::weak_ptr<BleLink> weak, LinkHandoff link,
                                                             std::string device, std::shared_ptr<mux::MuxLink> mux);
  struct PostPairing {
    std::shared_ptr<PostPairingStop> cancel;
    std::shared_ptr<ports::ControlTransport> wire;
    // The session lanes over the wire (fed by the listener), and the write
    // turn of the raw conn the listener was armed on.
    std::shared_ptr<mux::MuxLink> mux;
    std::uint64_t gen = 0;
  };

  std::int64_t now_ms() const { return deps_.context->monotonic_ms(); }
  PeerTrustPort& trust() const { return *deps_.trust; }
  AdmissionLookups lookups() const;
  VisibilityMode visibility() const;
  void apply_plan(const std::shared_ptr<ports::BleRadio>& radio, const RadioPlan& plan, VisibilityMode mode);
  // Runs fn(RoleState&, TableOutput&) -> RadioPlan under "ble_role lock"
  // when a radio and a role state are there, then logs the changes and
  // applies the plan with no lock held.
  template <class F>
  void change_roles_and_replan(F&& fn) {
    const VisibilityMode mode = visibility();
    auto radio = this->radio();
    sm::TableOutput out;
    RadioPlan plan = role_.with([&](auto& rs) -> RadioPlan {
      if (!radio || !rs) return {};
      return fn(*rs, out);
    });
    out.flush();
    apply_plan(radio, plan, mode);
  }
  Status apply_radio_step(ports::BleRadio& radio, RadioStep step, VisibilityMode mode,
                          const std::vector<std::uint8_t>& beacon);
  void spawn(boost::asio::awaitable<void> task);
  void register_conn(std::string_view conn_id, std::uint16_t att_mtu);
  void send_opening_lines(std::string_view conn_id, std::string_view peer_key, bool inbound);
  void follow_up_central(std::string_view conn_id, std::string_view peer_key);
  // Records the rendezvous token a dialable advert carried.
  void note_heard_token(std::string_view peer_key, const std::array<std::uint8_t, 8>& token, std::int32_t rssi);
  // Hands the conn to the transfer reconnect waiting for the peer, if one
  // waits; false when none does.
  bool wake_connect_waiter(std::string_view conn_id, std::string_view peer_key, const std::string& device);
  // The flows that waited for a dialed link: a typed quick-share code, an
  // account invite, a parked pairing, an enrollment; true when one took it.
  bool hand_dialed_link_to_waiter(std::string_view conn_id, std::string_view peer_key);
  // Fails what waited for a dial of `peer_key` that failed before a link came up.
  void fail_dial_waiters(std::string_view peer_key);
  // The dial watch's end: fails what waited for the dial that produced no link.
  void fail_timed_out_dial(std::string_view peer_key, const std::optional<std::string>& pairing_id, bool unwedged,
                           const QvError& error);
  std::optional<std::string> pending_pairing_id_of(std::string_view peer_key) const;
  // `proven_salt`: the line was the conn's first seal-salt advert with a MAC.
  void handle_line(std::string_view conn_id, std::string line, BleConn& conn, bool& ping, bool& reopen,
                   bool& proven_salt);
  bool give_up_idle_served_central(std::string_view peer_key, std::int64_t grace_ms);
  void log_auto_dial_withheld(std::string_view device_id, std::string_view reason);

  static boost::asio::awaitable<void> run_connection_handshake(std::weak_ptr<BleLink> weak,
                                                              std::shared_ptr<ports::BleRawConnection> raw,
                                                              std::string peer_key);
  static boost::asio::awaitable<void> run_post_pairing_listener(std::weak_ptr<BleLink> weak, std::string conn_id,
                                                               std::string device_id,
                                                               std::shared_ptr<PostPairingStop> cancel,
                                                               std::shared_ptr<ports::ControlTransport> wire,
                                                               std::shared_ptr<mux::MuxLink> mux, std::uint64_t gen);
  static boost::asio::awaitable<void> serve_peer_opened_lane(std::weak_ptr<BleLink> weak, std::shared_ptr<mux::MuxLane> lane,
                                                            std::string conn_id, std::string device_id);
  // Which lanes the peer opens on the conn's session lanes.
  static std::function<bool(const wire::LaneId&)> peer_lane_gate(std::weak_ptr<BleLink> weak, std::string conn_id,
                                                                  std::string device_id);
  // Step of the listener after a line took a lane: the lanes the peer opened
  // go to their session's mirror, or to a task of their own.
  void take_peer_opened_lanes(const mux::MuxLink& mux, std::string_view conn_id, std::string_view device_id);
  static boost::asio::awaitable<void> run_ble_sweeps(std::weak_ptr<BleLink> weak, StopFlag stop);
  static boost::asio::awaitable<void> run_ble_dial(std::weak_ptr<BleLink> weak, std::string key, std::uint64_t dial_no,
                                                   std::optional<std::string> pairing_id);
  static boost::asio::awaitable<void> run_auto_reconnect_burst(std::weak_ptr<BleLink> weak, std::string device_id,
                                                               std::string address, std::uint64_t first_wait_ms);
  void arm_burst(std::string_view device_id, std::uint64_t first_wait_ms);
  void sweep_pass(std::uint64_t& prev_pass, std::uint64_t& last_thaw);
  bool has_ble_handle_link(std::string_view device_id) const;

  BleLinkDeps deps_;

  // "ble lock": held while the router's tables are used as one (inbound
  // frames); the radio itself is registered in the context.
  NamedMutex<std::monostate> ble_lock_{"ble lock"};
  NamedMutex<std::map<std::string, BleConn, std::less<>>> conns_{"ble conns lock"};
  NamedMutex<std::map<std::string, std::shared_ptr<ports::BleRawConnection>, std::less<>>> raw_conns_{
      "ble raw conns lock"};
  struct AuthenticatedConn {
    std::string conn_id;
    std::string device_id;
    std::optional<std::string> friend_account;
  };
  NamedMutex<std::vector<AuthenticatedConn>> authenticated_{"ble authenticated conns lock"};
  struct HeardToken {
    std::array<std::uint8_t, 8> token{};
    std::int32_t rssi = 0;
    std::uint64_t at = 0;  // monotonic ms
  };
  // The rendezvous token each dialable advert last carried.
  NamedMutex<std::map<std::string, HeardToken, std::less<>>> recent_tokens_{"ble recent tokens lock"};
  // Conns whose friend dial was taken for an answer, oldest first.
  NamedMutex<std::vector<std::string>> friend_dials_served_{"ble friend dials served lock"};
  NamedMutex<CappedOrderedMap<std::string>> ble_handles_{"pairing ble_handles lock", kPairingMapCap};
  NamedMutex<CappedOrderedMap<std::string>> ble_conn_peers_{"pairing ble_conn_peers lock", kPairingMapCap};
  NamedMutex<std::map<std::string, PostPairing, std::less<>>> post_pairing_{"ble post-pairing cancels lock"};
  NamedMutex<std::map<std::string, std::weak_ptr<LineChannel>, std::less<>>> claims_{"ble post-pairing claims lock"};
  NamedMutex<std::map<std::string, ProvenLink, std::less<>>> proven_{"ble proven link lanes lock"};
  NamedMutex<std::map<std::string, std::shared_ptr<ConnectWaiter>, std::less<>>> waiters_{"ble connect waiters lock"};
  // Conns whose inbound link was refused while our own central holds the
  // same conn id: the radio reports that served central's end under the id
  // our central uses, and one such report must not end our central.
  NamedMutex<std::set<std::string, std::less<>>> refused_served_{"ble refused served lock"};
  // Peer keys whose inbound link's first line is still awaited.
  NamedMutex<std::set<std::string, std::less<>>> handshakes_{"ble handshakes in flight lock"};
  NamedMutex<std::set<std::string, std::less<>>> ended_quick_held_{"ended quick peers lock"};
  NamedMutex<BareDialTables> bare_{"ble bare dial lock"};
  NamedMutex<std::map<std::string, PendingBlePairing, std::less<>>> pending_pairings_{"ble_pending_pairing lock"};

  // The control plane.
  NamedMutex<std::optional<ports::RadioCaps>> caps_{"ble_caps lock"};
  NamedMutex<std::uint8_t> advertising_up_{"ble advertising_up lock", std::uint8_t{2}};
  NamedMutex<std::uint8_t> scanning_up_{"ble scanning_up lock", std::uint8_t{2}};
  std::atomic<std::uint32_t> advertiser_restart_budget_{3};
  NamedMutex<VisibilityMode> visibility_{"ble_visibility lock", VisibilityMode::Everyone};
  std::atomic<bool> nearby_visible_{false};
  NamedMutex<std::optional<RoleState>> role_{"ble_role lock"};
  NamedMutex<std::shared_ptr<TaskGuard>> sweep_{"ble dial sweep shutdown lock"};
  // The app lifecycle: background since (monotonic ms), none in the foreground.
  NamedMutex<std::optional<std::int64_t>> background_since_{"app lifecycle lock"};
  NamedMutex<std::optional<std::array<std::uint8_t, 8>>> rendezvous_token_{"quick rendezvous advert lock"};

  // Auto-reconnect.
  NamedMutex<std::map<std::string, ReconnectPeer, std::less<>>> reconnect_peers_{"ble reconnect peers lock"};
  NamedMutex<std::shared_ptr<BleDiscoveryListener>> discovery_listener_{"ble discovery listener lock"};
  NamedMutex<std::map<std::string, std::string, std::less<>>> reconnect_dialed_{"ble reconnect dialed lock"};
  NamedMutex<std::map<std::string, std::pair<std::int64_t, std::uint32_t>, std::less<>>> withheld_log_{
      "withheld log lock"};
  platform::Watch<std::uint64_t> reconnect_wake_{0};

  // Numbers each dial; this core's own.
  std::atomic<std::uint64_t> dial_no_{0};
};

}  // namespace qv::ble
