/*
 * Brings two devices to the same rotation epoch over a control lane. Both entry coroutines, one
 * that announces first and one that answers an announce, read the local epoch from the rotation
 * store, send it and run the same comparison. That comparison sends records and roster to a peer
 * that is behind, collects them from one that is ahead, or ends with nothing to do. Only the
 * answering side goes on to install here; the first speaker returns what it was handed to its
 * caller. Sessions are held weakly and locked just for the blocking steps, so waiting on a silent
 * peer does not keep one alive.
 */
#include "core/session/nearby_host/seed_epoch_heal.h"

#include "core/session/nearby_host/seed_epoch_install.h"
#include "core/session/nearby_host/sibling_records_on_chain.h"

#include <fmt/format.h>

#include "core/identity/account_rotation/install_account_rotation.h"
#include "core/identity/key_id.h"
#include "core/identity/roster/roster_sync.h"
#include "core/identity/rotation/rotation_store.h"
#include "core/obs/log.h"
#include "core/platform/runtime/run_blocking.h"
#include "core/services/sessions/guidance/service/timed_recv.h"
#include "core/session/core_session.h"
#include "core/session/device_removal/device_removal_host.h"
#include "core/session/device_removal/remove_device_body.h"
#include "core/session/session_facade.h"
#include "core/wires/control/control_kind.h"

namespace qv::session {

namespace detail_seed_epoch_heal {

constexpr std::string_view kAccountLog = "qv::svc::account";

std::string tag_of(const wires::ControlMessage& m) {
  return std::string(wires::control_kind_tag(wires::control_message_kind(m)));
}

}  // namespace detail_seed_epoch_heal

using namespace detail_seed_epoch_heal;

// Version and entries come from one snapshot, so the rows sent belong to the version sent with
// them.
Result<wires::RosterSync> roster_store_rows(CoreSession& core) {
  auto roster = session_current_roster(core);
  if (!roster) return std::unexpected(std::move(roster.error()));
  const identity::RosterContents contents = (*roster)->snapshot();
  wires::RosterSync rows;
  rows.payload.rosterVersion = contents.version;
  for (const auto& [id, entry] : contents.entries) rows.payload.entries.push_back(identity::roster_entry_to_sync_wire(entry));
  return rows;
}

Result<identity::RosterVersion> seed_epoch_of(CoreSession& core) {
  auto store = identity::load_rotation_store(core.identity(), core.data_dir());
  if (!store) return std::unexpected(std::move(store.error()));
  return identity::rotation_store_current(**store);
}

// Installs the healer's records, re-verifies the pending certificate under
// the account key they installed, and merges the healer's roster.
Status install_sibling_rotation(CoreSession& core, std::string_view peer, const SiblingRotation& handed,
                                const std::optional<identity::SignedCertBody>& pending_cert) {
  const auto& records = handed.records;
  const auto& roster = handed.roster;
  // Three outcomes: an error ends the install, true means the chain supplied the records, and
  // false falls through to installing them locally. Empty records also give false, but the next
  // condition then skips the local install too.
  auto from_chain = records.empty() ? Result<bool>(false) : install_sibling_records_from_chain(core, peer, records);
  if (!from_chain) return std::unexpected(std::move(from_chain.error()));
  if (!records.empty() && !*from_chain) {
    // No server to ask: the install's own steps run on what came.
    auto host = std::make_shared<DeviceRemovalHost>(core.identity_context(), core.roster_slot(), core.runtime(),
                                                    nullptr, core_removal_hooks(core));
    auto installed = identity::install_account_rotation(*host, records, peer);
    if (!installed) return std::unexpected(std::move(installed.error()));
  }
  // Must follow the record install: the account key is read afresh here, so the certificate is
  // checked against the key the records brought in. With no records it is checked against the key
  // already held.
  if (pending_cert) {
    auto state = core.identity().get();
    if (!state) return fail(ErrorKind::NoAccount);
    auto body = identity::verify_device_cert(*pending_cert, state->account_public);
    if (!body) {
      return fail(ErrorKind::CertInvalid, fmt::format("rotation-heal: peer {} cert still does not verify after the chain: {}",
                                                      peer, body.error().text));
    }
    // A valid signature only shows that the account certified some device. Comparing the device id
    // with `peer` ties the certificate to the device at the other end of the lane.
    if (identity::key_id_hex(body->did) != peer) {
      return fail(ErrorKind::CertInvalid, "rotation-heal: the re-verified cert names a different device");
    }
  }
  // The merge comes last, so a certificate that fails above leaves the held roster untouched.
  // Records installed by then stay installed.
  if (roster) {
    auto held = session_current_roster(core);
    if (!held) return std::unexpected(std::move(held.error()));
    auto merged = (*held)->merge_sync(roster->payload);
    if (!merged) return std::unexpected(std::move(merged.error()));
  }
  return {};
}

boost::asio::awaitable<Result<std::optional<SiblingRotation>>> seed_epoch_compare(
    std::weak_ptr<CoreSession> weak, std::shared_ptr<ports::ControlTransport> lane, std::string peer,
    identity::RosterVersion ours, identity::RosterVersion theirs, bool pending, const WaitClock& clock,
    SeedEpochBounds bounds) {
  using Handed = std::optional<SiblingRotation>;
  const std::uint64_t our_rev = ours.rev, their_rev = theirs.rev;
  // Equality is refused too: a peer that is not ahead has no newer records that could make its
  // certificate verify. Ours 0 and theirs 0 is refused, while ours 0 and theirs 3 goes on to wait
  // for records. The check stands before the sending branch, so a pending peer is never sent
  // records or the roster.
  if (pending && our_rev >= their_rev) {
    co_return fail(ErrorKind::CertInvalid,
                   fmt::format("rotation-heal: peer {} was admitted pending the chain but announced epoch rev {} "
                               "against ours {} — refused",
                               peer, their_rev, our_rev));
  }
  if (our_rev > their_rev) {
    auto core = weak.lock();
    if (!core) co_return fail(ErrorKind::Transport, "core session is gone");
    // The whole epoch `theirs` goes to the store, which picks the records to send, although `rev`
    // alone decided who is ahead. The call hands back its result without suspending, so capturing
    // locals by reference is fine.
    auto records = run_blocking([&]() -> Result<std::vector<identity::AccountRotateWire>> {
      auto store = identity::load_rotation_store(core->identity(), core->data_dir());
      if (!store) return std::unexpected(std::move(store.error()));
      return identity::rotation_store_records(**store, theirs);
    });
    if (!records) co_return std::unexpected(std::move(records.error()));
    log::info(kAccountLog, "seed-epoch MISMATCH: delivering rotation records to a sibling that is behind",
              {{"peer", peer}, {"ours", our_rev}, {"theirs", their_rev}, {"records", records->size()}});
    // Noted now because the records are moved into the message before the later checks need to
    // know whether there were any.
    const bool any = !records->empty();
    std::optional<Result<wires::RosterSync>> rows;
    // Read while the session is still locked, but an error is kept back until the records have
    // gone out, so a roster that cannot be read does not cost the sibling its records.
    if (any) rows = run_blocking([&] { return roster_store_rows(*core); });
    core.reset();
    // Sent even when the list is empty: the side that is behind waits for exactly this message,
    // and an empty one ends its wait at once instead of at its deadline.
    wires::ControlMessage rotate = wires::AccountRotate{wires::AccountRotateFrame{std::move(*records)}};
    if (Status sent = co_await lane->send(std::move(rotate)); !sent) co_return std::unexpected(std::move(sent.error()));
    if (!any) co_return Handed{};
    if (!*rows) co_return std::unexpected(std::move(rows->error()));
    wires::ControlMessage roster = std::move(**rows);
    if (Status sent = co_await lane->send(std::move(roster)); !sent) co_return std::unexpected(std::move(sent.error()));
    co_return Handed{};
  }
  if (our_rev == their_rev) co_return Handed{};

  log::info(kAccountLog, "seed-epoch MISMATCH: this device is behind, awaiting the rotation records",
            {{"peer", peer}, {"ours", our_rev}, {"theirs", their_rev}});
  const auto wait_text = sessions::guidance::short_duration_text(static_cast<std::uint64_t>(bounds.records.count()));
  // The result has two layers: an empty outer value means the deadline passed, and an error inside
  // it came from the lane. The deadline is absolute, so with the default bound and a clock at
  // 5'000 the wait ends at 15'000.
  auto got = co_await sessions::guidance::recv_before(*lane, clock,
                                                      clock.mono_ms() + static_cast<std::uint64_t>(bounds.records.count()));
  if (!got) co_return fail(ErrorKind::Transport, fmt::format("seed-epoch: peer {} sent no rotation records in {}", peer, wait_text));
  if (!*got) co_return std::unexpected(std::move(got->error()));
  // The first message has to be the records; unlike the roster wait below, no other kind is
  // skipped.
  auto* rotate = std::get_if<wires::AccountRotate>(&**got);
  if (!rotate) co_return fail(ErrorKind::Protocol, "seed-epoch: expected rotation records, got " + tag_of(**got));
  SiblingRotation handed;
  handed.records = std::move(rotate->payload.records);
  // No records: nothing to install, but a certificate pending the chain is
  // still checked by the caller.
  if (handed.records.empty()) co_return Handed{std::move(handed)};

  // The healer's roster follows its records; the records install either way.
  const std::uint64_t roster_deadline = clock.mono_ms() + static_cast<std::uint64_t>(bounds.roster.count());
  // Other messages are logged and skipped, but the deadline was fixed before the loop, so they
  // cannot stretch the wait. With the default 5'000 ms, a stray message at 4'000 leaves 1'000 for
  // the roster.
  for (;;) {
    auto next = co_await sessions::guidance::recv_before(*lane, clock, roster_deadline);
    // A timeout or a lane error ends the wait without failing the heal; the records are returned
    // with no roster.
    if (!next || !*next) break;
    if (auto* rows = std::get_if<wires::RosterSync>(&**next)) {
      handed.roster = std::move(*rows);
      break;
    }
    log::debug(kAccountLog, "seed-epoch: expected the healing peer's roster after its records", {{"kind", tag_of(**next)}});
  }
  co_return Handed{std::move(handed)};
}

boost::asio::awaitable<Status> install_on_own_thread(std::weak_ptr<CoreSession> weak, std::string peer,
                                                     SiblingRotation handed,
                                                     std::optional<identity::SignedCertBody> pending_cert,
                                                     const WaitClock& clock, SeedEpochBounds bounds) {
  // The job owns its data because the thread may outlive this coroutine. It holds the session
  // weakly until it runs, then keeps it locked for the whole install.
  auto job = [weak, peer, handed = std::move(handed), pending_cert = std::move(pending_cert)]() -> Status {
    auto core = weak.lock();
    if (!core) return fail(ErrorKind::Transport, "core session is gone");
    return install_sibling_rotation(*core, peer, handed, pending_cert);
  };
  // A session that is already gone counts as stopping, so the install is not begun for it.
  auto stopping = [weak] {
    auto core = weak.lock();
    return !core || core->stopping();
  };
  co_return co_await run_seed_epoch_install(std::move(peer), std::move(job), std::move(stopping), clock, bounds.install);
}

boost::asio::awaitable<Result<std::optional<SiblingRotation>>> read_epoch_announce(
    std::weak_ptr<CoreSession> weak, std::shared_ptr<ports::ControlTransport> lane, std::string peer, bool pending,
    const WaitClock& clock, SeedEpochBounds bounds) {
  auto core = weak.lock();
  if (!core) co_return fail(ErrorKind::Transport, "core session is gone");
  auto ours = run_blocking([&] { return seed_epoch_of(*core); });
  // Released before the send and the receive, both of which can suspend for long.
  core.reset();
  if (!ours) co_return std::unexpected(std::move(ours.error()));
  wires::ControlMessage announce = wires::SeedEpoch{*ours};
  if (Status sent = co_await lane->send(std::move(announce)); !sent) co_return std::unexpected(std::move(sent.error()));
  // No deadline is passed here; `clock` and `bounds` first apply in the comparison, so a limit on
  // a peer that never announces has to come from the caller.
  auto first = co_await lane->recv();
  if (!first) co_return std::unexpected(std::move(first.error()));
  auto* theirs = std::get_if<wires::SeedEpoch>(&*first);
  if (!theirs) co_return fail(ErrorKind::Protocol, "seed-epoch: expected an epoch announce, got " + tag_of(*first));
  const identity::RosterVersion their_epoch = theirs->epoch;
  co_return co_await seed_epoch_compare(std::move(weak), std::move(lane), std::move(peer), *ours, their_epoch, pending,
                                        clock, bounds);
}

boost::asio::awaitable<Status> serve_seed_epoch_heal(std::weak_ptr<CoreSession> weak,
                                                     std::shared_ptr<ports::ControlTransport> lane, std::string peer,
                                                     wires::SeedEpoch theirs,
                                                     std::optional<identity::SignedCertBody> pending_cert,
                                                     const WaitClock& clock, SeedEpochBounds bounds) {
  auto core = weak.lock();
  if (!core) co_return fail(ErrorKind::Transport, "core session is gone");
  auto ours = run_blocking([&] { return seed_epoch_of(*core); });
  core.reset();  // not held across the waits
  if (!ours) co_return std::unexpected(std::move(ours.error()));
  // Both ends announce: the sibling's came first on this lane, ours answers.
  wires::ControlMessage announce = wires::SeedEpoch{*ours};
  if (Status sent = co_await lane->send(std::move(announce)); !sent) co_return sent;
  // `weak` and `peer` are copied rather than moved because the install below still needs them.
  auto handed = co_await seed_epoch_compare(weak, lane, peer, *ours, theirs.epoch, pending_cert.has_value(), clock, bounds);
  if (!handed) co_return std::unexpected(std::move(handed.error()));
  // No value means this device is not behind. Empty records end the heal as well, unless a
  // certificate is pending: with ours 0, theirs 3 and no records, the install job still runs to
  // check it.
  if (!*handed || ((*handed)->records.empty() && !pending_cert)) co_return Status{};
  co_return co_await install_on_own_thread(std::move(weak), std::move(peer), std::move(**handed), std::move(pending_cert),
                                           clock, bounds);
}

}  // namespace qv::session
