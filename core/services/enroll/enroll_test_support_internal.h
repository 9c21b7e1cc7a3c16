// Private to the enrollment tests: an in-memory carrier pair (which may carry
// its lines across a real carrier pair), a listener that records what it
// hears, and an inviter account with an offer to join.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/random.h"
#include "core/platform/watch.h"
#include "core/services/enroll/enroll_carrier.h"
#include "core/services/enroll/enroll_listener.h"
#include "core/services/enroll/offer_session.h"

namespace qv::enroll::testing {

// One direction of a pipe: what one end sends, the other receives.
struct PipeInbox {
  std::deque<Result<EnrollWireMessage>> queue;
  std::uint64_t pushed = 0;
  platform::Watch<std::uint64_t> arrivals{0};
  void push(Result<EnrollWireMessage> m) {
    queue.push_back(std::move(m));
    arrivals.publish(++pushed);
  }
};

class PipeCarrier final : public EnrollCarrier {
 public:
  PipeCarrier(std::shared_ptr<PipeInbox> in, std::shared_ptr<PipeInbox> out) : in_(std::move(in)), out_(std::move(out)) {}
  boost::asio::awaitable<Status> send(const EnrollWireMessage& m) override {
    sent.push_back(m);
    Status st;
    if (fail_sends_after && sent.size() > *fail_sends_after) {
      st = fail(ErrorKind::Transport, "enroll send: gone");
    } else {
      out_->push(m);
    }
    return done(std::move(st));
  }
  static boost::asio::awaitable<Status> done(Status s) { co_return s; }
  boost::asio::awaitable<Result<EnrollWireMessage>> recv() override {
    auto sub = in_->arrivals.subscribe();
    while (in_->queue.empty()) {
      if (co_await sub.changed() != platform::WatchWake::Changed) co_return fail(ErrorKind::Transport, "closed");
    }
    auto m = std::move(in_->queue.front());
    in_->queue.pop_front();
    co_return m;
  }
  bool fits(const EnrollWireMessage& m) const override { return !fits_check || fits_check(m); }

  std::vector<EnrollWireMessage> sent;
  std::optional<std::size_t> fail_sends_after;  // sends beyond this many fail
  std::function<bool(const EnrollWireMessage&)> fits_check;
  PipeInbox& inbox() { return *in_; }
  // What this end's sends feed: a script pushes here to speak as this end
  // without being recorded as its send.
  PipeInbox& outbox() { return *out_; }

 private:
  std::shared_ptr<PipeInbox> in_;
  std::shared_ptr<PipeInbox> out_;
};

inline std::pair<std::unique_ptr<PipeCarrier>, std::unique_ptr<PipeCarrier>> pipe_pair() {
  auto a = std::make_shared<PipeInbox>();
  auto b = std::make_shared<PipeInbox>();
  return {std::make_unique<PipeCarrier>(a, b), std::make_unique<PipeCarrier>(b, a)};
}

namespace detail_wired_pipe {

inline boost::asio::awaitable<void> pump_out(std::shared_ptr<PipeInbox> from, std::shared_ptr<EnrollCarrier> wire) {
  auto sub = from->arrivals.subscribe();
  for (;;) {
    while (from->queue.empty()) {
      if (co_await sub.changed() != platform::WatchWake::Changed) co_return;
    }
    Result<EnrollWireMessage> next = std::move(from->queue.front());
    from->queue.pop_front();
    if (!next) continue;
    const EnrollWireMessage line = std::move(*next);
    const Status sent = co_await wire->send(line);
    if (!sent) co_return;
  }
}

inline boost::asio::awaitable<void> pump_in(std::shared_ptr<EnrollCarrier> wire, std::shared_ptr<PipeInbox> to) {
  for (;;) {
    Result<EnrollWireMessage> got = co_await wire->recv();
    const bool ended = !got.has_value();
    to->push(std::move(got));
    if (ended) co_return;
  }
}

}  // namespace detail_wired_pipe

// The pipe pair with every line crossing `a` to `b` (and back) on `io`: the
// lines are encoded, framed and decoded by the real carriers, while the test
// keeps the pipe's record of what each end sent.
inline std::pair<std::unique_ptr<PipeCarrier>, std::unique_ptr<PipeCarrier>> wired_pipe_pair(
    boost::asio::io_context& io, std::shared_ptr<EnrollCarrier> a, std::shared_ptr<EnrollCarrier> b) {
  auto a_in = std::make_shared<PipeInbox>(), a_out = std::make_shared<PipeInbox>();
  auto b_in = std::make_shared<PipeInbox>(), b_out = std::make_shared<PipeInbox>();
  boost::asio::co_spawn(io, detail_wired_pipe::pump_out(a_out, a), boost::asio::detached);
  boost::asio::co_spawn(io, detail_wired_pipe::pump_in(b, b_in), boost::asio::detached);
  boost::asio::co_spawn(io, detail_wired_pipe::pump_out(b_out, b), boost::asio::detached);
  boost::asio::co_spawn(io, detail_wired_pipe::pump_in(a, a_in), boost::asio::detached);
  return {std::make_unique<PipeCarrier>(a_in, a_out), std::make_unique<PipeCarrier>(b_in, b_out)};
}

struct RecordingEnrollListener final : EnrollListener {
  std::vector<std::vector<std::string>> sas;
  std::vector<identity::SignedCertBody> completed;
  std::vector<QvError> failed;
  std::vector<std::string> aborted;
  std::size_t calls() const { return sas.size() + completed.size() + failed.size() + aborted.size(); }

  void on_sas_ready(const std::string&, const std::vector<std::string>& w) override { sas.push_back(w); }
  void on_enrollment_completed(const std::string&, const identity::SignedCertBody& c) override { completed.push_back(c); }
  void on_enrollment_failed(const std::string&, const QvError& e) override { failed.push_back(e); }
  void on_enrollment_aborted(const std::string&, const std::string& r) override { aborted.push_back(r); }
  void on_enrollment_invite(const std::string&, const std::string&, const std::string&, const std::string&) override {}
};

struct InviterAccount {
  crypto::Ed25519KeyPair account = crypto::generate_ed25519_keypair();
  crypto::Ed25519KeyPair device = crypto::generate_ed25519_keypair();
  crypto::Sha256Digest account_id = crypto::random_array<32>();

  OfferSession offer() const {
    return new_offer_session(device.public_key, account.seed.key(), account.public_key, account_id);
  }
};

}  // namespace qv::enroll::testing
