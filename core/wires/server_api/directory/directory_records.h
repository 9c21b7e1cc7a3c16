// What the directory, one-time-code, recovery and reset operations give back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/domain/crypto/bytes.h"
#include "core/wires/server_api/server_api_error.h"

namespace qv::wires {

// The six purposes of a one-time code.
inline constexpr std::string_view kOtpVerify = "verify";
inline constexpr std::string_view kOtpDeleteAccount = "delete_account";
inline constexpr std::string_view kOtpChangePrimary = "change_primary";
inline constexpr std::string_view kOtpRemoveHandle = "remove_handle";
inline constexpr std::string_view kOtpRecovery = "recovery";
inline constexpr std::string_view kOtpReset = "reset";
// The purpose the set-primary proof signs (not a code's purpose).
inline constexpr std::string_view kProofSetPrimary = "set_primary";

// The recovery escrow as fetched.
struct RecoveryEscrow {
  crypto::Bytes blob;
  std::int64_t blob_version = 0;         // 0 unless a signed 64-bit integer
  std::optional<std::string> account_id;  // none unless a non-empty text

  friend bool operator==(const RecoveryEscrow&, const RecoveryEscrow&) = default;
};

// The recovery fetch's parsed 2xx body: Decode "recovery fetch: no blob"
// unless "blob" is a text, "recovery blob base64: {}" when it does not decode.
ApiResult<RecoveryEscrow> read_recovery_escrow(const nlohmann::json& value);

// `text` in the application/x-www-form-urlencoded form: letters, digits and
// "*-._" unchanged, a blank as "+", every other byte "%XX" (upper case).
std::string form_urlencode(std::string_view text);

}  // namespace qv::wires
