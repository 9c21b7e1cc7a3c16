// The exchange that puts this device's certificate on the account server:
// the account created first when this device never named it, the
// certificate sent, the account's handles read back from the served roster.
// The registration command runs it through the session's server client; the
// self-healing layer runs it again, straight on the HTTP client, when the
// server no longer knows this device. No session state is touched here.
//
// Blocks on the network: call from a plain thread or the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"
#include "core/ports/server_api.h"
#include "core/services/accounts/link_state.h"

namespace qv::accounts {

// This device's material for talking to the server. The two seeds wipe
// themselves when the value goes.
struct DeviceCredentials {
  std::string account_id;  // 64 lower-case hex
  std::string name;         // the self certificate's device name
  std::string device_type;  // and its device type
  crypto::SecretBytes account_seed;  // signs certificates, handle proofs, revocations
  crypto::Ed25519PublicKey account_public{};
  crypto::SecretBytes device_seed;  // signs request contracts and bodies
  crypto::Ed25519PublicKey device_public{};
  std::int64_t enrolled_at_secs = 0;
  bool account_id_file_present = false;

  std::string device_id() const;
  DeviceCredentials clone() const;
};

// The error of the account-link operations.
struct AccountLinkError {
  enum class Kind : std::uint8_t { Server, AccountIdMismatch, NotRosterMember };
  Kind kind = Kind::Server;
  wires::ServerApiError server;  // Server
  std::string expected;          // AccountIdMismatch: this device's account id
  std::string returned;          // and the server's

  static AccountLinkError of(wires::ServerApiError e) { return {Kind::Server, std::move(e), {}, {}}; }
};

// "server returned account id {returned}, expected {expected}", the server
// error's own text, or the roster-member refusal.
std::string account_link_error_text(const AccountLinkError& e);
// Server: the server error's conversion (with its catalogue code);
// AccountIdMismatch: Internal; NotRosterMember: Protocol; both with the text.
QvError account_link_error_to_core(const AccountLinkError& e);

template <class T>
using LinkResult = std::expected<T, AccountLinkError>;

// The certificate the server keeps for this device, signed by the account seed.
DeviceCert device_cert_for_server(const DeviceCredentials& creds);

// The roster as this device reads it: signed with the device key over the
// roster path at `now_secs`, and only the devices and revocations that the
// account key signed kept.
LinkResult<wires::RosterResp> fetch_served_roster(const ServerApi& api, const DeviceCredentials& creds,
                                                  std::int64_t now_secs);
// The same as served, for the key chain check that decides the key to verify it under.
LinkResult<wires::RosterResp> fetch_served_roster_unverified(const ServerApi& api, const DeviceCredentials& creds,
                                                             std::int64_t now_secs);

// The registration exchange. Without the account id file the account is
// created first (an answer naming another account fails AccountIdMismatch
// before the certificate goes out); then the certificate; then the new link
// state: registered, this account, the served roster version, no avatar, and
// the handles, user name, primary, profile and revoked ids of `old` when
// `old` names no account or this one; last the served roster's handles (a
// failed roster read is only logged at debug). With `served`, the roster as
// read, before its entries are checked, is kept there for a caller that
// checks the key chain next (none when the read failed).
LinkResult<LinkState> register_on_server(const ServerApi& api, const DeviceCredentials& creds, const LinkState& old,
                                         std::int64_t now_secs, std::optional<wires::RosterResp>* served = nullptr);

}  // namespace qv::accounts
