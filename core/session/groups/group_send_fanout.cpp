#include "core/session/groups/group_send_fanout.h"

#include <fmt/format.h>

#include "core/domain/contact_level.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/group_send_members.h"
#include "core/obs/log.h"
#include "core/services/friends/contact_store.h"
#include "core/services/groups/group_error.h"
#include "core/services/groups/group_sends.h"
#include "core/services/groups/group_store.h"
#include "core/session/core_session.h"
#include "core/session/friends/friend_queries.h"
#include "core/session/groups/group_mailbox_batch.h"
#include "core/session/groups/group_roster.h"
#include "core/session/offers/offer_outbox.h"
#include "core/session/server_signal/signal_session.h"
#include "core/session/transfer_history.h"

namespace qv::groups {
namespace {

std::int64_t fanout_now_secs(const session::CoreSession& core) {
  return static_cast<std::int64_t>(core.clock().unix_ms() / 1000);
}

Result<SyncedGroup> require_group(session::CoreSession& core, std::string_view group_id) {
  auto group = core.group_stores().groups.with([&](const GroupStore& s) { return group_of(s.fields, group_id); });
  if (!group) return std::unexpected(map_group_error(GroupNotFound{std::string(group_id)}));
  return std::move(*group);
}

// The roster re-read; a failure within the bounds' age of the last confirmed
// roster lets the send go on with the stored one.
Status reread_roster(session::CoreSession& core, std::string_view group_id) {
  auto reloaded = reload_group_roster(core);
  if (reloaded) return {};
  const std::int64_t last = core.group_stores().last_roster_refresh_secs.load();
  const std::int64_t now = fanout_now_secs(core);
  const std::int64_t age = now > last ? now - last : 0;
  if (last == 0 || age > core.group_stores().bounds.roster_max_age.count()) {
    return std::unexpected(std::move(reloaded.error()));
  }
  log::warn(kGroupsLogTarget, "group roster re-read failed \xe2\x80\x94 fanning out over the last confirmed roster",
            {{"group_id", std::string(group_id)},
             {"error", format_qv_error(reloaded.error())},
             {"age_secs", static_cast<std::uint64_t>(age)}});
  return {};
}

GroupSendMemberWalk member_walk(session::CoreSession& core, const SyncedGroup& group, std::string own) {
  GroupSendMemberWalk walk;
  walk.members = group.members;
  walk.own_account_id = std::move(own);
  auto contacts = core.friends().contacts.with([](const friends::ContactStore& s) { return s.fields; });
  walk.contacts = [contacts = std::move(contacts)](std::string_view account) -> std::optional<ContactLevel> {
    switch (friends::contact_level_of(contacts, account)) {
      case 0: return ContactLevel::Friend;
      case 1: return ContactLevel::Blocked;
      default: return std::nullopt;
    }
  };
  walk.live_set_in_force = session::live_signal_client(core) != nullptr;
  if (walk.live_set_in_force) {
    for (auto& a : friends::presence_online_accounts(core)) walk.live_set.insert(a);
  }
  return walk;
}

struct MemberServed {
  GroupSendOutcome outcome;
  GroupMemberEvent event;
};

MemberServed serve_by_mailbox(session::CoreSession& core, const std::string& account,
                              const std::vector<sessions::SendFile>& files, const offers::GroupTag& tag,
                              const std::shared_ptr<sessions::SendListener>& listener,
                              const std::optional<std::string>& live_error) {
  MemberServed served;
  served.outcome.account_id = account;
  served.event.account_id = account;
  served.event.lane = MemberLane::Mailbox;
  auto ref = start_group_mailbox_batch(core, account, files, tag, listener);
  if (ref) {
    served.outcome.lane = GroupSendLane::Mailbox;
    served.outcome.detail = live_error ? fmt::format("live-failed:{}; mailboxed", *live_error) : *ref;
    served.event.phase = sm::GroupMemberState::Queued;
    served.event.ref_id = *ref;
    if (live_error) served.event.detail = served.outcome.detail;
  } else {
    served.outcome.lane = GroupSendLane::Failed;
    served.outcome.detail = live_error ? fmt::format("live-failed:{}; mailbox-failed:{}", *live_error, ref.error().text)
                                       : ref.error().text;
    served.event.phase = sm::GroupMemberState::Failed;
    served.event.detail = served.outcome.detail;
  }
  return served;
}

}  // namespace

std::string_view group_send_lane_text(GroupSendLane lane) {
  switch (lane) {
    case GroupSendLane::Live: return "live";
    case GroupSendLane::Mailbox: return "mailbox";
    case GroupSendLane::Skipped: return "skipped";
    case GroupSendLane::Failed: return "failed";
  }
  return "failed";
}

Result<GroupSendResult> send_to_group_fanout(session::CoreSession& core, std::string_view group_id,
                                             std::vector<sessions::SendFile> files,
                                             std::shared_ptr<sessions::SendListener> listener) {
  if (files.empty()) return fail(ErrorKind::InvalidArgument, "send_to_group: no files");
  if (auto known = require_group(core, group_id); !known) return std::unexpected(std::move(known.error()));
  if (auto reread = reread_roster(core, group_id); !reread) return std::unexpected(std::move(reread.error()));
  auto group = require_group(core, group_id);
  if (!group) return std::unexpected(std::move(group.error()));
  auto own = core.identity().current_account_id();
  if (!own) return std::unexpected(std::move(own.error()));

  GroupSendMemberWalk walk = member_walk(core, *group, own->text());
  std::vector<qv::GroupSendMember> chosen;
  while (auto next = next_group_send_member(walk)) chosen.push_back(std::move(*next));
  log::info(kGroupsLogTarget, "group send fan-out",
            {{"group_id", std::string(group_id)}, {"members", static_cast<std::uint64_t>(chosen.size())}});

  GroupSendRecord record;
  record.send_id = crypto::hex_lower(session::random_16_bytes());
  record.group_id = group->id;
  record.started_at = fanout_now_secs(core);
  std::uint64_t total = 0;
  for (const auto& f : files) {
    record.file_names.push_back(f.meta.file_name);
    total += f.meta.size;
  }
  record.total_bytes = total;
  const std::string send_id = record.send_id;
  start_group_send(core, std::move(record));

  const offers::GroupTag tag{group->id, group->name};
  GroupSendResult result;
  result.group_id = std::string(group_id);
  for (const auto& member : chosen) {
    MemberServed served;
    served.outcome.account_id = member.account_id;
    served.event.account_id = member.account_id;
    if (member.route == MemberRoute::NotFriend) {
      served.outcome.lane = GroupSendLane::Skipped;
      served.outcome.detail = "not a friend";
      served.event.phase = sm::GroupMemberState::Skipped;
      served.event.detail = "not a friend";
    } else if (member.route == MemberRoute::Live) {
      session::CreateOfferRequest offer;
      offer.to_account = member.account_id;
      offer.files = files;
      offer.group = tag;
      offer.allow_serverless = false;
      // The member's row exists before any status of the offer can name it.
      offer.on_offer_id = [&core, &send_id, account = member.account_id](std::string_view offer_id) {
        apply_group_member_event(core, send_id,
                                 GroupMemberEvent{account, MemberLane::Live, sm::GroupMemberState::Offered,
                                                  std::string(offer_id), "", fanout_now_secs(core)});
      };
      auto offered = session::create_transfer_offer_core(core, std::move(offer));
      if (offered) {
        result.outcomes.push_back(GroupSendOutcome{member.account_id, GroupSendLane::Live, *offered});
        continue;
      }
      served = serve_by_mailbox(core, member.account_id, files, tag, listener, offered.error().text);
    } else {
      served = serve_by_mailbox(core, member.account_id, files, tag, listener, std::nullopt);
    }
    if (served.outcome.lane == GroupSendLane::Failed) {
      log::warn(kGroupsLogTarget, "group member send failed \xe2\x80\x94 the remaining members are still served",
                {{"group_id", std::string(group_id)}, {"detail", served.outcome.detail}});
    }
    served.event.at_secs = fanout_now_secs(core);
    apply_group_member_event(core, send_id, served.event);
    result.outcomes.push_back(std::move(served.outcome));
  }
  save_group_sends(core, group_id);
  return result;
}

}  // namespace qv::groups
