// A send to a group: one set of files to every member but this account, each
// over the lane its state gives: live (a transfer offer tagged with the group,
// which the member's device answers) when a signalling connection is up and
// the friend is present, else the sealed mailbox under a group batch ref;
// members who are not friends get nothing. One member's failure never stops
// the others. Every member's delivery is recorded in the group send records,
// which later offer and mailbox events keep up to date.
//
// Blocks on the network and the files, member after member: call from a
// plain (offload) thread with no store lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.h"
#include "core/services/sessions/session_types/send_file.h"

namespace qv::session {
class CoreSession;
}
namespace qv::sessions {
class SendListener;
}

namespace qv::groups {

// The small codes the commands turn into "live", "mailbox", "skipped", "failed".
enum class GroupSendLane : std::uint8_t { Live = 0, Mailbox = 1, Skipped = 2, Failed = 3 };
std::string_view group_send_lane_text(GroupSendLane lane);

struct GroupSendOutcome {
  std::string account_id;
  GroupSendLane lane = GroupSendLane::Skipped;
  std::string detail;  // the offer id, the batch ref, or why
  friend bool operator==(const GroupSendOutcome&, const GroupSendOutcome&) = default;
};

struct GroupSendResult {
  std::string group_id;
  std::vector<GroupSendOutcome> outcomes;  // roster order, this account left out
};

// Errors, with nothing recorded: InvalidArgument "send_to_group: no files";
// "group {} not found"; the roster re-read's error when it fails and the last
// confirmed roster is older than the bounds' roster age (or there was none);
// NoAccount. `listener` hears the mailbox members' sends.
Result<GroupSendResult> send_to_group_fanout(session::CoreSession& core, std::string_view group_id,
                                             std::vector<sessions::SendFile> files,
                                             std::shared_ptr<sessions::SendListener> listener);

}  // namespace qv::groups
