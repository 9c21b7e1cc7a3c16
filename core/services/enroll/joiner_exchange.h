// The joiner's side of adding a device: its keys for one join (JoinerState),
// the abort handle a cancel raises, and the exchange itself over any carrier:
// hello, the words, the code reveal, the credential envelope, the install and
// the acknowledgement.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"
#include "core/platform/watch.h"
#include "core/services/enroll/add_device_url.h"
#include "core/services/enroll/credential_envelope.h"
#include "core/services/enroll/enroll_carrier.h"
#include "core/services/enroll/enroll_listener.h"

namespace qv::enroll {

// The device keys a joiner presents.
struct EnrollIdentity {
  crypto::SecretBytes device_seed;
  crypto::Ed25519PublicKey device_pub{};
  crypto::SecretBytes x25519_secret;
  crypto::X25519PublicKey x25519_pub{};
};
EnrollIdentity fresh_enroll_identity();

// The cancel of one join; shared by the task and the cancel command.
class JoinAbort {
 public:
  void raise() { raised_.publish(true); }
  bool raised() const { return raised_.get(); }
  // Completes once raised.
  boost::asio::awaitable<void> wait() const;

 private:
  platform::Watch<bool> raised_{false};
};

struct JoinerState {
  crypto::ByteArray<16> enroll_id{};
  crypto::SecretBytes eph_secret;
  crypto::X25519PublicKey eph_pub{};
  crypto::ByteArray<4> code4{};
  crypto::Sha256Digest code_commit{};
  EnvelopeSealKeys keys;  // k_enroll and what the envelope binds
  std::string name;
  std::string device_type;
  std::uint8_t step = 0;
  std::optional<EnrollCredentialEnvelope> credential;
};

// The join's keys against an offer. CertInvalid "low-order X25519 point"
// when the inviter's key gives no secret (nothing is sent then).
Result<JoinerState> new_joiner_state(const AddDeviceUrl& offer, const EnrollIdentity& id, std::string_view name,
                                     std::string_view device_type);

// The sealed 4-byte code proof of a confirm.
Result<crypto::Bytes> seal_code_reveal(const JoinerState& st, crypto::ByteView code4);

// Installs the opened credential as this device's account identity and
// returns the certificate installed. Its errors end the join (Cancelled
// sends "sas-mismatch", anything else "error").
using JoinInstall =
    std::function<boost::asio::awaitable<Result<identity::SignedCertBody>>(const EnrollCredentialEnvelope&)>;

struct JoinOutcome {
  identity::SignedCertBody cert;           // installed
  EnrollCredentialEnvelope credential;     // its roster and profile, for the report
  bool ack_lost = false;
};

struct JoinerExchange {
  EnrollCarrier& carrier;
  const AddDeviceUrl& offer;
  const EnrollIdentity& identity;
  std::string name;
  std::string device_type;
  EnrollListener& listener;
  std::shared_ptr<JoinAbort> abort;
  JoinInstall install;
  // Set when the join replaces this device's account: `install` only checks
  // the credential and names the certificate the ack carries, and this runs
  // the install once the ack has gone out (a lost ack installs nothing).
  JoinInstall install_after_ack{};
};

boost::asio::awaitable<Result<JoinOutcome>> run_joiner_exchange(JoinerExchange x);

// The listener's one call for how a join ended: completed, aborted with a
// reason ("cancelled", or the inviter's "sas-mismatch", "code-mismatch",
// "lockout"), or failed.
void report_join_outcome(const Result<JoinOutcome>& r, EnrollListener& listener, const std::string& enroll_id);

}  // namespace qv::enroll
