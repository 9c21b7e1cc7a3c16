#include "core/session/nearby_host/mesh_notice.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "core/identity/roster/roster_store.h"
#include "core/identity/rotation/rotation_store.h"
#include "core/obs/log.h"
#include "core/platform/runtime/run_blocking.h"
#include "core/services/nearby/nearby_host.h"
#include "core/session/core_session.h"
#include "core/session/nearby_host/nearby_host_state.h"
#include "core/session/nearby_host/same_account_route.h"
#include "core/session/profile_gossip/profile_gossip.h"
#include "core/session/session_facade.h"
#include "core/transports/ble/ble_link.h"
#include "core/session/ble/session_ble_link.h"
#include "core/wires/control/control_kind.h"

namespace qv::session {
namespace detail_mesh_notice {

constexpr std::string_view kMeshAccountLog = "qv::svc::account";

std::string mesh_tag_of(const wires::ControlMessage& m) {
  return std::string(wires::control_kind_tag(wires::control_message_kind(m)));
}

bool is_sibling(const std::shared_ptr<CoreSession>& core, std::string_view peer) {
  auto host = nearby::core_nearby_host(core);
  auto cls = host ? host->classify_device(peer) : Result<std::uint8_t>(nearby::kDeviceClassOther);
  return cls && *cls == nearby::kDeviceClassOwn;
}

void tell_roster_listener(CoreSession& core) {
  if (auto listener = core.roster_listener_slot().with([](const auto& l) { return l; })) {
    if (auto roster = core.roster()) listener->on_roster_updated(identity::roster_device_list(*roster));
  }
}

// A sibling that is behind gets what it lacks; one that is ahead hears this
// device's epoch, so that it delivers.
boost::asio::awaitable<Status> answer_announce(std::weak_ptr<CoreSession> weak, std::string peer,
                                               identity::RosterVersion theirs, const MeshNoticeReply& reply) {
  struct Plan {
    identity::RosterVersion ours;
    std::vector<identity::AccountRotateWire> records;
    std::optional<wires::RosterSync> rows;
  };
  auto core = weak.lock();
  if (!core) co_return fail(ErrorKind::Transport, "core session is gone");
  auto plan = run_blocking([&]() -> Result<Plan> {
    auto store = identity::load_rotation_store(core->identity(), core->data_dir());
    if (!store) return std::unexpected(std::move(store.error()));
    Plan p;
    p.ours = identity::rotation_store_current(**store);
    if (p.ours.rev <= theirs.rev) return p;
    p.records = identity::rotation_store_records(**store, theirs);
    if (p.records.empty()) return p;
    auto rows = roster_store_rows(*core);
    if (!rows) return std::unexpected(std::move(rows.error()));
    p.rows = std::move(*rows);
    return p;
  });
  core.reset();
  if (!plan) co_return fail(plan.error());
  const std::uint64_t ours = plan->ours.rev;
  if (ours < theirs.rev) co_return reply(wires::SeedEpoch{plan->ours});
  if (ours == theirs.rev || plan->records.empty()) co_return Status{};
  log::info(kMeshAccountLog, "seed-epoch MISMATCH over BLE: delivering rotation records to a sibling that is behind",
            {{"peer", peer}, {"ours", ours}, {"theirs", theirs.rev}, {"records", plan->records.size()}});
  if (Status sent = reply(wires::AccountRotate{wires::AccountRotateFrame{std::move(plan->records)}}); !sent) co_return sent;
  co_return reply(std::move(*plan->rows));
}

// The healer's records, installed with the roster that follows them when it
// comes within the bound.
boost::asio::awaitable<Status> take_records(std::weak_ptr<CoreSession> weak, std::string peer,
                                            std::vector<identity::AccountRotateWire> records,
                                            std::shared_ptr<MeshRosterWaits::Wait> wait,
                                            std::shared_ptr<MeshRosterWaits> waits, const WaitClock& clock,
                                            SeedEpochBounds bounds) {
  using namespace boost::asio::experimental::awaitable_operators;
  SiblingRotation handed;
  handed.records = std::move(records);
  if (wait) {
    auto sub = wait->came.subscribe();
    if (!wait->came.get()) {
      const std::uint64_t deadline = clock.mono_ms() + static_cast<std::uint64_t>(bounds.roster.count());
      (void)co_await (sub.changed() || clock.sleep_until(deadline));
    }
    if (waits) waits->close(peer, wait);
    handed.roster = wait->rows.with([](auto& slot) { return std::exchange(slot, std::nullopt); });
  }
  Status installed = co_await install_on_own_thread(weak, peer, std::move(handed), std::nullopt, clock, bounds);
  if (!installed) {
    log::warn(kMeshAccountLog,
              fmt::format("rotation records delivered over BLE were not installed: {}", installed.error().text),
              {{"peer", peer}});
  }
  co_return Status{};
}

}  // namespace detail_mesh_notice

using namespace detail_mesh_notice;

boost::asio::awaitable<Status> seed_epoch_over_ble(std::weak_ptr<CoreSession> weak, std::string peer,
                                                   wires::ControlMessage notice, MeshNoticeReply reply,
                                                   std::shared_ptr<MeshRosterWaits::Wait> roster_wait,
                                                   std::shared_ptr<MeshRosterWaits> waits, const WaitClock& clock,
                                                   SeedEpochBounds bounds) {
  if (auto* announce = std::get_if<wires::SeedEpoch>(&notice)) {
    const identity::RosterVersion theirs = announce->epoch;
    co_return co_await answer_announce(std::move(weak), std::move(peer), theirs, reply);
  }
  if (auto* rotate = std::get_if<wires::AccountRotate>(&notice)) {
    auto records = std::move(rotate->payload.records);
    co_return co_await take_records(std::move(weak), std::move(peer), std::move(records), std::move(roster_wait),
                                    std::move(waits), clock, bounds);
  }
  auto core = weak.lock();
  if (!core) co_return fail(ErrorKind::Transport, "core session is gone");
  if (auto* rows = std::get_if<wires::RosterSync>(&notice)) {
    co_return run_blocking([&]() -> Status {
      auto held = session_current_roster(*core);
      if (!held) return fail(held.error());
      auto merged = (*held)->merge_sync(rows->payload);
      if (!merged) return fail(merged.error());
      if (merged->changed) tell_roster_listener(*core);
      return {};
    });
  }
  if (auto* fields = std::get_if<wires::ProfileSync>(&notice)) {
    co_return run_blocking([&] { return apply_profile_sync(*core, peer, *fields); });
  }
  co_return fail(ErrorKind::Protocol, "not a same-account notice: " + mesh_tag_of(notice));
}

void serve_mesh_notice(const std::weak_ptr<CoreSession>& weak, std::string_view conn, std::string_view peer,
                       bool cert_link, wires::ControlMessage notice) {
  auto core = weak.lock();
  if (!core) return;
  auto link = ble::session_ble_link(*core);
  if (!link) return;
  if (!cert_link || !is_sibling(core, peer)) {
    log::debug(kMeshAccountLog, "dropping a mesh notice read by a receive loop: not a sibling's BLE cert link",
               {{"peer", std::string(peer)}, {"kind", mesh_tag_of(notice)}});
    return;
  }
  // The loop hands notices over in the order they came: a roster goes to the
  // records that came before it, and records open their wait before the
  // roster after them can arrive.
  auto waits = nearby::session_nearby_host(*core)->mesh_roster_waits();
  std::shared_ptr<MeshRosterWaits::Wait> wait;
  if (std::holds_alternative<wires::AccountRotate>(notice)) wait = waits->open(peer);
  if (auto* rows = std::get_if<wires::RosterSync>(&notice); rows && waits->offer(peer, *rows)) return;

  std::weak_ptr<ble::BleLink> weak_link = link;
  MeshNoticeReply reply = [weak_link, conn = std::string(conn), peer = std::string(peer)](
                              const wires::ControlMessage& m) -> Status {
    auto l = weak_link.lock();
    if (!l) return fail(ErrorKind::Transport, "ble link is gone");
    return l->send_sealed_on_conn(conn, peer, m);
  };
  const WaitClock& clock = link->clock();
  auto task = [](std::weak_ptr<CoreSession> weak, std::string peer, wires::ControlMessage notice, MeshNoticeReply reply,
                 std::shared_ptr<MeshRosterWaits::Wait> wait, std::shared_ptr<MeshRosterWaits> waits,
                 const WaitClock& clock) -> boost::asio::awaitable<void> {
    const std::string who = peer;
    Status served = co_await seed_epoch_over_ble(std::move(weak), std::move(peer), std::move(notice), std::move(reply),
                                                 std::move(wait), std::move(waits), clock);
    if (!served) {
      log::debug(kMeshAccountLog, fmt::format("mesh notice read by a receive loop not served: {}", served.error().text),
                 {{"peer", who}});
    }
  };
  link->spawn_link_task(task(weak, std::string(peer), std::move(notice), std::move(reply), std::move(wait),
                             std::move(waits), clock));
}

}  // namespace qv::session
