/*
 * Accepts connections for a live offer one at a time until one opens with the right hello, then
 * runs the inviter exchange on it and ends. The session is taken out of the shared cell for each
 * connection and put back when the connection turns out to be stray. Whoever finds the cell empty
 * has lost the offer to another taker.
 */
#include "core/services/enroll/offer_task.h"

#include <fmt/format.h>

#include "core/domain/crypto/hex.h"
#include "core/obs/log.h"
#include "core/platform/runtime/timeout.h"
#include "core/services/enroll/enroll_error.h"
#include "core/services/enroll/enroll_stream.h"

namespace qv::enroll {
namespace detail_offer_task {

constexpr std::string_view kOfferLog = "qv::svc::enroll";

// Why a first line does not open an exchange with this offer, or nothing
// when it does.
std::optional<QvError> stray_reason(const Result<EnrollWireMessage>& first, const OfferSession& s) {
  // A timeout or an unreadable line arrives here as an error and becomes the reason itself.
  if (!first) return first.error();
  const auto* hello = std::get_if<EnrollHello>(&*first);
  if (hello == nullptr) return QvError(ErrorKind::Protocol, "expected enroll-hello");
  const auto id = crypto::hex_decode_array<16>(hello->enroll_id);
  // An id that is not valid hex for 16 bytes counts as a mismatch too.
  if (!id || *id != s.enroll_id) return QvError(ErrorKind::Protocol, "enroll-hello enroll_id mismatch");
  return std::nullopt;
}

}  // namespace detail_offer_task

boost::asio::awaitable<void> run_offer_task(OfferTask t) {
  using namespace detail_offer_task;
  int strays = 0;
  // Empty until a session has been taken, so an accept that fails before then is reported without
  // an id.
  std::string id;
  while (!t.stop.load()) {
    auto accepted = co_await t.acceptor.accept_within(kOfferAcceptWait);
    if (!accepted) {
      const QvError e = enroll_error_into_core_error({EnrollErrorKind::Io, "enroll accept: " + accepted.error().text});
      t.listener.on_enrollment_failed(id, e);
      co_return;
    }
    // No connection came within the wait; going round again is what lets a raised stop flag be
    // seen.
    if (!*accepted) continue;
    std::optional<OfferSession> session = t.session.with([](auto& cell) { return std::exchange(cell, std::nullopt); });
    if (!session) co_return;  // an invite took it: the connection closes with its stream
    id = session->enroll_id_hex();
    auto stream = std::make_unique<EnrollStream>(std::move(**accepted));
    const std::uint64_t deadline = t.wait_clock.mono_ms() + static_cast<std::uint64_t>(t.timings.hello.count());
    auto reading = read_enroll_line(*stream);
    auto timed = co_await with_timeout(t.wait_clock, deadline, std::move(reading));
    Result<EnrollWireMessage> first =
        timed ? std::move(*timed)
              : Result<EnrollWireMessage>(fail(ErrorKind::Transport, fmt::format("no enroll-hello within {} ms", t.timings.hello.count())));
    std::optional<QvError> stray = stray_reason(first, *session);
    if (stray) {
      ++strays;
      log::warn(kOfferLog, "closing a connection to the add-device offer that did not open with its hello",
                {{"enroll_id", id}, {"strays", strays}, {"err", stray->text}});
      // Put back before the limit check and the next accept, because the next round would find an
      // empty cell and end the task.
      t.session.with([&](auto& cell) { cell = std::move(session); });
      // Eight strays keep the offer open; the ninth ends it and reports that connection's reason.
      if (strays >= kOfferStrayConnectionLimit) {
        t.listener.on_enrollment_failed(id, *stray);
        co_return;
      }
      continue;
    }
    // The stream moves into the carrier, which stays in this coroutine's frame with the session
    // until the exchange has ended.
    auto carrier = stream_enroll_carrier(std::move(stream));
    const InviterExchange x{*carrier, *session, t.approval, t.stop, t.listener, t.roster_add, t.clock};
    auto run = run_inviter_exchange(x, std::move(*first));
    const Status done = co_await std::move(run);
    if (!done) t.listener.on_enrollment_failed(id, done.error());
    co_return;
  }
}

}  // namespace qv::enroll
