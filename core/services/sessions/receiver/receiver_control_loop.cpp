#include "core/services/sessions/receiver/receiver_control_loop.h"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/domain/crypto/hex.h"
#include "core/obs/log.h"
#include "core/services/nearby/path_probe.h"
#include "core/services/sessions/receiver/receiver_log_internal.h"
#include "core/services/sessions/session_types/lanes_and_reasons.h"
#include "core/transfer/session_error.h"

namespace qv::sessions {
namespace detail_receiver_control_loop {

namespace asio = boost::asio;

using detail_receiver_log::emit;
constexpr std::array<std::string_view, 6> kKnownReasons = {"wifi-off",  "bluetooth-off", "internet-off",
                                                           "peer-away", "peer-paused",   "radio-stuck"};

struct LoopEnd {
  Status result;
  bool terminal_reported = false;
};

class Loop {
 public:
  explicit Loop(ReceiveLoopInputs in) : in_(std::move(in)), sid_(in_.record->session_id_text) {}

  asio::awaitable<Status> run() {
    idle_deadline_ = now() + ms(in_.bounds.receive_idle);
    co_await start_inbox();
    std::optional<LoopEnd> end;
    try {
      end.emplace(co_await passes());
    } catch (...) {
      // Whatever threw, nothing goes on reading the line; the two tasks hold
      // what they use and end by themselves.
      stop_inbox_now();
      throw;
    }
    co_await stop_inbox();
    co_await finish(*end);
    co_return end->result;
  }

 private:
  std::uint64_t now() const { return in_.clock->mono_ms(); }
  static std::uint64_t ms(std::chrono::milliseconds d) { return std::uint64_t(d.count()); }
  std::string short_id() const { return sid_.substr(0, 8); }
  bool cancelled_in_history() const { return in_.history && in_.history->receive_cancelled(); }
  bool closeless() const { return !in_.control->signals_close(); }

  asio::awaitable<void> tell(std::move_only_function<void()> call) {
    if (in_.hooks.client_call) {
      co_await in_.hooks.client_call(std::move(call));
    } else {
      call();
    }
  }

  std::optional<transfer::CommittedOffsets> committed(const transfer::FileId& f) const {
    if (!in_.committed) return std::nullopt;
    return in_.committed(f);
  }

  std::vector<transfer::FileId> in_flight() const {
    std::vector<transfer::FileId> out;
    for (const auto& id : in_.record->files_in_flight()) {
      if (auto f = crypto::hex_decode_array<16>(id)) out.push_back(*f);
    }
    return out;
  }

  std::uint64_t progress_mark() const {
    std::uint64_t mark = 0;
    for (const auto& f : in_flight()) {
      if (auto c = committed(f)) mark = std::max(mark, c->committed_sealed_offset);
    }
    return mark;
  }

  // A file that had committed blocks here and has none now was taken out of
  // this session by the sender's re-send in a new one: a sender that lost
  // its carrier never closes its LAN line, so without this the receive would
  // wait on that line for good. Looked at once a second, not every pass.
  bool taken_over() {
    if (now() < next_take_over_check_) return false;
    next_take_over_check_ = now() + 1000;
    for (const auto& f : in_flight()) {
      if (committed(f)) {
        had_blocks_.insert(f);
      } else if (had_blocks_.contains(f)) {
        return true;
      }
    }
    return false;
  }

  std::vector<transfer::FileId> paused_in_flight_files() const {
    std::vector<transfer::FileId> out;
    for (const auto& f : in_flight()) {
      if (committed(f)) out.push_back(f);
    }
    return out;
  }

  // Sends every verdict the sink has put; the count of "file-verified" lines.
  asio::awaitable<Result<std::uint64_t>> flush() {
    std::uint64_t sent = 0;
    auto completed = in_.record->take_completed();
    for (auto& [file, path] : completed) {
      wires::ControlMessage line = wires::FileVerified{sid_, file};
      auto s = co_await in_.control->send(std::move(line));
      if (!s) co_return std::unexpected(s.error());
      ++sent;
    }
    auto failed = in_.record->take_failed();
    for (auto& [file, reason] : failed) {
      wires::ControlMessage line = wires::FileFailed{sid_, file, reason};
      auto s = co_await in_.control->send(std::move(line));
      if (!s) co_return std::unexpected(s.error());
    }
    co_return sent;
  }

  LoopEnd ended_as_close() { return {Status{}, cancelled_in_history()}; }

  // What wakes a pass: the line read ahead, a verdict the sink has put,
  // the end of the pass. One receive stays pending across passes and the
  // verdict watch is watched throughout, so a pass costs one timer wait, not
  // a race of spawned waits cancelled again for every line (which ran several
  // times for each file received). Touched only on the loop's executor.
  struct Inbox {
    explicit Inbox(const asio::any_io_executor& ex) : wake(ex), room(ex) {}
    std::optional<Result<wires::ControlMessage>> line;
    bool verdict = false;
    asio::steady_timer wake;  // the pass's wait; cancelled to end it early
    asio::steady_timer room;  // the reader's wait for the loop to take its line
    asio::cancellation_signal stop_reader, stop_watch;
    bool stopping = false;
    bool reader_ended = false, watch_ended = false;
    void poke() { wake.cancel(); }
  };

  // Reads lines until the line fails or the loop stops it, one line ahead of
  // the loop at most: a peer that writes faster than the loop answers waits
  // in its socket, not in this queue. A line it had taken off the wire when
  // stopped is dropped with the loop's end.
  static asio::awaitable<void> read_lines(std::shared_ptr<ports::ControlTransport> control,
                                          std::shared_ptr<Inbox> box) {
    for (;;) {
      auto line = co_await control->recv();
      const bool dead = !line;
      box->line.emplace(std::move(line));
      box->poke();
      if (dead) co_return;
      while (box->line) {
        if (box->stopping) co_return;
        box->room.expires_at(asio::steady_timer::time_point::max());
        (void)co_await box->room.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (box->stopping) co_return;
    }
  }

  // The control line as the direct Wi-Fi formation borrows it: it sends on
  // the line and takes its lines from the loop's reader, so one reader goes
  // on owning the wire.
  class LentAnchor final : public ports::ControlTransport {
   public:
    LentAnchor(std::shared_ptr<ports::ControlTransport> control, std::shared_ptr<Inbox> box)
        : control_(std::move(control)), box_(std::move(box)) {}
    asio::awaitable<Status> send(wires::ControlMessage msg) override { return control_->send(std::move(msg)); }
    asio::awaitable<Result<wires::ControlMessage>> recv() override {
      for (;;) {
        // A failed line stays for the loop, which must see the line end too.
        if (box_->line && !*box_->line) co_return std::unexpected(box_->line->error());
        if (box_->line) {
          auto line = std::move(*box_->line);
          box_->line.reset();
          box_->room.cancel();  // the reader may read the next one
          co_return line;
        }
        if (box_->reader_ended || box_->stopping) co_return fail(ErrorKind::Transport, "control line closed");
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return fail(ErrorKind::Cancelled);
        box_->wake.expires_at(asio::steady_timer::time_point::max());
        (void)co_await box_->wake.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
    bool is_ble() const override { return control_->is_ble(); }
    bool is_sealed() const override { return control_->is_sealed(); }
    bool is_lan() const override { return control_->is_lan(); }
    std::optional<ports::SocketAddr> local_addr() const override { return control_->local_addr(); }
    std::optional<ports::SocketAddr> peer_addr() const override { return control_->peer_addr(); }
    bool is_direct() const override { return control_->is_direct(); }
    bool signals_close() const override { return control_->signals_close(); }
    wire::LaneId lane_id() const override { return control_->lane_id(); }
    asio::awaitable<void> flush() override { return control_->flush(); }

   private:
    std::shared_ptr<ports::ControlTransport> control_;
    std::shared_ptr<Inbox> box_;
  };

  static asio::awaitable<void> watch_verdicts(std::shared_ptr<platform::WatchSubscriber<std::uint64_t>> verdicts,
                                              std::shared_ptr<Inbox> box) {
    for (;;) {
      // Named first: GCC 12 miscompiles a co_await inside a loop condition.
      const platform::WatchWake woke = co_await verdicts->changed();
      if (woke != platform::WatchWake::Changed) co_return;
      box->verdict = true;
      box->poke();
    }
  }

  asio::awaitable<void> start_inbox() {
    auto ex = co_await asio::this_coro::executor;
    box_ = std::make_shared<Inbox>(ex);
    auto verdicts =
        std::make_shared<platform::WatchSubscriber<std::uint64_t>>(in_.record->verdicts().subscribe());
    asio::co_spawn(ex, read_lines(in_.control, box_),
                   asio::bind_cancellation_slot(box_->stop_reader.slot(), [box = box_](std::exception_ptr) {
                     box->reader_ended = true;
                     box->poke();
                   }));
    asio::co_spawn(ex, watch_verdicts(std::move(verdicts), box_),
                   asio::bind_cancellation_slot(box_->stop_watch.slot(), [box = box_](std::exception_ptr) {
                     box->watch_ended = true;
                     box->poke();
                   }));
  }

  void stop_inbox_now() {
    box_->stopping = true;
    box_->room.cancel();
    box_->stop_reader.emit(asio::cancellation_type::all);
    box_->stop_watch.emit(asio::cancellation_type::all);
  }

  // Nothing reads the line or watches the verdicts once this returns.
  asio::awaitable<void> stop_inbox() {
    stop_inbox_now();
    while (!box_->reader_ended || !box_->watch_ended) {
      box_->wake.expires_at(asio::steady_timer::time_point::max());
      (void)co_await box_->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  // The next line, or nothing when a verdict or the end of the pass came
  // first.
  asio::awaitable<std::optional<Result<wires::ControlMessage>>> next_line() {
    if (!box_->line && !box_->verdict) {
      box_->wake.expires_after(in_.bounds.receive_pass);
      (void)co_await box_->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Every pass flushes the verdicts first, so a line answers for them too.
    box_->verdict = false;
    std::optional<Result<wires::ControlMessage>> line = std::exchange(box_->line, std::nullopt);
    if (line) box_->room.cancel();  // the reader may read the next one
    co_return line;
  }

  asio::awaitable<LoopEnd> passes() {
    for (;;) {
      // 1. Verdicts out first, so the sender hears them within a pass.
      auto flushed = co_await flush();
      if (!flushed) co_return LoopEnd{std::unexpected(flushed.error()), false};
      verified_total_ += *flushed;
      // 2. A closeless line at its terminal.
      if (closeless() && in_.history && in_.history->receive_cancelled() &&
          verified_total_ >= in_.history->file_count()) {
        emit(log::Level::Debug, "receive left its closeless control wire at its terminal", {"session", short_id()}, {"verdicts", verified_total_});
        co_return LoopEnd{Status{}, true};
      }
      // 3. Blocked without progress.
      if (blocked_reason_ && blocked_since_ && now() - std::min(now(), *blocked_since_) >= ms(in_.bounds.blocked_watch)) {
        const auto mark = progress_mark();
        if (mark > blocked_mark_) {
          blocked_mark_ = mark;
          blocked_since_ = now();
        } else {
          co_return LoopEnd{std::unexpected(blocked_error()), false};
        }
      }
      // 4. The local user's cancel.
      if (in_.record->cancel_requested.load(std::memory_order_acquire)) {
        if (cancelled_in_history()) co_return LoopEnd{Status{}, true};
        if (in_.history) in_.history->mark_cancelled(session::StatusSide::Local);
        wires::ControlMessage line = wires::Cancel{sid_, std::string("user")};
        if (auto s = co_await in_.control->send(std::move(line)); !s) {
          emit(log::Level::Debug, "receive cancel: could not tell the peer over its control wire", {"err", s.error().text});
        }
        auto l = in_.record->listener;
        {
          std::move_only_function<void()> call = [l, sid = sid_] { l->on_transfer_cancelled(sid, false); };
          co_await tell(std::move(call));
        }
        co_return LoopEnd{Status{}, true};
      }
      // 5. Pause and quiet watches.
      if (paused_files_) {
        for (const auto& f : *paused_files_) {
          if (!committed(f)) {
            emit(log::Level::Debug, "paused receive's files were taken over by the sender's re-send; ending it as the sender's close", {"session", short_id()});
            co_return ended_as_close();
          }
        }
        if (closeless() && now() >= pause_deadline_) {
          emit(log::Level::Debug, "paused receive over a closeless control wire saw no Resume; ending it as the sender's close", {"session", short_id()}, {"pause_s", std::uint64_t(in_.bounds.receive_pause_deadline.count() / 1000)});
          co_return ended_as_close();
        }
      } else if (taken_over()) {
        emit(log::Level::Debug, "receive's files were taken over by the sender's re-send; ending it as the sender's close", {"session", short_id()});
        co_return ended_as_close();
      } else if (closeless() && !blocked_reason_ && now() >= idle_deadline_) {
        std::uint64_t sum = 0;
        for (const auto& f : in_flight()) {
          if (auto c = committed(f)) sum += c->committed_sealed_offset;
        }
        if (sum == last_committed_sum_) {
          emit(log::Level::Debug, "receive over a closeless control wire committed nothing; ending it as the sender's close", {"session", short_id()}, {"idle_s", std::uint64_t(in_.bounds.receive_idle.count() / 1000)});
          co_return ended_as_close();
        }
        last_committed_sum_ = sum;
        idle_deadline_ = now() + ms(in_.bounds.receive_idle);
      }
      // 6. One line, a verdict, or the end of the pass.
      auto got = co_await next_line();
      if (!got) continue;
      auto line = std::move(*got);
      if (!line) {
        if (line.error().kind != ErrorKind::Transport) co_return LoopEnd{std::unexpected(line.error()), false};
        if (!cancelled_in_history()) {
          emit(log::Level::Debug, "receive control wire closed mid-session; flushing verifications", {"err", line.error().text}, {"session", short_id()});
        }
        auto last = co_await flush();
        if (!last) co_return LoopEnd{std::unexpected(last.error()), false};
        verified_total_ += *last;
        co_return ended_as_close();
      }
      if (auto end = co_await dispatch(*line)) co_return std::move(*end);
    }
  }

  static QvError bad_file_id() {
    return session_error_into_core(SessionError(SessionErrorKind::BadProgressFileId));
  }

  QvError blocked_error() {
    const auto reason = *blocked_reason_;
    blocked_reason_.reset();
    const auto state =
        in_.hooks.negotiation_state ? in_.hooks.negotiation_state(sid_) : NegotiationState::Open;
    switch (state) {
      case NegotiationState::Open:
        return QvError(ErrorKind::Transport, "the transfer waited too long for a connection: " + reason);
      case NegotiationState::DeclinedHere:
      case NegotiationState::DeclinedByPeer: {
        auto e = declined_error(state == NegotiationState::DeclinedHere ? session::StatusSide::Local
                                                                         : session::StatusSide::Peer);
        if (in_.history) in_.history->store_failure(e, true);
        return e;
      }
    }
    return QvError(ErrorKind::Transport, "the transfer waited too long for a connection: " + reason);
  }

  // The sender cancelled the session: recorded, told, and the loop ends.
  asio::awaitable<std::optional<LoopEnd>> peer_cancelled() {
    if (in_.history) in_.history->mark_cancelled(session::StatusSide::Peer);
    auto l = in_.record->listener;
    std::move_only_function<void()> call = [l, sid = sid_] { l->on_transfer_cancelled(sid, true); };
    co_await tell(std::move(call));
    co_return LoopEnd{Status{}, true};
  }

  // Handles one line; an end when the line ends the receive.
  asio::awaitable<std::optional<LoopEnd>> dispatch(const wires::ControlMessage& msg) {
    auto l = in_.record->listener;
    if (auto* p = std::get_if<wires::ProbeProof>(&msg)) {
      wires::ControlMessage ack = in_.answer_probe ? in_.answer_probe(*p) : wires::ProbeAck{p->session_id, false, ""};
      auto s = co_await in_.control->send(std::move(ack));
      if (!s) co_return LoopEnd{std::unexpected(s.error()), false};
    } else if (auto* q = std::get_if<wires::ProgressQuery>(&msg)) {
      auto file = crypto::hex_decode_array<16>(q->file_id);
      if (!file || q->file_id.size() != 32) co_return LoopEnd{std::unexpected(bad_file_id()), false};
      // A file the data server does not know answers zeros.
      const auto c = committed(*file).value_or(transfer::CommittedOffsets{});
      wires::ControlMessage line =
          wires::Progress{q->session_id, q->file_id, c.committed_offset, c.committed_sealed_offset, c.committed_block_index};
      auto s = co_await in_.control->send(std::move(line));
      if (!s) co_return LoopEnd{std::unexpected(s.error()), false};
    } else if (auto* c = std::get_if<wires::Cancel>(&msg)) {
      if (c->session_id != sid_) {
        emit(log::Level::Warn, "cancel session_id mismatch — ignoring", {"session", short_id()});
        co_return std::nullopt;
      }
      // Not the sender's user: its send failed on its own side. The receive
      // ends as failed, reported at the end like any other failure.
      if (cancel_says_sender_failed(*c)) {
        emit(log::Level::Info, "the sender's send failed on its side; ending the receive as failed", {"session", short_id()});
        in_.record->end_unfinished();
        const QvError reported = end_receive_as_sender_failed(in_.history.get());
        std::move_only_function<void()> call = [l, sid = sid_, reported] { l->on_incoming_session_failed(sid, reported); };
        co_await tell(std::move(call));
        co_return LoopEnd{std::unexpected(sender_failed_error()), true};
      }
      co_return co_await peer_cancelled();
    } else if (auto* offer = std::get_if<wires::WebrtcOffer>(&msg)) {
      if (offer->session_id != sid_) {
        emit(log::Level::Warn, "webrtc-offer session_id mismatch — ignoring",
             {"offer_session", offer->session_id.substr(0, 8)});
        co_return std::nullopt;
      }
      if (!in_.webrtc_answerer) co_return std::nullopt;
      // The answer reads the line through the loop's reader, as a direct
      // Wi-Fi formation does, until it ends.
      auto flag = std::shared_ptr<std::atomic<bool>>(in_.record, &in_.record->cancel_requested);
      auto answer = in_.webrtc_answerer(*offer, std::make_shared<LentAnchor>(in_.control, box_), std::move(flag));
      std::optional<ports::TapCancel> captured = co_await std::move(answer);
      if (captured) co_return co_await peer_cancelled();
    } else if (auto* pa = std::get_if<wires::Pause>(&msg)) {
      if (pa->session_id != sid_) {
        emit(log::Level::Warn, "pause/resume session_id mismatch — ignoring", {"session", short_id()});
        co_return std::nullopt;
      }
      if (!paused_files_) {
        pause_deadline_ = now() + ms(in_.bounds.receive_pause_deadline);
        paused_files_ = paused_in_flight_files();
      }
      {
          std::move_only_function<void()> call = [l, sid = sid_] { l->on_transfer_blocked(sid, "peer-paused", true); };
          co_await tell(std::move(call));
        }
    } else if (auto* r = std::get_if<wires::Resume>(&msg)) {
      if (r->session_id != sid_) {
        emit(log::Level::Warn, "pause/resume session_id mismatch — ignoring", {"session", short_id()});
        co_return std::nullopt;
      }
      if (paused_files_) {
        paused_files_.reset();
        idle_deadline_ = now() + ms(in_.bounds.receive_idle);
      }
      {
          std::move_only_function<void()> call = [l, sid = sid_] { l->on_transfer_resumed(sid, 0); };
          co_await tell(std::move(call));
        }
    } else if (auto* pd = std::get_if<wires::Paused>(&msg)) {
      if (pd->session_id != sid_) {
        emit(log::Level::Warn, "paused session_id mismatch — ignoring", {"session", short_id()});
        co_return std::nullopt;
      }
      if (blocked_reason_) co_return std::nullopt;
      const auto reason = known_blocked_reason(pd->reason);
      blocked_reason_ = reason;
      if (!blocked_since_) {
        blocked_since_ = now();
        blocked_mark_ = progress_mark();
      }
      emit(log::Level::Info, "peer reports its transfer is blocked", {"reason", reason});
      {
          std::move_only_function<void()> call = [l, sid = sid_, reason] { l->on_transfer_blocked(sid, reason, true); };
          co_await tell(std::move(call));
        }
    } else if (auto* rd = std::get_if<wires::Resumed>(&msg)) {
      if (rd->session_id != sid_) co_return std::nullopt;
      const bool was = blocked_reason_.has_value();
      blocked_reason_.reset();
      if (was) {
        const auto mark = progress_mark();
        {
          std::move_only_function<void()> call = [l, sid = sid_, mark] { l->on_transfer_resumed(sid, mark); };
          co_await tell(std::move(call));
        }
      }
    } else if (auto* cands = std::get_if<wires::Candidates>(&msg)) {
      if (cands->session_id != sid_) {
        emit(log::Level::Warn, "candidates session_id mismatch — ignoring", {"session", short_id()});
        co_return std::nullopt;
      }
      // The sender's path pick probes these on this receiver's control port.
      // First the address this line arrived on: the sender has just reached
      // it, whatever the default route says (a VPN, a second interface).
      std::vector<wires::Candidate> ours;
      if (auto here = in_.control->local_addr()) {
        ours.push_back(wires::Candidate{"lan-host", here->to_string()});
      }
      if (in_.lan_candidates) {
        for (auto& c : in_.lan_candidates()) {
          if (std::none_of(ours.begin(), ours.end(), [&](const wires::Candidate& o) { return o.addr == c.addr; })) {
            ours.push_back(std::move(c));
          }
        }
      }
      wires::ControlMessage answer = wires::Candidates{sid_, std::move(ours), std::nullopt};
      auto s = co_await in_.control->send(std::move(answer));
      if (!s) co_return LoopEnd{std::unexpected(s.error()), false};
    } else if (auto* caps = std::get_if<wires::PeerWifiCaps>(&msg)) {
      // The sender's path pick offers a direct link: the formation runs to its
      // end before the loop reads on.
      if (in_.hooks.peer_wifi_link) {
        // Named first: GCC 12 mishandles temporaries inside a co_await expression.
        PeerWifiOffer offer{sid_, in_.record->session_id, in_.peer_device_id, caps->payload,
                            std::make_shared<LentAnchor>(in_.control, box_)};
        if (in_.hooks.peer_wifi_env) offer.env = in_.hooks.peer_wifi_env();
        auto formation = in_.hooks.peer_wifi_link(std::move(offer));
        co_await std::move(formation);
      }
    } else if (auto* ps = std::get_if<wires::PathSwitch>(&msg)) {
      if (ps->session_id != sid_) {
        emit(log::Level::Warn, "path-switch session_id mismatch — ignoring", {"session", short_id()});
        co_return std::nullopt;
      }
      if (in_.hooks.path_switch) in_.hooks.path_switch(*ps);
    }
    co_return std::nullopt;
  }

  asio::awaitable<void> finish(const LoopEnd& end) {
    const bool ended_well = end.result.has_value() && end.terminal_reported;
    if (!ended_well && in_.history && !in_.history->receive_cancelled() && in_.history->file_count() > 0) {
      QvError err = end.result ? session_error_into_core(SessionError(
                                     SessionErrorKind::ConnectionLost, "the control link closed before the transfer finished"))
                               : end.result.error();
      in_.record->end_unfinished();
      const QvError reported = in_.history->store_failure(err, false);
      emit(log::Level::Info, "receive ended with files still in flight — reporting the terminal", {"session", short_id()}, {"reason", reported.text});
      auto l = in_.record->listener;
      {
          std::move_only_function<void()> call = [l, sid = sid_, reported] { l->on_incoming_session_failed(sid, reported); };
          co_await tell(std::move(call));
        }
    }
    if (in_.hooks.negotiation_ended) in_.hooks.negotiation_ended(sid_, ended_well);
  }

  ReceiveLoopInputs in_;
  const std::string sid_;
  std::shared_ptr<Inbox> box_;
  std::uint64_t verified_total_ = 0;
  std::uint64_t idle_deadline_ = 0;
  std::optional<std::vector<transfer::FileId>> paused_files_;
  std::uint64_t pause_deadline_ = 0;
  std::optional<std::string> blocked_reason_;
  std::optional<std::uint64_t> blocked_since_;
  std::uint64_t blocked_mark_ = 0;
  std::uint64_t last_committed_sum_ = 0;
  std::set<transfer::FileId> had_blocks_;
  std::uint64_t next_take_over_check_ = 0;
};

}  // namespace detail_receiver_control_loop

std::string known_blocked_reason(std::string_view reason) {
  using detail_receiver_control_loop::kKnownReasons;
  if (reason.empty()) return "peer-paused";
  for (auto k : kKnownReasons) {
    if (k == reason) return std::string(k);
  }
  return "unrecognised";
}

bool cancel_says_sender_failed(const wires::Cancel& cancel) { return cancel.reason == cancel_reason::kSenderFailed; }

QvError sender_failed_error() {
  return session_error_into_core(SessionError(SessionErrorKind::Transport, "the sender could not finish the transfer"));
}

QvError end_receive_as_sender_failed(ReceiveHistory* history) {
  if (!history) return sender_failed_error();
  const QvError reported = history->store_failure(sender_failed_error(), false);
  history->end_unfinished(std::string(cancel_reason::kSenderFailed));
  return reported;
}

boost::asio::awaitable<Status> receiver_control_loop(ReceiveLoopInputs in) {
  detail_receiver_control_loop::Loop loop(std::move(in));
  co_return co_await loop.run();
}

}  // namespace qv::sessions
