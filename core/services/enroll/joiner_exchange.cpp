/*
 * Takes a new device through joining an account: it makes the keys for one join, proves the code
 * derived from the offer, opens the sealed credential and has the caller's hook install it.
 * run_joiner_exchange builds a JoinerState and then alternates between sending and receiving, with
 * `step` recording progress: 1 words accepted, 2 confirm prepared, 3 credential opened, 4
 * acknowledged, 5 given up. Its receives race the shared JoinAbort, so a cancel takes effect while
 * the inviter is silent. The exchange tells the listener only the words; report_join_outcome turns
 * its result into the closing call.
 */
#include "core/services/enroll/joiner_exchange.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/domain/crypto/aead.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/labels.h"
#include "core/domain/crypto/x25519.h"
#include "core/identity/state/self_cert_changes.h"
#include "core/obs/log.h"
#include "core/services/enroll/enroll_error.h"
#include "core/services/enroll/offer_session.h"

namespace qv::enroll {
namespace detail_joiner_exchange {

constexpr std::string_view kJoinerLog = "qv::svc::enroll";

// A receive that the abort handle can end: nothing when cancelled (also for a
// line that arrives once the handle is raised).
boost::asio::awaitable<std::optional<Result<EnrollWireMessage>>> recv_unless_aborted(EnrollCarrier& c,
                                                                                     const JoinAbort& abort) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (abort.raised()) co_return std::nullopt;
  // The received line is kept here rather than carried out in the race's
  // result.
  std::optional<Result<EnrollWireMessage>> got;
  // A named local, because the coroutine reaches its captures through the lambda object, which has
  // to live until the race is over.
  auto receive = [&]() -> boost::asio::awaitable<void> { got.emplace(co_await c.recv()); };
  // The side that loses the race is cancelled, so a raised handle ends a pending receive. The
  // callers then still use the same carrier to send their decline or abort.
  co_await (receive() || abort.wait());
  if (!got || abort.raised()) co_return std::nullopt;
  co_return std::move(got);
}

// The inviter's words, checked in their order; moves the state to step 1.
Result<std::vector<std::string>> accept_enroll_sas(JoinerState& st, const EnrollWireMessage& msg) {
  // The step moves only after every check has passed, so a rejected line leaves the state as it
  // was, and a second set of words is refused because the step is no longer 0.
  const auto* m = std::get_if<EnrollSas>(&msg);
  if (m == nullptr) return enroll_fail(EnrollErrorKind::Malformed, "expected enroll-sas");
  if (m->sas.size() != 6) return enroll_fail(EnrollErrorKind::Malformed, "enroll-sas must carry 6 words");
  auto sas_id = read_enroll_hex16("enrollId", m->enroll_id);
  if (!sas_id) return std::unexpected(sas_id.error());
  if (*sas_id != st.enroll_id) return enroll_fail(EnrollErrorKind::Malformed, "enroll-sas enroll_id mismatch");
  if (st.step != 0) return enroll_fail(EnrollErrorKind::Malformed, "enroll-sas in unexpected state");
  st.step = 1;
  return m->sas;
}

}  // namespace detail_joiner_exchange

// Each call makes two new, unrelated key pairs, so the result has to be kept: calling again gives
// a different device.
EnrollIdentity fresh_enroll_identity() {
  auto device = crypto::generate_ed25519_keypair();
  auto x = crypto::generate_x25519_keypair();
  return EnrollIdentity{std::move(device.seed), device.public_key, std::move(x.secret), x.public_key};
}

boost::asio::awaitable<void> JoinAbort::wait() const {
  auto sub = raised_.subscribe();
  // An already raised handle completes at once. The loop also ends on a wake that is not a change,
  // so completion alone does not prove that the handle was raised.
  while (!sub.get()) {
    if (co_await sub.changed() != platform::WatchWake::Changed) break;
  }
}

Result<JoinerState> new_joiner_state(const AddDeviceUrl& offer, const EnrollIdentity& id, std::string_view name,
                                     std::string_view device_type) {
  JoinerState st;
  st.enroll_id = offer.enroll_id;
  auto eph = crypto::generate_x25519_keypair();
  st.eph_secret = std::move(eph.secret);
  st.eph_pub = eph.public_key;
  // The code comes from the offer's values alone and is not sent in the clear: the hello carries
  // only a commitment to it, made together with this join's ephemeral key, and the confirm later
  // reveals it sealed.
  st.code4 = derive_six_digit_code(offer.enroll_id, offer.e_eph_pub, crypto::labels::kEnrollCode).code4;
  st.code_commit = enroll_code_commit(st.code4, st.eph_pub);
  auto key = enroll_exchange_key(offer.enroll_id, st.eph_secret.key(), offer.e_eph_pub, offer.e_eph_pub, st.eph_pub);
  if (!key) return std::unexpected(key.error());
  st.keys.k_enroll = std::move(*key);
  // These values come from the offer and this device's own keys, not from a received line, so the
  // envelope is opened against what the joiner already knew.
  st.keys.enroll_id = offer.enroll_id;
  st.keys.joiner_device_pub = id.device_pub;
  st.keys.inviter_device_pub = offer.e_device_pub;
  st.keys.inviter_eph_pub = offer.e_eph_pub;
  st.keys.joiner_eph_pub = st.eph_pub;
  // The type is settled before the name, which falls back on it: an empty name with type "phone"
  // becomes "phone", and with both empty each starts from "desktop".
  st.device_type = device_type.empty() ? std::string("desktop") : std::string(device_type);
  st.name = identity::cert_display_name(name.empty() ? std::string_view(st.device_type) : name);
  return st;
}

Result<crypto::Bytes> seal_code_reveal(const JoinerState& st, crypto::ByteView code4) {
  if (!st.keys.k_enroll) return enroll_fail(EnrollErrorKind::EnvelopeFormat, "k_enroll not derived");
  // The nonce is a fixed label, which is sound only while a key seals a single message under it.
  // The key comes from an ephemeral pair made for each join, and the exchange seals one reveal per
  // state; a second reveal from the same state would break that rule.
  return crypto::aead_seal(st.keys.k_enroll->key(), crypto::labels::kEnrollCodeRevealNonce, code4, {});
}

boost::asio::awaitable<Result<JoinOutcome>> run_joiner_exchange(JoinerExchange x) {
  using detail_joiner_exchange::kJoinerLog;
  using detail_joiner_exchange::recv_unless_aborted;
  auto made = new_joiner_state(x.offer, x.identity, x.name, x.device_type);
  if (!made) co_return std::unexpected(made.error());
  // Refers into `made`, which therefore has to stay in the frame for the whole exchange.
  JoinerState& st = *made;
  const std::string id = crypto::hex_lower(st.enroll_id);
  const EnrollWireMessage hello = EnrollHello{id,
                          crypto::hex_lower(st.eph_pub),
                          crypto::hex_lower(x.identity.device_pub),
                          crypto::hex_lower(x.identity.x25519_pub),
                          st.name,
                          st.device_type,
                          crypto::hex_lower(st.code_commit)};
  const Status hello_sent = co_await x.carrier.send(hello);
  if (!hello_sent) co_return std::unexpected(hello_sent.error());

  // The result has two layers: an empty optional means cancelled, and an error inside it means the
  // carrier failed.
  auto sas = co_await recv_unless_aborted(x.carrier, *x.abort);
  if (sas) {
    if (!*sas) co_return std::unexpected((*sas).error());
    auto words = detail_joiner_exchange::accept_enroll_sas(st, **sas);
    if (!words) co_return std::unexpected(words.error());
    x.listener.on_sas_ready(id, *words);
  }
  // Nothing here waits for the user to accept the words: unless the handle is raised, the confirm
  // follows at once. The second look catches a listener that raises it from within on_sas_ready.
  if (!sas || x.abort->raised()) {
    st.step = 5;
    // The refusal is a confirm with match false, not an EnrollAbort, because a confirm is the only
    // kind the inviter accepts at this point.
    const EnrollWireMessage decline = EnrollConfirm{id, false, ""};
    (void)co_await x.carrier.send(decline);
    co_return enroll_fail(EnrollErrorKind::Cancelled);
  }

  auto reveal = seal_code_reveal(st, st.code4);
  if (!reveal) co_return std::unexpected(reveal.error());
  st.step = 2;
  // Every line is a named local before it is sent: GCC 12 destroys a
  // temporary of a co_await expression twice.
  const EnrollWireMessage confirm = EnrollConfirm{id, true, crypto::hex_lower(*reveal)};
  const Status confirm_sent = co_await x.carrier.send(confirm);
  if (!confirm_sent) co_return std::unexpected(confirm_sent.error());

  auto cred = co_await recv_unless_aborted(x.carrier, *x.abort);
  if (!cred) {
    st.step = 5;
    // By now the inviter is waiting for an ack or an abort, so here a cancel can be sent as an
    // EnrollAbort.
    const EnrollWireMessage abort_line = EnrollAbort{id, "sas-mismatch"};
    (void)co_await x.carrier.send(abort_line);
    co_return enroll_fail(EnrollErrorKind::Cancelled);
  }
  if (!*cred) co_return std::unexpected((*cred).error());
  const auto* abort = std::get_if<EnrollAbort>(&**cred);
  if (abort != nullptr) {
    // The inviter's reason travels in the error, where report_join_outcome later searches the text
    // for it.
    co_return enroll_fail(EnrollErrorKind::OfferAborted, abort->reason);
  }
  const auto* m = std::get_if<EnrollCredential>(&**cred);
  if (m == nullptr) co_return enroll_fail(EnrollErrorKind::Malformed, "expected enroll-credential");
  const auto cred_id = read_enroll_hex16("enrollId", m->enroll_id);
  if (!cred_id) co_return std::unexpected(cred_id.error());
  auto sealed = crypto::hex_decode(m->envelope);
  if (!sealed) co_return enroll_fail(EnrollErrorKind::Malformed, "bad envelope hex");
  auto opened = open_credential_envelope(st.keys, *sealed);
  if (!opened) co_return std::unexpected(opened.error());
  st.credential = std::move(*opened);
  st.step = 3;

  // Starts out as Cancelled so that a raised handle skips the install and takes the same path as a
  // failed one. This is the exchange's last look at the handle: a later cancel has no effect
  // unless the install hook itself returns Cancelled.
  Result<identity::SignedCertBody> installed = enroll_fail(EnrollErrorKind::Cancelled);
  if (!x.abort->raised()) installed = co_await x.install(*st.credential);
  if (!installed) {
    st.step = 5;
    const bool cancelled = installed.error().kind == ErrorKind::Cancelled;
    const EnrollWireMessage abort_line = EnrollAbort{id, cancelled ? "sas-mismatch" : "error"};
    (void)co_await x.carrier.send(abort_line);
    co_return std::unexpected(installed.error());
  }
  // The certificate is copied because the ack below still needs it, while the credential is moved
  // out: from here on read `out.credential`, not `st.credential`.
  JoinOutcome out{*installed, std::move(*st.credential), false};
  const EnrollWireMessage ack =
      EnrollAck{id, true, crypto::hex_lower(installed->body), crypto::hex_lower(installed->signature)};
  auto acked = co_await x.carrier.send(ack);
  if (acked) {
    st.step = 4;
  } else if (x.install_after_ack) {
    // Nothing was replaced yet: the account this device has stays.
    co_return std::unexpected(acked.error());
  } else {
    log::warn(kJoinerLog, "enroll-ack lost after the install: the inviter never heard it",
              {{"enroll_id", id}, {"err", acked.error().text}});
    // The account is already installed, so the join still counts as a success and the flag carries
    // the news to the caller.
    out.ack_lost = true;
  }
  if (x.install_after_ack) {
    // Runs after the inviter has been sent its ack, so an error here ends the join only on this
    // side. The certificate returned takes the place of the one `install` named.
    Result<identity::SignedCertBody> replaced = co_await x.install_after_ack(out.credential);
    if (!replaced) co_return std::unexpected(replaced.error());
    out.cert = std::move(*replaced);
  }
  co_return std::move(out);
}

void report_join_outcome(const Result<JoinOutcome>& r, EnrollListener& listener, const std::string& enroll_id) {
  if (r) {
    listener.on_enrollment_completed(enroll_id, r->cert);
    return;
  }
  const QvError& e = r.error();
  if (e.kind == ErrorKind::Cancelled) {
    listener.on_enrollment_aborted(enroll_id, "cancelled");
    return;
  }
  // Recognised by kind and wording together, so this depends on how the OfferAborted error is
  // worded. The first word found wins, and a reason outside the three, such as "error", is
  // reported as "cancelled".
  if (e.kind == ErrorKind::VerificationFailed && e.text.find("offer aborted") != std::string::npos) {
    std::string reason = "cancelled";
    for (std::string_view word : {"sas-mismatch", "code-mismatch", "lockout"}) {
      if (e.text.find(word) != std::string::npos) {
        reason = word;
        break;
      }
    }
    listener.on_enrollment_aborted(enroll_id, reason);
    return;
  }
  listener.on_enrollment_failed(enroll_id, e);
}

}  // namespace qv::enroll
