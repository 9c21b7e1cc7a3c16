// Re-signing this device's own certificate: the device-type heal at open and
// the display-name change. Both copy the current certificate and then the key
// store's account secret, sign, write self_cert.bin and swap the new
// certificate in, all under one self-cert save lock, so concurrent changes
// apply one after the other. Block on the disk; call from a plain thread.
#pragma once

#include <string>
#include <string_view>

#include "core/domain/error.h"
#include "core/identity/cert/device_cert.h"
#include "core/identity/state/identity_context.h"

namespace qv::identity {

// Certificate names are at most this many bytes of UTF-8.
inline constexpr std::size_t kMaxCertNameBytes = 63;

// `name` when shorter than 64 bytes, else its first 63 bytes cut back to the
// last whole UTF-8 character (possibly empty).
std::string cert_display_name(std::string_view name);

// True for the signed types the open re-signs as "desktop": exactly "mobile"
// or "Tablet".
bool self_cert_type_needs_heal(std::string_view type);

// Re-signs the current certificate with type "desktop", stores it and puts it
// into the slot. Errors: NoAccount (no identity or no account in the key
// store), the body's decoding error, the self_cert.bin writer's errors.
Result<SignedCertBody> heal_self_cert_device_type(const IdentityContext& ctx);

// What follows a display-name change outside this area: the own roster entry,
// the advert certificate cells, the same-account gossip of the full name and
// the roster listener. Called without any identity lock held.
class DisplayNameFollowUp {
 public:
  virtual ~DisplayNameFollowUp() = default;
  virtual void self_cert_renamed(const SignedCertBody& cert, std::string_view device_id,
                                 std::string_view full_name) = 0;
};

// The set_device_display_name command. Errors: NoAccount; UnknownDevice
// carrying `device_id_text` when it is not this device's id byte for byte (an
// upper-case spelling included); InvalidArgument
// "display name must not be empty"; the body's decoding error; the writer's
// errors. `follow_up` runs only after the certificate was stored and swapped in.
Status apply_device_display_name(const IdentityContext& ctx, std::string_view device_id_text, std::string_view name,
                                 DisplayNameFollowUp& follow_up);

}  // namespace qv::identity
