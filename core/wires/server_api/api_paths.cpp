/*
 * Builds request paths by joining strings, with longer paths made from the functions for shorter
 * ones, so a change to a collection's path moves everything beneath it. Text arguments pass
 * through one helper that adds the slash and encodes them, and numbers are written in decimal. The
 * results hold neither host nor query, and arguments are not validated, so an unsuitable id still
 * yields a path.
 */
#include "core/wires/server_api/api_paths.h"

#include "core/domain/crypto/percent_encoding.h"

namespace qv::wires {
namespace {

// Shared by all paths but the share ones. It is a namespace-scope object, so paths should not be
// built from another file's static initialisers, where it may not be constructed yet.
const std::string kApiV1Prefix = "/api/v1";

// "a b" becomes "/a%20b". An empty argument leaves a bare "/", so callers should have a real id in
// hand.
std::string seg(std::string_view argument) { return "/" + path_segment(argument); }

}  // namespace

// Arguments must be raw: a "%" is itself encoded, so text that was already encoded would be
// encoded twice.
std::string path_segment(std::string_view argument) { return crypto::percent_encode(argument); }

std::string accounts_path() { return kApiV1Prefix + "/accounts"; }
std::string account_devices_path(std::string_view account_id) { return accounts_path() + seg(account_id) + "/devices"; }
std::string key_chain_path(std::string_view account_id) { return accounts_path() + seg(account_id) + "/key-chain"; }
std::string account_roster_path(std::string_view account_id) { return accounts_path() + seg(account_id) + "/roster"; }
// Account "a1" and device "d2" give "/api/v1/accounts/a1/devices/d2/revoke". Each id is encoded
// separately, which keeps the slash between them a true separator.
std::string revoke_device_path(std::string_view account_id, std::string_view device_id) {
  return account_devices_path(account_id) + seg(device_id) + "/revoke";
}
std::string delete_account_path(std::string_view account_id) { return accounts_path() + seg(account_id) + "/delete"; }
std::string account_reset_path() { return accounts_path() + "/reset"; }

std::string otp_request_path() { return kApiV1Prefix + "/otp/request"; }
std::string otp_verify_path() { return kApiV1Prefix + "/otp/verify"; }
std::string directory_resolve_path() { return kApiV1Prefix + "/directory/resolve"; }
std::string directory_primary_path() { return kApiV1Prefix + "/directory/primary"; }
std::string directory_remove_path() { return kApiV1Prefix + "/directory/remove"; }
std::string recovery_escrow_path() { return kApiV1Prefix + "/recovery/escrow"; }
std::string recovery_fetch_path() { return kApiV1Prefix + "/recovery/fetch"; }

// Unlike the account paths, the id here follows "/sync" directly and does not build on
// accounts_path.
std::string sync_fields_path(std::string_view account_id) { return kApiV1Prefix + "/sync" + seg(account_id) + "/fields"; }

std::string mailbox_path() { return kApiV1Prefix + "/mailbox"; }
// The index is written in plain decimal without padding, so 12 ends the path in "/blocks/12". Its
// range is left to the caller.
std::string mailbox_block_path(std::string_view item_id, std::int64_t index) {
  return mailbox_path() + seg(item_id) + "/blocks/" + std::to_string(index);
}
std::string mailbox_finalize_path(std::string_view item_id) { return mailbox_path() + seg(item_id) + "/finalize"; }
std::string mailbox_complete_path(std::string_view item_id) { return mailbox_path() + seg(item_id) + "/complete"; }

std::string username_claim_path() { return kApiV1Prefix + "/username/claim"; }
std::string friends_path() { return kApiV1Prefix + "/friends"; }
std::string friend_request_path() { return friends_path() + "/request"; }
// Differs from friend_request_path by the final "s" alone; the two are separate endpoints.
std::string friend_requests_path() { return friends_path() + "/requests"; }
std::string friend_respond_path() { return friends_path() + "/respond"; }
std::string friend_path(std::string_view account_id) { return friends_path() + seg(account_id); }
std::string friend_keys_path(std::string_view account_id) { return friend_path(account_id) + "/keys"; }
std::string device_acl_path(std::string_view account_id) { return friend_path(account_id) + "/device-acl"; }
std::string blocks_path() { return kApiV1Prefix + "/blocks"; }
// Takes an account id, unlike the "/blocks/" part of a mailbox path, which is followed by a
// number.
std::string block_path(std::string_view account_id) { return blocks_path() + seg(account_id); }

std::string groups_path() { return kApiV1Prefix + "/groups"; }
std::string group_path(std::string_view group_id) { return groups_path() + seg(group_id); }
std::string group_members_path(std::string_view group_id) { return group_path(group_id) + "/members"; }
// Both ids matter in order: the group comes first and the account is placed beneath its member
// list. Swapped arguments would still compile and give a well-formed path.
std::string group_member_path(std::string_view group_id, std::string_view account_id) {
  return group_members_path(group_id) + seg(account_id);
}

std::string presence_ping_path() { return kApiV1Prefix + "/presence/ping"; }
std::string transfer_offers_path() { return kApiV1Prefix + "/transfer/offers"; }
std::string transfer_offer_path(std::string_view offer_id) { return transfer_offers_path() + seg(offer_id); }
std::string transfer_offer_status_path(std::string_view offer_id) { return transfer_offer_path(offer_id) + "/status"; }
std::string transfer_offer_respond_path(std::string_view offer_id) {
  return transfer_offer_path(offer_id) + "/respond";
}
std::string push_register_path() { return kApiV1Prefix + "/push/register"; }
std::string push_wake_path() { return kApiV1Prefix + "/push/wake"; }
// Stands outside kApiV1Prefix, so changing that prefix leaves the share paths where they are.
std::string shares_path() { return "/api/share"; }
std::string share_path(std::string_view share_id) { return shares_path() + seg(share_id); }
// The blob number is unsigned 64-bit and printed in full, so it needs no encoding.
std::string share_blob_path(std::string_view share_id, std::uint64_t blob) {
  return share_path(share_id) + "/blob/" + std::to_string(blob);
}
std::string share_complete_path(std::string_view share_id) { return share_path(share_id) + "/complete"; }

// Takes no argument: the platforms are told apart inside the reply, not in the path.
std::string client_policy_path() { return kApiV1Prefix + "/client-policy"; }

}  // namespace qv::wires
