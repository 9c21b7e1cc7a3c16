// The steps of one file's send between its uploads: re-asking the receiver,
// moving to a better lane at a block boundary, walking the rungs again after
// a failed upload, and adopting the stream that walk found.
#include <algorithm>
#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/services/sessions/sender/block_stream_internal.h"
#include "core/services/sessions/sender/blocked_hold.h"

namespace qv::sessions::detail_block_stream {

// The receiver still holds an earlier stream of this file.
bool is_stale_claim(const ports::DataPlaneError& e) {
  if (e.kind != ports::DataPlaneError::Kind::Http) return false;
  if (e.status == 409) return e.text.find("\"stream-in-flight\"") != std::string::npos;
  return e.text == "stream-in-flight";
}

FileOutcome FileSend::quiet_end(SessionError e) {
  return FileOutcome{std::unexpected(session_error_into_core(std::move(e))), false};
}

FileOutcome FileSend::reported_end(SessionError e) {
  if (e.kind == SK::SendCancelled) return quiet_end(std::move(e));
  QvError q = session_error_into_core(std::move(e));
  report_send_failure(s, q);
  set_session_state(s, SessionState::Failed);
  return FileOutcome{std::unexpected(std::move(q)), true};
}

FileOutcome FileSend::reported_qv(QvError q) {
  report_send_failure(s, q);
  set_session_state(s, SessionState::Failed);
  return FileOutcome{std::unexpected(std::move(q)), true};
}

void FileSend::resume_at(const CommittedReply& c) {
  const std::uint64_t at = std::min(c.committed_block_index, n);
  if (at > next) stale_deadline.reset();
  next = at;
}

void FileSend::adopt(AdoptedStream adopted) {
  tell(s, [&](SendListener& l) {
    l.on_path_restored(s.session_id_text, file_id_text, adopted.committed.committed_sealed_offset);
  });
  stream = std::move(adopted.stream);
  watch_lan_silence_of(s, stream.get());
  streaming = in.upload_stream_allowed && stream->can_stream();
  // Frames kept through the heal were checked against the source when
  // they were made; one changed since is read afresh, and its own check
  // ends the file as it would have.
  if (read_ahead.holds_frames()) {
    std::expected<SourcePair, SessionError> now = std::unexpected(SessionError(SK::Internal, "not run"));
    run_file_work([&] { now = stat_source(*in.files, in.path); });
    if (!now || *now != ctx.recorded) read_ahead.stop();
  }
  data_class = sup->current_data_class();
  set_session_lane(s, data_class);
  resume_at(adopted.committed);
  set_session_state(s, SessionState::Active);
}

asio::awaitable<std::optional<SessionError>> FileSend::requery() {
  auto after = co_await await_committed_offset(s, file_id_text);
  if (after) {
    resume_at(*after);
  } else if (after.error().kind == SK::SendCancelled || is_peer_verdict(after.error())) {
    co_return after.error();
  } else {
    held_error = after.error();
  }
  co_return std::nullopt;
}

asio::awaitable<FileSend::Step> FileSend::settle_unconfirmed(std::uint64_t started_at, std::uint64_t upto) {
  auto after = co_await await_committed_offset(s, file_id_text);
  if (!after) {
    if (after.error().kind == SK::SendCancelled) co_return Step{quiet_end(after.error())};
    if (is_peer_verdict(after.error())) co_return Step{reported_end(after.error())};
    // A silent control line: the completion phase's own wait for an unknown
    // delivery decides.
    co_return Step{};
  }
  const std::uint64_t at = std::min(after->committed_block_index, n);
  if (at >= upto) co_return Step{};
  log::info(kTarget, "an unconfirmed upload did not land whole; healing from the committed block",
            {{"session", s.session_id_text.substr(0, 8)},
             {"file", file_id_text.substr(0, 8)},
             {"from_block", started_at},
             {"committed_block", at},
             {"upto_block", upto}});
  resume_at(*after);
  // Not again over the same path: a receiver still working through the
  // stream would take the new one's begin behind it, and its late answers
  // would be read as the new stream's. A new path leaves them behind. Blocks
  // that landed count as progress, so only unconfirmed uploads that land
  // nothing use up the heal budget.
  if (at > started_at) failures = 0;
  held_error = SessionError(SK::Transport, fmt::format("upload unconfirmed: the receiver committed {} of {} block(s)", at, n));
  co_return Step{std::nullopt, true};
}

asio::awaitable<FileSend::Step> FileSend::upgrade_at_boundary() {
  // The target stays until an upgrade to it lands: the LAN watcher asks once
  // per line it admits, so a refused open is tried again at a later boundary
  // while the flap guard lets it (a target that keeps refusing is passed over).
  const std::uint8_t target = sup->peek_upgrade_target();
  bool upgraded = false;
  if (target != kNoDataClass && sup->upgrade_worth_trying(target, data_class, Clock::now())) {
    auto up = co_await sup->upgrade_data_rung(s, file_id_text, target, false);
    if (up) {
      (void)sup->take_upgrade_target();
      tell(s, [&](SendListener& l) {
        l.on_path_restored(s.session_id_text, file_id_text, up->committed.committed_sealed_offset);
      });
      stream = std::move(up->stream);
      streaming = in.upload_stream_allowed && stream->can_stream();
      data_class = target;
      set_session_lane(s, data_class);
      resume_at(up->committed);
      upgraded = true;
    } else if (up.error().kind == SK::SendCancelled || is_peer_verdict(up.error())) {
      co_return Step{reported_end(up.error())};
    } else {
      sup->record_refused_upgrade(target, Clock::now());
    }
  }
  if (!upgraded && ended_for_upgrade) {
    log::info(kTarget, "upgrade did not happen; resuming on the current link",
              {{"session", s.session_id_text.substr(0, 8)}});
    if (auto c = co_await requery()) co_return Step{reported_end(*c)};
  }
  ended_for_upgrade = false;
  co_return Step{std::nullopt, upgraded};
}

asio::awaitable<FileSend::Step> FileSend::repath_if_asked() {
  const bool repath = s.state.with([&](SenderSessionState& st) {
    if (!st.repath_pending || (next == 0 && n != 1)) return false;
    st.repath_pending = false;
    return true;
  });
  if (!repath) co_return Step{};
  set_session_state(s, SessionState::Resuming);
  auto healed = co_await sup->supervise_data_rungs(s, file_id_text);
  if (!healed) co_return Step{quiet_end(healed.error())};
  adopt(std::move(*healed));
  co_return Step{std::nullopt, true};
}

asio::awaitable<std::optional<FileOutcome>> FileSend::heal_after(ports::DataPlaneError err) {
  if (auto c = check_not_cancelled(s)) co_return quiet_end(*c);
  if (frame_error) co_return reported_end(*std::exchange(frame_error, std::nullopt));
  if (upgrade_mark) {
    log::info(kTarget, "stream ended at a block boundary for an upgrade",
              {{"session", s.session_id_text.substr(0, 8)},
               {"file", file_id_text.substr(0, 8)},
               {"class", data_class},
               {"block", upgrade_mark->block},
               {"target", upgrade_mark->target}});
    sup->set_upgrade_target(upgrade_mark->target);
    upgrade_mark.reset();
    ended_for_upgrade = true;
    co_return std::nullopt;
  }
  if (is_paused(s)) co_return std::nullopt;
  if (s.state.with([](SenderSessionState& st) { return st.repath_pending; })) co_return std::nullopt;
  if (is_stale_claim(err)) {
    const WaitClock& clock = *s.wait_clock;
    if (!stale_deadline) {
      stale_deadline = clock.mono_ms() + ms_of(s.timeouts.stale_claim_window);
      log::info(kTarget, "stream arm refused stream-in-flight; retrying the same link",
                {{"session", s.session_id_text.substr(0, 8)}, {"wait_secs", s.timeouts.stale_claim_window.count() / 1000}});
    }
    if (clock.mono_ms() < *stale_deadline) {
      co_await session_nap(s, s.timeouts.stale_claim_retry);
      co_return std::nullopt;
    }
    log::info(kTarget, "stream-in-flight outlived the stale-claim wait; failing as before",
              {{"session", s.session_id_text.substr(0, 8)}});
  }
  // A block still landing when the receiver was asked (its old stream
  // outlived the question) is committed by the time the new stream starts:
  // the receiver refuses the offset it gave. Ask again and go on from where
  // it stands now; a slow carrier may still hold several such blocks, so it
  // is asked again as long as each refusal is past the last (the offset only
  // grows, to the file's end), and a refusal that did not move ends the file.
  if (err.kind == ports::DataPlaneError::Kind::NonBoundaryOffset &&
      (!reasked_boundary || err.offset > *reasked_boundary)) {
    reasked_boundary = err.offset;
    log::info(kTarget, "the receiver committed past the offset it gave; asking it again",
              {{"session", s.session_id_text.substr(0, 8)}, {"file", file_id_text.substr(0, 8)}, {"offset", err.offset}});
    if (auto c = co_await requery()) co_return reported_end(*c);
    co_return std::nullopt;
  }
  // The receiver no longer knows the session: most often because it was
  // cancelled there, and the cancel is still on its way on the control line.
  if (err.kind == ports::DataPlaneError::Kind::InvalidToken && co_await peer_cancel_arrives(s, file_id_text, s.timeouts.peer_cancel_wait)) {
    co_return quiet_end(SessionError(SK::SendCancelled));
  }
  ++failures;
  if (err.kind != ports::DataPlaneError::Kind::Transport || failures > heal_budget) {
    co_return reported_qv(ports::to_qv_error(err));
  }
  tell(s, [&](SendListener& l) { l.on_path_dropped(s.session_id_text, file_id_text); });
  set_session_state(s, SessionState::Resuming);
  // The LAN carrier under a LAN stream failed: a LAN control line to the
  // same peer rides the same carrier. One that stalled black-holes it, and
  // its line would only be given up long after the heal; one that broke
  // (a reset) may not have broken the control line yet, and a question
  // written into it now is lost with it. The heal's question goes another
  // way.
  if (data_class == kDataClassLanDirect && carrier_failed && s.control) {
    const bool stalled = err.text.find("stalled") != std::string::npos;
    log::info(kTarget,
              stalled ? "the LAN data path stalled; the control line leaves the LAN"
                      : "the LAN data path broke; the control line leaves the LAN",
              {{"session", s.session_id_text.substr(0, 8)}, {"error", err.text}});
    s.control->note_lan_data_path_lost(stalled ? ports::LanDataLoss::Stalled : ports::LanDataLoss::Broke);
  }

  std::optional<SessionResult<AdoptedStream>> healed;
  if (err.text.starts_with("data path went silent")) {
    auto rebuilt = co_await sup->rebuild_relay_rung(s.session_id_text);
    if (!rebuilt) co_return reported_end(rebuilt.error());
    if (*rebuilt) {
      auto after = co_await await_committed_offset(s, file_id_text);
      if (after) {
        sup->set_data_class(kDataClassServerP2p);
        healed = AdoptedStream{std::move(*rebuilt), *after};
      } else if (after.error().kind == SK::SendCancelled) {
        co_return quiet_end(after.error());
      } else {
        healed = std::unexpected(after.error());
      }
    }
  }
  if (!healed) healed = co_await sup->supervise_data_rungs(s, file_id_text);
  if (!*healed) {
    const SessionError walk = healed->error();
    if (walk.kind == SK::SendCancelled) co_return quiet_end(walk);
    if (is_peer_verdict(walk)) co_return reported_end(walk);
    if (session_error_into_core(walk).text.starts_with("connection lost")) co_return reported_end(walk);
    set_session_state(s, SessionState::Resuming);
    // The frames in hand stay through the hold: a carrier switch whose new
    // path is not known yet waits here until the watcher finds it and
    // wakes the hold, and its stream resumes from them. Held, they cost
    // memory, not CPU; a user's pause, which may last, drops them.
    healed = co_await blocked_hold->hold(s, *sup, file_id_text, walk);
    if (!*healed) co_return reported_end(healed->error());
  }
  adopt(std::move(**healed));
  co_return std::nullopt;
}

}  // namespace qv::sessions::detail_block_stream
