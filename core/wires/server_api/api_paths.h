// The request paths of the account server API, with their arguments inserted
// as single path segments: every byte but letters, digits, "-", ".", "_" and
// "~" is percent-encoded, so an argument can never add a segment, a query or
// a fragment. The path is signed exactly as it is sent (without the query).
// Pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::wires {

// One path argument, percent-encoded.
std::string path_segment(std::string_view argument);

// Accounts, devices, roster.
std::string accounts_path();                                         // /api/v1/accounts
std::string account_devices_path(std::string_view account_id);       // .../accounts/{a}/devices
std::string key_chain_path(std::string_view account_id);             // .../accounts/{a}/key-chain
std::string account_roster_path(std::string_view account_id);        // .../accounts/{a}/roster
std::string revoke_device_path(std::string_view account_id, std::string_view device_id);  // .../devices/{d}/revoke
std::string delete_account_path(std::string_view account_id);        // .../accounts/{a}/delete
std::string account_reset_path();                                    // /api/v1/accounts/reset

// Directory, one-time codes, recovery.
std::string otp_request_path();        // /api/v1/otp/request
std::string otp_verify_path();         // /api/v1/otp/verify
std::string directory_resolve_path();  // /api/v1/directory/resolve
std::string directory_primary_path();  // /api/v1/directory/primary
std::string directory_remove_path();   // /api/v1/directory/remove
std::string recovery_escrow_path();    // /api/v1/recovery/escrow
std::string recovery_fetch_path();     // /api/v1/recovery/fetch

// Synced fields.
std::string sync_fields_path(std::string_view account_id);  // /api/v1/sync/{a}/fields

// Mailbox.
std::string mailbox_path();                                                  // /api/v1/mailbox
std::string mailbox_block_path(std::string_view item_id, std::int64_t index);  // .../{i}/blocks/{n}
std::string mailbox_finalize_path(std::string_view item_id);                 // .../{i}/finalize
std::string mailbox_complete_path(std::string_view item_id);                 // .../{i}/complete

// User name, friends, blocks, device access lists.
std::string username_claim_path();                              // /api/v1/username/claim
std::string friends_path();                                     // /api/v1/friends
std::string friend_request_path();                              // /api/v1/friends/request
std::string friend_requests_path();                             // /api/v1/friends/requests
std::string friend_respond_path();                              // /api/v1/friends/respond
std::string friend_path(std::string_view account_id);           // /api/v1/friends/{a}
std::string friend_keys_path(std::string_view account_id);      // /api/v1/friends/{a}/keys
std::string device_acl_path(std::string_view account_id);       // /api/v1/friends/{a}/device-acl
std::string blocks_path();                                      // /api/v1/blocks
std::string block_path(std::string_view account_id);            // /api/v1/blocks/{a}

// Groups.
std::string groups_path();                                                         // /api/v1/groups
std::string group_path(std::string_view group_id);                                 // /api/v1/groups/{g}
std::string group_members_path(std::string_view group_id);                         // .../{g}/members
std::string group_member_path(std::string_view group_id, std::string_view account_id);  // .../members/{a}

// Presence, offers, push, shares.
std::string presence_ping_path();                                // /api/v1/presence/ping
std::string transfer_offers_path();                              // /api/v1/transfer/offers
std::string transfer_offer_path(std::string_view offer_id);      // .../offers/{o}
std::string transfer_offer_status_path(std::string_view offer_id);   // .../offers/{o}/status
std::string transfer_offer_respond_path(std::string_view offer_id);  // .../offers/{o}/respond
std::string push_register_path();                                // /api/v1/push/register
std::string push_wake_path();                                    // /api/v1/push/wake
std::string shares_path();                                       // /api/share
std::string share_path(std::string_view share_id);               // /api/share/{s}
std::string share_blob_path(std::string_view share_id, std::uint64_t blob);  // /api/share/{s}/blob/{n}
std::string share_complete_path(std::string_view share_id);      // /api/share/{s}/complete

// Client policy.
std::string client_policy_path();  // /api/v1/client-policy

}  // namespace qv::wires
