// Files left for a friend (or for this account's own devices) in the sealed
// server mailbox: each file an envelope sealed to the X25519 form of the
// recipient account's key, uploaded in list order as one batch, each item
// registered for its receipt, the send recorded in the transfer history.
// Blocks on the files and the network: call from a plain (offload) thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.h"
#include "core/ports/server_api.h"
#include "core/services/sessions/session_types/send_file.h"
#include "core/transfer/file_meta.h"
#include "core/transfer/mailbox/mailbox_envelope.h"

namespace qv::session {
class CoreSession;
}
namespace qv::sessions {
class SendListener;
}

namespace qv::friends {

// How much of each file (by file id) the recipient already holds: the
// envelope carries only the rest.
using MailboxStartOffsets = std::map<transfer::FileId, std::uint64_t>;

struct FriendMailboxSend {
  std::string account;
  std::optional<std::string> target_device;
  std::string batch_ref;  // the send's transfer id: 32 lowercase hex, or a group batch ref
  std::vector<sessions::SendFile> files;
  MailboxStartOffsets start_offsets;
  // The live transfer those offsets come from: each tail names it, so the
  // recipient joins it to the prefix that transfer left there.
  std::optional<transfer::SessionIdBytes> live_session;
  std::shared_ptr<sessions::SendListener> listener;
  std::optional<transfer::MailboxGroup> group;
};

// Tells the session's offer listener (when one is installed, called with no
// lock held) that a send to `account` started on `lane` ("live", "mailbox").
void tell_friend_send_started(session::CoreSession& core, std::string_view account, std::string_view transfer_id,
                              std::string_view lane, const std::vector<sessions::SendFile>& files);

// The body every mailbox road shares. Errors: the identity's; InvalidArgument
// "account {} is not a friend"; CertInvalid "offer seal: bad account pubkey:
// {}"; an envelope's or an upload's, after which the listener hears
// on_session_failed and the batch's receipts are gone (items uploaded before
// stay on the server until they expire). Always one history row.
Status friend_mailbox_send_body(session::CoreSession& core, const std::shared_ptr<ServerApi>& api,
                                FriendMailboxSend send);

// The command's and the accepted offer's entry: the friend's current devices
// fetched (no cached fallback), a target checked against them (an empty list
// takes any), a fresh batch ref, on_friend_send_started with lane "mailbox",
// then the body. Errors: InvalidArgument "send_to_friend_via_mailbox: no
// files"; the server client's, the identity's and the key fetch's; InvalidArgument
// "friend {}: target device not available"; the body's.
Status send_to_friend_via_mailbox_core(session::CoreSession& core, std::string_view account,
                                       std::vector<sessions::SendFile> files,
                                       std::shared_ptr<sessions::SendListener> listener,
                                       MailboxStartOffsets start_offsets, std::optional<std::string> target_device,
                                       std::optional<transfer::SessionIdBytes> live_session = std::nullopt);

}  // namespace qv::friends
