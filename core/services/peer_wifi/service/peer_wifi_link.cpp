/*
 * Takes one formation from the checks to a held group or an error, reporting each step to the link
 * table under one key of peer, number and role. run_peer_wifi_link calls the steps in order:
 * check, open the row, ask for consent, run the steps of the elected role, record the outcome.
 * Table answers carry actions, and lifecycle_step carries out the releases among them. From the
 * opened row to the recorded outcome a guard stands ready to fail the row and release the group if
 * the task is dropped.
 */
#include "core/services/peer_wifi/service/peer_wifi_link.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/obs/log.h"
#include "core/obs/metrics.h"
#include "core/platform/peer_wifi/peer_wifi_lanes.h"
#include "core/platform/peer_wifi/peer_wifi_names.h"
#include "core/platform/runtime/run_blocking.h"
#include "core/services/peer_wifi/awdl/awdl_formation.h"
#include "core/services/peer_wifi/consent/consent_step.h"
#include "core/services/peer_wifi/handshake/handshake_wait.h"
#include "core/services/peer_wifi/host/group_host.h"
#include "core/services/peer_wifi/join/group_join.h"

namespace qv::peer_wifi {
namespace detail_link_service {

using platform::kPeerWifiLogTarget;

// Events of one formation must carry the same three values, or the table would not match them to
// its row.
sm::PeerWifiLinkKey key_of(const PeerWifiPairContext& ctx, PeerWifiRole role, std::uint64_t link) {
  return sm::PeerWifiLinkKey{ctx.peer_device_id, link, role};
}

bool has_form(const std::vector<sm::PeerWifiLinkOutcome>& actions) {
  return std::any_of(actions.begin(), actions.end(),
                     [](const auto& a) { return a.kind == sm::PeerWifiLinkOutcome::Kind::Form; });
}

// Abandons a formation whose task is dropped before its outcome is recorded:
// the row fails and the group is released, as on a failure, but the peer is
// not counted towards quarantine (nobody failed).
class FormationGuard {
 public:
  FormationGuard(const PeerWifiPairContext& ctx, PeerWifiRole role, std::uint64_t link)
      : ctx_(ctx), role_(role), link_(link) {}
  // Runs when the coroutine frame is destroyed at a wait or an exception leaves a step; after
  // done() it does nothing.
  ~FormationGuard() {
    if (done_) return;
    ctx_.env.table->apply(sm::PeerWifiLinkEvent::formation_failed(key_of(ctx_, role_, link_)), ctx_.env.row_now());
    // A temporary hold with an empty link is enough to release: it takes the same path as a real
    // held group, found by its key.
    run_blocking([&] { GroupHold(ctx_.adapter, key_of(ctx_, role_, link_), {}, ctx_.awdl_bridge, ctx_.env).release_group(); });
  }
  void done() { done_ = true; }

 private:
  // Borrowed, so the context must outlive the guard. In run_peer_wifi_link it is a by-value
  // parameter, while the guard lives in an inner block.
  const PeerWifiPairContext& ctx_;
  PeerWifiRole role_;
  std::uint64_t link_;
  bool done_ = false;
};

// The order is fixed: credentials exist only once the group is up, and the joiner has an address
// to announce only after it has used them. An error at any step leaves the group to be released by
// the caller.
boost::asio::awaitable<WifiResult<FormedLink>> host_steps(const PeerWifiPairContext& ctx, std::uint64_t link) {
  auto creds = co_await bring_group_up(ctx, link);
  if (!creds) co_return std::unexpected(std::move(creds.error()));
  // Copied out first, because the credentials are moved into the send below.
  const std::string host_ip = creds->host_ip;
  if (auto sent = co_await send_group_creds(ctx, std::move(*creds)); !sent) co_return std::unexpected(std::move(sent.error()));
  auto joiner = co_await await_joiner_address(ctx, link);
  if (!joiner) co_return std::unexpected(std::move(joiner.error()));
  // The link as the host sees it: its own address, the joiner's announced address, scope id 0 and
  // the announced port.
  co_return FormedLink{host_ip, joiner->ip, 0, joiner->port};
}

// The announcement comes last because it needs the address that join_group waited for. If it
// fails, the formation fails although the group is up, and release_formation then gives the group
// back.
boost::asio::awaitable<WifiResult<FormedLink>> join_steps(const PeerWifiPairContext& ctx, std::uint64_t link) {
  auto request = co_await await_group_creds(ctx);
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto formed = co_await join_group(ctx, std::move(*request), link);
  if (!formed) co_return formed;
  if (auto sent = co_await announce_group_address(ctx, *formed, ctx.env.control_port); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  co_return formed;
}

// Dereferences the bridge without a check, so the caller must have made sure there is one;
// run_peer_wifi_link does so before it gets here.
boost::asio::awaitable<WifiResult<FormedLink>> awdl_steps(const PeerWifiPairContext& ctx) {
  if (auto begun = awdl_begin(ctx); !begun) co_return std::unexpected(std::move(begun.error()));
  if (auto present = co_await awdl_wait_for_peer_link(ctx, *ctx.awdl_bridge); !present) {
    co_return std::unexpected(std::move(present.error()));
  }
  if (auto served = co_await ctx.awdl_bridge->serve_awdl_lanes(); !served) {
    co_return std::unexpected(PeerWifiError::stage_failed("awdl", format_qv_error(served.error())));
  }
  // No group was hosted or joined, so the link carries no addresses.
  co_return FormedLink{};
}

}  // namespace detail_link_service

WifiResult<PeerWifiRole> formation_check(const PeerWifiPairContext& ctx) {
  // Quarantine is asked first, so a quarantined peer gets that error whatever the election would
  // say.
  if (auto q = ctx.env.state->quarantine_check(ctx.peer_device_id, ctx.env.clock->mono_ms())) return std::unexpected(*q);
  // Each device puts its own advert and id first, so the two sides elect from swapped arguments
  // and must reach matching roles.
  const PeerWifiElection e = elect_peer_wifi(ctx.local_adv, ctx.peer_adv, ctx.local_device_id, ctx.peer_device_id);
  if (e.kind != PeerWifiElection::Kind::Elected) return std::unexpected(PeerWifiError::no_link(ctx.peer_device_id));
  return e.role;
}

WifiResult<std::uint64_t> begin_formation(const PeerWifiPairContext& ctx, PeerWifiRole role) {
  const std::uint64_t link = ctx.env.registry->next_link_number();
  const auto actions = ctx.env.table->apply(
      sm::PeerWifiLinkEvent::open(detail_link_service::key_of(ctx, role, link), ctx.local_device_id, ctx.session_text()),
      ctx.env.row_now());
  // Done before the Busy check, so a refused open still tears down the groups this answer
  // released.
  lifecycle_step(ctx.env, actions);
  if (std::any_of(actions.begin(), actions.end(), [](const auto& a) { return a.kind == sm::PeerWifiLinkOutcome::Kind::Busy; })) {
    return std::unexpected(PeerWifiError::already_has_group(ctx.peer_device_id));
  }
  return link;
}

WifiResult<void> record_consent_answer(const PeerWifiPairContext& ctx, PeerWifiRole role, std::uint64_t link,
                                       bool granted) {
  const auto actions = ctx.env.table->apply(
      sm::PeerWifiLinkEvent::consent_answer(detail_link_service::key_of(ctx, role, link), granted), ctx.env.row_now());
  lifecycle_step(ctx.env, actions);
  // The table decides, not `granted`: a yes that brings no Form action ends as no consent too.
  if (!detail_link_service::has_form(actions)) return std::unexpected(PeerWifiError::no_consent(ctx.peer_device_id));
  return {};
}

WifiResult<HeldGroup> release_formation(const PeerWifiPairContext& ctx, PeerWifiRole role, std::uint64_t link,
                                        WifiResult<FormedLink> outcome, bool abandoned) {
  using namespace detail_link_service;
  const auto key = key_of(ctx, role, link);
  // The details are copied before the outcome is moved into the hold, which from then on is
  // responsible for releasing the group.
  if (outcome) {
    sm::PeerWifiLinkDetails details;
    details.local_ip = outcome->local_ip;
    details.peer_ip = outcome->peer_ip;
    details.scope_id = outcome->scope_id;
    ctx.env.table->apply(sm::PeerWifiLinkEvent::formed(key, details), ctx.env.row_now());
    obs::bump("peer_wifi.groups_formed");
    log::info(kPeerWifiLogTarget, fmt::format("direct wi-fi group formed with {}", short_device(ctx.peer_device_id)),
              {{"role", role_text(role)}});
    return std::make_unique<GroupHold>(ctx.adapter, key, std::move(*outcome), ctx.awdl_bridge, ctx.env);
  }
  // The row fails before the group is released, and the error is moved out last because the log
  // line still reads its text.
  ctx.env.table->apply(sm::PeerWifiLinkEvent::formation_failed(key), ctx.env.row_now());
  obs::bump("peer_wifi.formations_failed");
  if (!abandoned) ctx.env.state->record_failure(ctx.peer_device_id, ctx.env.clock->mono_ms());
  run_blocking([&] { GroupHold(ctx.adapter, key, {}, ctx.awdl_bridge, ctx.env).release_group(); });
  log::debug(kPeerWifiLogTarget, "direct wi-fi group formation failed",
             {{"role", role_text(role)}, {"reason", outcome.error().text()}});
  return std::unexpected(std::move(outcome.error()));
}

void lifecycle_step(const PeerWifiEnv& env, const std::vector<sm::PeerWifiLinkOutcome>& actions) {
  for (const auto& a : actions) {
    if (a.kind != sm::PeerWifiLinkOutcome::Kind::Release) continue;
    const auto adapter = env.registry->adapter();
    // With no adapter registered there is no platform group to leave, so the action is passed
    // over.
    if (!adapter) continue;
    log::info(platform::kPeerWifiLogTarget, "releasing a direct wi-fi group the link table expired", {{"gen", a.link}});
    run_blocking([&] {
      leave_group_of(*adapter, *env.registry, a.link, "expired group teardown refused by the platform: {}");
    });
  }
}

bool direct_radio_check() {
  return run_blocking([] { return platform::any_direct_radio_available(); });
}

// The context is taken by value because the coroutine's steps refer to it across their waits, when
// the caller's copy may be gone.
boost::asio::awaitable<WifiResult<HeldGroup>> run_peer_wifi_link(PeerWifiPairContext ctx) {
  using namespace detail_link_service;
  auto role = formation_check(ctx);
  // Leaves before a row is opened or a message sent, so a quarantined or unelected attempt stays
  // silent towards the peer.
  if (!role) co_return std::unexpected(std::move(role.error()));
  log::debug(kPeerWifiLogTarget, "serving a direct wi-fi group in the elected role",
             {{"peer", short_device(ctx.peer_device_id)}, {"role", role_text(*role)}});
  auto link = begin_formation(ctx, *role);
  // Starts as an error, since a default result would count as a success holding a null group.
  WifiResult<HeldGroup> result = std::unexpected(PeerWifiError{});
  if (!link) {
    result = std::unexpected(std::move(link.error()));
  } else {
    FormationGuard guard(ctx, *role, *link);
    // Sent before the question, so the peer knows to wait while the user makes up their mind.
    if (consent_question_needed(ctx, *role)) co_await send_keep_waiting(ctx, "consent", ctx.env.timeouts.notice_consent_ms);
    const bool granted = co_await peer_wifi_consent(ctx, *role);
    if (auto recorded = record_consent_answer(ctx, *role, *link, granted); !recorded) {
      // The table has already taken the answer and no group was started, so the guard has nothing
      // to abandon.
      guard.done();
      result = std::unexpected(std::move(recorded.error()));
    } else if (*role == PeerWifiRole::Awdl && !ctx.awdl_bridge) {
      // A missing bridge is a local matter: the row fails here directly, without
      // release_formation, so no failure is recorded against the peer.
      guard.done();
      const auto actions = ctx.env.table->apply(sm::PeerWifiLinkEvent::formation_failed(key_of(ctx, *role, *link)),
                                                ctx.env.row_now());
      lifecycle_step(ctx.env, actions);
      result = std::unexpected(PeerWifiError::no_awdl_bridge());
    } else {
      WifiResult<FormedLink> outcome = std::unexpected(PeerWifiError{});
      switch (*role) {
        case PeerWifiRole::Awdl: outcome = co_await awdl_steps(ctx); break;
        case PeerWifiRole::Join: outcome = co_await join_steps(ctx, *link); break;
        case PeerWifiRole::Host: outcome = co_await host_steps(ctx, *link); break;
      }
      // release_formation settles the row and the group itself. A guard still armed would fail the
      // row again at the end of the block, even after a success.
      guard.done();
      // A cancelled task is a dropped formation: its steps end in errors, but
      // the peer did not fail.
      const auto cancelled = (co_await boost::asio::this_coro::cancellation_state).cancelled();
      result = release_formation(ctx, *role, *link, std::move(outcome),
                                 cancelled != boost::asio::cancellation_type::none);
      const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
      // Only a held group has a peer to watch; a failed formation was released above.
      if (result) (*result)->watch_peer(ex);
    }
  }
  // Covers a busy table, a declined consent and failed steps alike, and lets a peer that waits for
  // the next message end its wait. An AWDL formation sends no notice.
  if (!result && *role != PeerWifiRole::Awdl) co_await send_keep_waiting(ctx, "failed", 0);
  co_return result;
}

}  // namespace qv::peer_wifi
