// The answers of the group send commands: a send's outcome per member, and
// the recorded sends with every member's state. Pure; any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/services/groups/group_sends.h"
#include "core/session/groups/group_send_fanout.h"

namespace qv::desktop {

// {"group_id","outcomes":[{"account_id","lane","detail"},…]}
std::string group_send_outcome_json(const groups::GroupSendResult& result);

// Whether the live offer `offer_id` may still be sent again.
using OfferRetryCheck = std::function<bool(std::string_view offer_id)>;

// [{"send_id","group_id","started_at","file_names","total_bytes","members":
// [{"account_id","lane","phase","ref_id","can_retry","updated_at","detail"},…]},…]
// in the order given. `can_retry` asks `retry_check` only for a live member
// that failed.
std::string group_send_rows_json(const std::vector<groups::GroupSendRecord>& sends, const OfferRetryCheck& retry_check);

}  // namespace qv::desktop
