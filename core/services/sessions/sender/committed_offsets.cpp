#include "core/services/sessions/sender/committed_offsets.h"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <utility>

#include "core/obs/log.h"
#include "core/obs/metrics.h"
#include "core/platform/runtime/run_blocking.h"
#include "core/services/sessions/guidance/service/timed_recv.h"

namespace qv::sessions {
namespace detail_committed_offsets {

using SK = SessionErrorKind;
constexpr std::string_view kTarget = "qv::svc::sessions";

std::unexpected<SessionError> fail(SK kind, std::string text = {}) {
  return std::unexpected(SessionError(kind, std::move(text)));
}

// A lost line (Transport) becomes ConnectionLost; anything else keeps its
// kind and text.
SessionError lost_or_same(const QvError& e) {
  if (e.kind == ErrorKind::Transport) return SessionError(SK::ConnectionLost, e.text);
  return session_error_from_core(e);
}

SessionError as_session_error(const QvError& e) { return session_error_from_core(e); }

std::uint64_t ms_of(std::chrono::milliseconds d) { return static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0)); }

// `d` from now on the session's wait clock, which every bound here reads.
std::uint64_t after(const SenderSession& s, std::chrono::milliseconds d) { return s.wait_clock->mono_ms() + ms_of(d); }

std::int64_t rate_now_ms(const SenderSession& s) { return static_cast<std::int64_t>(s.clock->unix_ms()); }

wires::ProgressQuery progress_query(const SenderSession& s, const std::string& file_id_text) {
  return wires::ProgressQuery{s.session_id_text, file_id_text};
}

// One step of a delivery the control wire left unknown: success means "poll
// again", an error ends the file.
boost::asio::awaitable<SessionResult<void>> resolve_unknown_delivery(SenderSession& s,
                                                                     std::optional<std::uint64_t>& deadline,
                                                                     const SessionError& why) {
  if (!deadline) {
    std::chrono::milliseconds wait = s.timeouts.unknown_delivery_wait;
    auto peer = s.state.with([](SenderSessionState& st) { return st.peer_device_id; });
    if (peer && s.peer_can_reconnect && !s.peer_can_reconnect(*peer)) wait = std::chrono::milliseconds(0);
    log::info(kTarget, "the control wire died after this file's upload finished — delivery is unknown",
              {{"session", s.session_id_text.substr(0, 8)},
               {"error", format_session_error(why)},
               {"wait_secs", wait.count() / 1000}});
    deadline = after(s, wait);
  }
  if (auto c = check_not_cancelled(s)) co_return std::unexpected(*c);
  if (s.wait_clock->mono_ms() >= *deadline || (s.core_closing && s.core_closing())) {
    obs::bump("sessions.delivery_unconfirmed");
    log::warn(kTarget, "no control wire resolved this delivery — it was never confirmed",
              {{"session", s.session_id_text.substr(0, 8)}, {"error", format_session_error(why)}});
    co_return fail(SK::Transport, "delivery unconfirmed: " + format_session_error(why));
  }
  co_await session_nap(s, s.timeouts.unknown_delivery_step);
  co_return SessionResult<void>{};
}

using Line = std::optional<Result<wires::ControlMessage>>;

// The next line for `file_id` on the session's wire, or none once the wait
// clock reaches `deadline_ms`. Several files of a send wait on the one wire
// at once: one of them reads, a line for another file still under way is
// kept for it, and the others wait until a line is kept for them or the
// reader is done.
boost::asio::awaitable<Line> recv_before(SenderSession& s, const std::string& file_id, std::uint64_t deadline_ms) {
  using namespace boost::asio::experimental::awaitable_operators;
  const WaitClock& clock = *s.wait_clock;
  for (;;) {
    auto changed = s.inbox.subscribe();
    if (auto kept = s.inbox.take(file_id)) co_return Result<wires::ControlMessage>(std::move(*kept));
    if (clock.mono_ms() >= deadline_ms) co_return std::nullopt;
    if (s.inbox.try_start_reading()) {
      auto got = co_await guidance::recv_before(*s.control, clock, deadline_ms);
      s.inbox.end_reading();
      if (got && *got && s.inbox.route(file_id, **got)) continue;
      co_return got;
    }
    auto won = co_await (changed.changed() || clock.sleep_until(deadline_ms));
    if (won.index() == 1) co_return std::nullopt;
  }
}

CommittedReply reply_of(const wires::Progress& p) {
  return CommittedReply{p.committed_offset, p.committed_sealed_offset, p.committed_block_index};
}

// Keeps the answer for a file asked about ahead that has not had one yet;
// true when it was such an answer.
bool keep_asked_ahead(SenderSession& s, const wires::Progress& p) {
  return s.state.with([&](SenderSessionState& st) {
    auto it = st.asked_ahead.find(p.file_id);
    if (it == st.asked_ahead.end() || it->second) return false;
    it->second = reply_of(p);
    return true;
  });
}

// Keeps a verdict on a file whose completion phase has not begun, for that
// phase: read past and dropped, it would leave the file waiting for a line
// the receiver sent only once.
void keep_early_verdict(SenderSession& s, const wires::ControlMessage& m) {
  std::optional<std::pair<std::string, std::optional<std::string>>> verdict;
  if (const auto* v = std::get_if<wires::FileVerified>(&m)) verdict.emplace(v->file_id, std::nullopt);
  if (const auto* f = std::get_if<wires::FileFailed>(&m)) verdict.emplace(f->file_id, f->reason);
  if (!verdict) return;
  s.state.with([&](SenderSessionState& st) { st.early_verdicts.insert_or_assign(verdict->first, verdict->second); });
}

// The verdict kept for a file, taken out.
std::optional<std::optional<std::string>> take_early_verdict(SenderSession& s, const std::string& file_id_text) {
  return s.state.with([&](SenderSessionState& st) -> std::optional<std::optional<std::string>> {
    auto it = st.early_verdicts.find(file_id_text);
    if (it == st.early_verdicts.end()) return std::nullopt;
    auto verdict = std::move(it->second);
    st.early_verdicts.erase(it);
    return verdict;
  });
}

}  // namespace detail_committed_offsets

boost::asio::awaitable<void> session_nap(const SenderSession& s, std::chrono::milliseconds d) {
  const WaitClock& clock = *s.wait_clock;
  co_await clock.sleep_until(clock.mono_ms() + detail_committed_offsets::ms_of(d));
  const boost::asio::cancellation_state cs = co_await boost::asio::this_coro::cancellation_state;
  if (cs.cancelled() != boost::asio::cancellation_type::none)
    throw boost::system::system_error(boost::asio::error::operation_aborted);
}

SessionResult<wires::ControlMessage> apply_peer_cancel(SenderSession& s, wires::ControlMessage msg) {
  const auto* cancel = std::get_if<wires::Cancel>(&msg);
  if (cancel == nullptr || cancel->session_id != s.session_id_text) return msg;
  if (cancel_session(s, CancelledBy::Peer) && s.listener) {
    run_blocking([&] { s.listener->on_transfer_cancelled(s.session_id_text, true); });
  }
  return detail_committed_offsets::fail(SessionErrorKind::SendCancelled);
}

boost::asio::awaitable<bool> peer_cancel_arrives(SenderSession& s, std::string file_id_text,
                                                 std::chrono::milliseconds within) {
  using namespace detail_committed_offsets;
  const std::uint64_t deadline = after(s, within);
  for (;;) {
    auto got = co_await recv_before(s, file_id_text, deadline);
    if (!got || !*got) co_return false;
    auto msg = apply_peer_cancel(s, std::move(**got));
    if (!msg) co_return true;
    if (const auto* p = std::get_if<wires::Progress>(&*msg)) keep_asked_ahead(s, *p);
  }
}

SessionError peer_file_failed_error(std::string reason) {
  const SessionErrorKind kind =
      reason == wires::kCouldNotWriteDownload ? SessionErrorKind::PeerCouldNotSave : SessionErrorKind::FileVerification;
  return SessionError(kind, std::move(reason));
}

bool is_peer_verdict(const SessionError& e) {
  return e.kind == SessionErrorKind::PeerCouldNotSave || e.kind == SessionErrorKind::FileVerification;
}

boost::asio::awaitable<SessionResult<CommittedReply>> await_committed_offset(SenderSession& s,
                                                                            std::string file_id_text) {
  using namespace detail_committed_offsets;
  // A question asked ahead is answered once, and only for this file's start.
  bool asked = false;
  const auto kept = s.state.with([&](SenderSessionState& st) -> std::optional<CommittedReply> {
    auto it = st.asked_ahead.find(file_id_text);
    if (it == st.asked_ahead.end()) return std::nullopt;
    asked = true;
    auto answer = it->second;
    if (answer) st.asked_ahead.erase(it);
    return answer;
  });
  if (kept) co_return *kept;
  const auto ask = [&]() -> boost::asio::awaitable<SessionResult<void>> {
    wires::ControlMessage query = progress_query(s, file_id_text);
    if (auto sent = co_await s.control->send(std::move(query)); !sent) {
      co_return std::unexpected(lost_or_same(sent.error()));
    }
    co_return SessionResult<void>{};
  };
  if (!asked) {
    if (auto sent = co_await ask(); !sent) co_return std::unexpected(sent.error());
  }
  // Asked once more halfway: a question written into a wire that has gone
  // silent without an error is lost with it, while the control's standby
  // wire, which the wait below moves to once the silence is noticed, would
  // carry it. The answer is idempotent, so a late first answer does no harm.
  const WaitClock& clock = *s.wait_clock;
  const auto wait_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(s.timeouts.committed_offset_wait.count(), 0));
  const std::uint64_t start = clock.mono_ms();
  const std::uint64_t deadline = start + wait_ms;
  const std::uint64_t ask_again_at = start + wait_ms / 2;
  bool asked_again = false;
  for (;;) {
    auto got = co_await recv_before(s, file_id_text, asked_again ? deadline : ask_again_at);
    if (!got && !asked_again) {
      asked_again = true;
      if (auto sent = co_await ask(); !sent) co_return std::unexpected(sent.error());
      continue;
    }
    if (!got) co_return fail(SK::ConnectionLost, "timeout waiting committed offset");
    if (!*got) co_return std::unexpected(lost_or_same(got->error()));
    auto msg = apply_peer_cancel(s, std::move(**got));
    if (!msg) co_return std::unexpected(msg.error());
    if (const auto* p = std::get_if<wires::Progress>(&*msg); p && p->file_id == file_id_text) {
      if (asked) s.state.with([&](SenderSessionState& st) { st.asked_ahead.erase(file_id_text); });
      co_return reply_of(*p);
    }
    if (const auto* p = std::get_if<wires::Progress>(&*msg)) {
      keep_asked_ahead(s, *p);
      continue;
    }
    // The receiver gave up on the file (its disk refused the bytes, say): no
    // resend can change that.
    if (const auto* f = std::get_if<wires::FileFailed>(&*msg); f && f->file_id == file_id_text) {
      co_return std::unexpected(peer_file_failed_error(f->reason));
    }
    keep_early_verdict(s, *msg);
  }
}

boost::asio::awaitable<void> ask_ahead(SenderSession& s, std::string next_file_id_text) {
  using namespace detail_committed_offsets;
  if (next_file_id_text.empty()) co_return;
  const bool fresh =
      s.state.with([&](SenderSessionState& st) { return st.asked_ahead.try_emplace(next_file_id_text).second; });
  if (!fresh) co_return;
  wires::ControlMessage next = progress_query(s, next_file_id_text);
  // A line that fails here fails this file's next read; the next file then
  // asks again.
  if (auto sent = co_await s.control->send(std::move(next)); !sent) {
    s.state.with([&](SenderSessionState& st) { st.asked_ahead.erase(next_file_id_text); });
  }
}

boost::asio::awaitable<Result<std::uint64_t>> committed_offset_of(SenderSession& s, std::string file_id_text) {
  auto reply = co_await await_committed_offset(s, std::move(file_id_text));
  if (!reply) co_return std::unexpected(session_error_into_core(reply.error()));
  co_return reply->committed_offset;
}

boost::asio::awaitable<SessionResult<void>> run_completion_phase(SenderSession& s, CompletionInput in) {
  using namespace detail_committed_offsets;
  const transfer::FileMeta& meta = *in.meta;
  const std::uint64_t n = meta.block_hashes.size();
  const std::uint64_t block = transfer::effective_block_size(meta.block_size);
  std::uint64_t reported = 0;
  bool verified = false;
  std::optional<std::string> peer_failure;
  const WaitClock& clock = *s.wait_clock;
  std::optional<std::uint64_t> unconfirmed_deadline;
  std::uint64_t progress_deadline = after(s, s.timeouts.progress_deadline);
  bool line_since_deadline = false;

  auto report = [&](std::uint64_t k, std::uint64_t offset, std::uint64_t sealed) {
    TransferProgress p{s.session_id_text, in.file_id_text, meta.size, offset, sealed, k + 1,
                       in.rate->feed(rate_now_ms(s), offset)};
    run_blocking([&] { s.listener->on_progress(std::move(p)); });
  };
  // Reads one message addressed to this file; nullopt for a line to drop.
  enum class Seen { Other, Progress, Verified, Failed };
  auto take = [&](wires::ControlMessage&& msg) -> SessionResult<Seen> {
    auto m = apply_peer_cancel(s, std::move(msg));
    if (!m) return std::unexpected(m.error());
    if (const auto* p = std::get_if<wires::Progress>(&*m); p && p->file_id == in.file_id_text) {
      for (std::uint64_t k = reported; k < p->committed_block_index && k < n; ++k) {
        const bool newest = k + 1 == p->committed_block_index;
        report(k, newest ? p->committed_offset : std::min((k + 1) * block, meta.size), p->committed_sealed_offset);
      }
      reported = std::max(reported, p->committed_block_index);
      const std::uint64_t committed = p->committed_offset;
      // With several files in flight the current file is the one uploading.
      s.state.with([&](SenderSessionState& st) {
        if (st.current_file_index < st.files.size() && st.files[st.current_file_index].file_id == meta.file_id) {
          st.current_file_progress = committed;
        }
      });
      return Seen::Progress;
    }
    if (const auto* p = std::get_if<wires::Progress>(&*m)) keep_asked_ahead(s, *p);
    if (const auto* v = std::get_if<wires::FileVerified>(&*m); v && v->file_id == in.file_id_text) {
      verified = true;
      return Seen::Verified;
    }
    if (const auto* f = std::get_if<wires::FileFailed>(&*m); f && f->file_id == in.file_id_text) {
      peer_failure = f->reason;
      return Seen::Failed;
    }
    keep_early_verdict(s, *m);
    return Seen::Other;
  };
  if (auto early = take_early_verdict(s, in.file_id_text)) {
    if (*early) co_return std::unexpected(peer_file_failed_error(**early));
    verified = true;
  }
  auto unknown = [&](const SessionError& why) -> boost::asio::awaitable<SessionResult<void>> {
    auto step = co_await resolve_unknown_delivery(s, unconfirmed_deadline, why);
    if (step) {
      progress_deadline = after(s, s.timeouts.progress_deadline);
      line_since_deadline = false;
    }
    co_return step;
  };

  // After an unknown delivery resolves, one more poll runs even when every
  // block was already reported.
  bool poll_again = false;
  for (;;) {
    // Progress polls until every block is reported committed. A line for
    // another file (an answer asked for ahead, a late answer to an earlier
    // file's poll) is no answer to this poll: the poll waits on for its own
    // instead of asking again, or each such line would leave one more late
    // answer for the files after it.
    bool poll_due = true;
    std::uint64_t bound = clock.mono_ms();
    while (!verified && (reported < n || poll_again)) {
      if (poll_due) {
        poll_again = false;
        wires::ControlMessage query = progress_query(s, in.file_id_text);
        if (auto sent = co_await s.control->send(std::move(query)); !sent) {
          auto step = co_await unknown(as_session_error(sent.error()));
          if (!step) co_return step;
          poll_again = true;
          continue;
        }
        // Named first: GCC 12 miscompiles temporaries in a co_await's arguments.
        std::string next_text = std::exchange(in.ask_ahead_file_id_text, {});
        co_await ask_ahead(s, std::move(next_text));
        bound = std::min(after(s, s.timeouts.progress_poll_wait), progress_deadline);
        poll_due = false;
      }
      auto got = co_await recv_before(s, in.file_id_text, bound);
      if (!got) {
        // A quiet poll on a loaded machine is no failure: poll again, until
        // the progress deadline passes without any line at all.
        poll_due = true;
        if (clock.mono_ms() < progress_deadline) continue;
        if (!line_since_deadline) co_return fail(SK::Transport, "control timeout waiting progress");
        co_return fail(SK::Transport, "transfer timed out");
      }
      if (!*got) {
        auto step = co_await unknown(as_session_error(got->error()));
        if (!step) co_return step;
        poll_again = true;
        poll_due = true;
        continue;
      }
      line_since_deadline = true;
      auto seen = take(std::move(**got));
      if (!seen) co_return std::unexpected(seen.error());
      if (peer_failure) co_return std::unexpected(peer_file_failed_error(*peer_failure));
      if (verified || reported >= n) break;
      if (clock.mono_ms() > progress_deadline) co_return fail(SK::Transport, "transfer timed out");
      poll_due = *seen != Seen::Other;
    }
    if (verified) break;
    // Verify wait: no more queries, only the verdict.
    const std::uint64_t verify_deadline = after(s, s.timeouts.verify_wait);
    std::optional<SessionError> lost;
    while (!verified && !lost) {
      auto got = co_await recv_before(s, in.file_id_text, verify_deadline);
      if (!got) {
        lost = SessionError(SK::Transport, "timeout waiting file-verified");
      } else if (!*got) {
        lost = as_session_error(got->error());
      } else {
        auto seen = take(std::move(**got));
        if (!seen) co_return std::unexpected(seen.error());
        if (peer_failure) co_return std::unexpected(peer_file_failed_error(*peer_failure));
      }
    }
    if (verified) break;
    auto step = co_await unknown(*lost);
    if (!step) co_return step;
    poll_again = true;
  }
  if (reported < n) {
    TransferProgress p{s.session_id_text, in.file_id_text, meta.size, meta.size, (*in.offsets)[n], n,
                       in.rate->feed(rate_now_ms(s), meta.size)};
    run_blocking([&] { s.listener->on_progress(std::move(p)); });
  }
  run_blocking([&] { s.listener->on_file_completed(s.session_id_text, in.file_id_text); });
  co_return SessionResult<void>{};
}

}  // namespace qv::sessions
