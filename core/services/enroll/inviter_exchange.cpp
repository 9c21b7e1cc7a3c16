/*
 * Runs the inviting device's half of an enrollment as one coroutine, from the joiner's hello to
 * its acknowledgement. The caller passes in the first line; each later one is read from the
 * carrier at the one point where it is expected, so the order of the protocol is the order of the
 * code. It ends badly in two ways: an error is returned for the caller to report, while a refused
 * approval or confirm marks the session Aborted, sends an abort line, tells the listener and
 * returns success.
 */
#include "core/services/enroll/inviter_exchange.h"

#include "core/domain/crypto/hex.h"
#include "core/obs/log.h"
#include "core/services/enroll/enroll_error.h"

namespace qv::enroll {
namespace detail_inviter_exchange {

constexpr std::string_view kInviterLog = "qv::svc::enroll";

// Gives null when the message is of another kind, so a line out of turn becomes an ordinary error
// return. The pointer looks into `m` and must not outlive it.
template <class M>
const M* as(const EnrollWireMessage& m) {
  return std::get_if<M>(&m);
}

}  // namespace detail_inviter_exchange

boost::asio::awaitable<Status> run_inviter_exchange(InviterExchange x, EnrollWireMessage first) {
  using namespace detail_inviter_exchange;
  // `x` lives in the coroutine frame, but the objects behind its references do not: the caller
  // keeps them alive until the coroutine ends.
  OfferSession& s = x.session;
  const std::string id = s.enroll_id_hex();

  const auto* hello_msg = as<EnrollHello>(first);
  if (hello_msg == nullptr) co_return enroll_fail(EnrollErrorKind::UnexpectedMessage, "expected enroll-hello");
  auto hello = read_joiner_hello(*hello_msg);
  if (!hello) co_return std::unexpected(hello.error());
  // Must come before accept_enroll_hello, which takes the hello by move.
  auto k_enroll = derive_enroll_key(s, *hello);
  if (!k_enroll) co_return std::unexpected(k_enroll.error());
  auto words = accept_enroll_hello(s, std::move(*hello));
  if (!words) co_return std::unexpected(words.error());
  // Every line is a named local before it is sent: GCC 12 destroys a
  // temporary of a co_await expression twice.
  const EnrollWireMessage sas_line = EnrollSas{id, *words};
  const Status sas_sent = co_await x.carrier.send(sas_line);
  if (!sas_sent) co_return sas_sent;
  x.listener.on_sas_ready(id, *words);

  // The user's approval. Nothing is sent meanwhile: a confirm the joiner sent
  // early waits in the carrier until the approval is in.
  // (No declarations in conditions here: GCC 12 destroys such a variable
  // twice when a coroutine leaves its scope.)
  auto wakes = x.approval.subscribe();
  // `stop` is read only here and after a wake, so raising it does not end the wait by itself: the
  // approval cell has to be woken too.
  if (x.stop.load()) co_return Status{};
  std::optional<std::vector<std::string>> approved = x.approval.take();
  while (!approved) {
    if (co_await wakes.changed() != platform::WatchWake::Changed) co_return Status{};
    if (x.stop.load()) co_return Status{};
    approved = x.approval.take();
  }
  const Status approval = approve_enrolling_joiner(s, *approved);
  // A refused approval ends this exchange; there is no second try within it. The count lives in
  // the session: at 2 mismatches the joiner is told "sas-mismatch", at 3 "lockout".
  if (!approval) {
    s.state = OfferState::Aborted;
    const std::string reason = s.mismatches < 3 ? "sas-mismatch" : "lockout";
    const EnrollWireMessage abort_line = enroll_abort_message(id, reason);
    (void)co_await x.carrier.send(abort_line);
    x.listener.on_enrollment_aborted(id, reason);
    co_return Status{};
  }

  auto next = co_await x.carrier.recv();
  if (!next) co_return std::unexpected(next.error());
  const auto* confirm = as<EnrollConfirm>(*next);
  if (confirm == nullptr) co_return enroll_fail(EnrollErrorKind::UnexpectedMessage, "expected enroll-confirm");
  const auto id16 = read_enroll_hex16("enrollId", confirm->enroll_id);
  if (!id16) co_return std::unexpected(id16.error());
  if (!crypto::hex_decode(confirm->code_reveal)) co_return enroll_fail(EnrollErrorKind::Malformed, "bad codeReveal hex");
  // Lets the confirm check ask whether an envelope would go through this carrier. The whole line
  // is measured with the envelope in hex, so 300 sealed bytes count as 600 characters.
  const auto fits = [&](const crypto::Bytes& envelope) {
    return x.carrier.fits(EnrollCredential{id, crypto::hex_lower(envelope)});
  };
  auto checked = check_enroll_confirm(s, *confirm, *k_enroll, fits, x.clock);
  if (!checked) {
    s.state = OfferState::Aborted;
    // A joiner that declined sends match false, and that is tested first: it reads as
    // "sas-mismatch" even with the count already at 3.
    const std::string reason = !confirm->match ? "sas-mismatch" : s.mismatches > 2 ? "lockout" : "code-mismatch";
    const EnrollWireMessage abort_line = enroll_abort_message(id, reason);
    (void)co_await x.carrier.send(abort_line);
    x.listener.on_enrollment_aborted(id, reason);
    co_return Status{};
  }
  // The check can succeed and still hold no credential, so the inner optional is tested before it
  // is dereferenced.
  if (!*checked) co_return enroll_fail(EnrollErrorKind::BadState, "credential gates not both set after confirm");
  const EnrollWireMessage cred_line = EnrollCredential{id, crypto::hex_lower((*checked)->envelope)};
  const Status cred_sent = co_await x.carrier.send(cred_line);
  if (!cred_sent) co_return cred_sent;

  auto reply = co_await x.carrier.recv();
  if (!reply) co_return std::unexpected(reply.error());
  // A joiner that was cancelled or could not install answers with an abort in place of the ack, so
  // both kinds are accepted at this point.
  const auto* abort = as<EnrollAbort>(*reply);
  if (abort != nullptr) {
    x.listener.on_enrollment_aborted(id, abort->reason);
    co_return Status{};
  }
  const auto* ack = as<EnrollAck>(*reply);
  if (ack == nullptr) co_return enroll_fail(EnrollErrorKind::UnexpectedMessage, "expected enroll-ack");
  std::optional<identity::SignedCertBody> self_cert;
  // Both fields are needed to form a certificate. With either one absent nothing is compared and
  // the roster hook is not called, yet the enrollment can still complete.
  if (ack->self_cert_body && ack->self_cert_sig) {
    auto body = crypto::hex_decode(*ack->self_cert_body);
    if (!body) co_return enroll_fail(EnrollErrorKind::Malformed, "bad selfCertBody hex");
    auto sig = crypto::hex_decode_array<64>(*ack->self_cert_sig);
    if (!sig) co_return enroll_fail(EnrollErrorKind::Malformed, "bad selfCertSig hex");
    self_cert = identity::SignedCertBody{std::move(*body), *sig};
  }
  const Status acked = check_enroll_ack(s, *ack);
  if (!acked) co_return acked;
  // The roster takes only the certificate this side issued: the joiner
  // installed exactly that one, so anything else in its ack is not ours.
  if (self_cert) {
    if (s.issued && *self_cert == *s.issued) {
      if (x.roster_add) x.roster_add(*s.issued);
    } else {
      log::warn(kInviterLog, "enroll-ack carries a certificate this device did not issue; the roster is left as it is",
                {{"enroll_id", id}});
    }
  }
  x.listener.on_enrollment_completed(id, *s.issued);
  co_return Status{};
}

}  // namespace qv::enroll
