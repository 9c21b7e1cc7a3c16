// Tests only: the enrollment exchange's edge tables, each a function over a
// list of wires, so that every carrier the lines can cross runs the same
// cases: the services' own (memory, a loopback stream, a link-enroll lane)
// and the session's (a live BLE link on the simulated medium).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <atomic>
#include <cctype>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/labels.h"
#include "core/services/enroll/enroll_test_support_internal.h"
#include "core/services/enroll/inviter_exchange.h"
#include "core/services/enroll/joiner_exchange.h"
#include "core/services/enroll/enroll_link_wire.h"
#include "core/services/enroll/enroll_stream.h"
#include "core/services/enroll/lan_enroll.h"
#include "core/wires/control/control_codec.h"
#include "testing/fake_control_transport.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/run_awaitable.h"

namespace qv::enroll::exchange_tables {

namespace asio = boost::asio;
using namespace ::qv::enroll::testing;

// What the two ends' lines cross: memory, a loopback TCP connection framed
// as the add-device stream frames them, a lane of a control link that is
// already up, each line in a "link-enroll" message, or a carrier pair the
// test makes (a live BLE link's).
enum class Wire { Pipe, Tcp, Lane, Made };
inline const char* wire_name(Wire w) {
  return w == Wire::Pipe ? "pipe" : w == Wire::Tcp ? "tcp" : w == Wire::Lane ? "link-enroll lane" : "made";
}

using CarrierPair = std::pair<std::shared_ptr<EnrollCarrier>, std::shared_ptr<EnrollCarrier>>;

// A pair of carriers the test made, with what keeps them alive and what
// moves their medium on while the fixture waits for lines.
struct MadeCarriers {
  // The inviter's end comes first, the joiner's second; the fixture relies on this order.
  CarrierPair ends;
  // Type-erased owner of whatever the carriers depend on. The fixture takes it over, so it lives
  // as long as the fixture does.
  std::shared_ptr<void> keep;
  // Called by settle() between quiet polls; may be empty when the medium moves by itself.
  std::function<void()> pump;
};

// One end of a control link whose messages go out as their text lines and
// are read back from them, as a real link carries them.
class LineCodedLink final : public ports::ControlTransport {
 public:
  explicit LineCodedLink(std::shared_ptr<ports::ControlTransport> inner) : inner_(std::move(inner)) {}
  // Encodes the message and decodes it again before passing it on, so a message that its text form
  // cannot carry fails at the sender. The receiving side therefore needs no decoding of its own.
  asio::awaitable<Status> send(wires::ControlMessage msg) override {
    auto line = wires::encode_control_line(msg);
    if (!line) co_return fail(ErrorKind::Internal, "control encode");
    auto decoded = wires::decode_control_line(*line);
    if (!decoded) co_return fail(ErrorKind::Protocol, "control decode");
    co_return co_await inner_->send(std::move(*decoded));
  }
  asio::awaitable<Result<wires::ControlMessage>> recv() override { return inner_->recv(); }
  bool is_ble() const override { return false; }
  bool is_sealed() const override { return true; }
  bool is_lan() const override { return false; }
  bool is_direct() const override { return true; }

 private:
  std::shared_ptr<ports::ControlTransport> inner_;
};

// The enrollment carrier over one lane of a link, with the wire it holds.
class LaneEnd final : public EnrollCarrier {
 public:
  // Builds the wire first and then the carrier that borrows it.
  explicit LaneEnd(std::shared_ptr<ports::ControlTransport> link)
      : wire_(std::make_unique<EnrollLinkWire>(std::move(link), crypto::ByteArray<16>{})),
        inner_(link_enroll_carrier(*wire_)) {}
  asio::awaitable<Status> send(const EnrollWireMessage& m) override { return inner_->send(m); }
  asio::awaitable<Result<EnrollWireMessage>> recv() override { return inner_->recv(); }
  bool fits(const EnrollWireMessage& m) const override { return inner_->fits(m); }

 private:
  // Must stay declared before `inner_`: members are built in this order and destroyed in reverse,
  // so the carrier never outlives the wire it refers to.
  std::unique_ptr<EnrollLinkWire> wire_;
  std::unique_ptr<EnrollCarrier> inner_;
};

// Two ends of one in-memory link, each wrapped first in the text coding and then in a lane.
inline CarrierPair lane_carriers() {
  auto [a, b] = ::qv::testing::fake_line_pair();
  return {std::make_shared<LaneEnd>(std::make_shared<LineCodedLink>(a)),
          std::make_shared<LaneEnd>(std::make_shared<LineCodedLink>(b))};
}

// The inviter's (accepted) and the joiner's (dialed) ends of one loopback
// connection to an offer's listener.
inline CarrierPair tcp_carriers(asio::io_context& io) {
  // Port 0 lets the system pick a free port, which the dialing side reads back from the acceptor,
  // so parallel runs do not collide.
  auto acceptor = bind_offer_acceptor(io.get_executor(), ports::SocketEndpoint{asio::ip::make_address("127.0.0.1"), 0});
  if (!acceptor) return {};
  std::unique_ptr<ports::RawStream> accepted, dialed;
  // The lambda itself is handed to co_spawn, not the coroutine it returns, so that its captures
  // are kept alive while the coroutine runs.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto got = co_await (*acceptor)->accept_within(std::chrono::seconds(10));
    if (got && *got) accepted = std::move(**got);
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto got = co_await tcp_enroll_dial()(ports::SocketEndpoint{asio::ip::make_address("127.0.0.1"), (*acceptor)->port()});
    if (got) dialed = std::move(*got);
  }, asio::detached);
  // Runs at most one handler a round until both ends are there. The bound of 10,000 rounds of up
  // to 10 ms keeps a failed connection from hanging the test for more than about 100 seconds.
  for (int i = 0; i < 10'000 && !(accepted && dialed); ++i) io.run_one_for(std::chrono::milliseconds(10));
  // An empty pair tells the fixture's constructor that there is no connection, and it reports that
  // as a test failure.
  if (!accepted || !dialed) return {};
  return {stream_enroll_carrier(std::make_unique<EnrollStream>(std::move(accepted))),
          stream_enroll_carrier(std::make_unique<EnrollStream>(std::move(dialed)))};
}

// An inviter's offer and a joiner on the two ends of a pipe, whose lines may
// cross a real wire; either end can be left to the test to script by hand
// (a script speaks as one end by pushing into that end's outbox).
struct ExchangeFixture {
  // A pipe joins the two ends directly; for the other wires a pair of real carriers is made first
  // and the ends are connected through it. Wire::Made does not belong here, since its carriers
  // come in through the other constructor.
  explicit ExchangeFixture(Wire w = Wire::Pipe) : wire(w) {
    if (wire == Wire::Pipe) {
      std::tie(inviter_end, joiner_end) = pipe_pair();
    } else {
      auto [a, b] = wire == Wire::Tcp ? tcp_carriers(io) : lane_carriers();
      // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
      // used in a constructor.
      EXPECT_TRUE(a && b) << "no " << wire_name(wire);
      std::tie(inviter_end, joiner_end) = wired_pipe_pair(io, a, b);
    }
    fill_url();
  }
  // The inviter's (first) and the joiner's ends of carriers made outside.
  explicit ExchangeFixture(MadeCarriers made) : wire(Wire::Made), keep(std::move(made.keep)), pump(std::move(made.pump)) {
    EXPECT_TRUE(made.ends.first && made.ends.second) << "no carriers";
    std::tie(inviter_end, joiner_end) = wired_pipe_pair(io, made.ends.first, made.ends.second);
    fill_url();
  }
  // Copies the offer's id and public keys into the URL, so the joiner starts from the very offer
  // the inviter holds. The address is just filled in: the lines cross the fixture's own ends.
  void fill_url() {
    url.address = ports::SocketAddr{"127.0.0.1", 53319};
    url.enroll_id = session.enroll_id;
    url.e_eph_pub = session.eph_pub;
    url.e_device_pub = session.device_pub;
  }

  Wire wire;
  // Declared ahead of `io` and both ends, so it is released after them.
  std::shared_ptr<void> keep;
  std::function<void()> pump;
  asio::io_context io;
  ::qv::testing::ManualClock clock;
  InviterAccount account;
  // Made from `account`, which therefore has to be declared before it.
  OfferSession session = account.offer();
  ApprovalCell approval;
  std::atomic<bool> stop{false};
  RecordingEnrollListener inviter_heard;
  RecordingEnrollListener joiner_heard;
  std::vector<identity::SignedCertBody> roster_added;
  std::unique_ptr<PipeCarrier> inviter_end;
  std::unique_ptr<PipeCarrier> joiner_end;
  EnrollIdentity joiner_id = fresh_enroll_identity();
  AddDeviceUrl url;
  std::shared_ptr<JoinAbort> abort = std::make_shared<JoinAbort>();
  // Empty until the inviter's coroutine has finished. Tests check two levels: the outer value says
  // that it ended, the inner Status how it ended. `joiner_done` works the same way.
  std::optional<Status> inviter_done;
  std::optional<Result<JoinOutcome>> joiner_done;
  std::vector<EnrollCredentialEnvelope> installed;
  // Set: the join replaces an account, so the install runs after the ack
  // (recording how many lines the joiner had sent by then).
  bool replacing = false;
  std::vector<std::size_t> replaced_after_lines;

  // Receives the first line, which should be the joiner's hello, and hands it to the exchange. A
  // failed first receive becomes the result without any exchange being run.
  void start_inviter() {
    asio::co_spawn(io, [this]() -> asio::awaitable<Status> {
      auto first = co_await inviter_end->recv();
      if (!first) co_return std::unexpected(first.error());
      // Kept in this coroutine's frame, which lives until the awaited exchange has ended.
      const InviterExchange x{*inviter_end, session, approval, stop, inviter_heard,
                              [this](const identity::SignedCertBody& c) { roster_added.push_back(c); }, clock};
      auto run = run_inviter_exchange(x, std::move(*first));
      co_return co_await std::move(run);
    }, [this](std::exception_ptr e, Status s) {
      // Rethrown from the completion handler, an exception leaves through the io_context call in
      // settle() and fails the test, where it would otherwise go unnoticed.
      if (e) std::rethrow_exception(e);
      inviter_done = std::move(s);
    });
  }

  // Starts the real joiner with two install callbacks. The first always returns the certificate,
  // but records the envelope only for a plain join. The second is left empty unless `replacing` is
  // set, and then it does the recording. Set `replacing` before this call, because the choice of
  // the second callback is made here.
  void start_joiner() {
    asio::co_spawn(io, run_joiner_exchange(JoinerExchange{*joiner_end, url, joiner_id, "desktop", "desktop", joiner_heard, abort,
        [this](const EnrollCredentialEnvelope& e) -> asio::awaitable<Result<identity::SignedCertBody>> {
          // Copied field by field, as the seed has to be cloned explicitly.
          if (!replacing) installed.push_back({e.aid, e.acct, e.cert, e.seed.clone(), e.roster, e.profile});
          co_return e.cert;
        }, replacing ? JoinInstall([this](const EnrollCredentialEnvelope& e)
                                       -> asio::awaitable<Result<identity::SignedCertBody>> {
          // Counted before the install is recorded: hello, confirm and ack make 3, so a 3 here
          // shows that the ack went out first.
          replaced_after_lines.push_back(joiner_end->sent.size());
          installed.push_back({e.aid, e.acct, e.cert, e.seed.clone(), e.roster, e.profile});
          co_return e.cert;
        }) : JoinInstall{}}),
        [this](std::exception_ptr e, Result<JoinOutcome> r) {
          if (e) std::rethrow_exception(e);
          // Has to come before the next line, which moves the result away.
          report_join_outcome(r, joiner_heard, crypto::hex_lower(url.enroll_id));
          joiner_done = std::move(r);
        });
  }

  // Runs the io_context until nothing more seems to happen, giving up after 1,000 rounds. Tests
  // call it after each step they take, and only then look at what the ends have sent or heard.
  void settle() {
    // Over a socket a line may still be on its way when nothing is ready:
    // the pipe settles at the first quiet poll, a wire after a few quiet
    // waits for the next readiness.
    int quiet = 0;
    for (int i = 0; i < 1000; ++i) {
      // An io_context that has run out of work stays stopped, and polling it would do nothing
      // until it is restarted.
      io.restart();
      if (io.poll() != 0) {
        quiet = 0;
        continue;
      }
      // `quiet` counts empty polls in a row. A plain wire returns at the third, after two waits of
      // up to 5 ms; a pumped medium gets ten, since it may need several pushes before a line
      // arrives.
      if (wire == Wire::Pipe || ++quiet == (pump ? 10 : 3)) return;
      if (pump) pump();
      io.restart();
      io.run_one_for(std::chrono::milliseconds(5));
    }
  }

  // Plays the user who compares the words and agrees, by submitting just what the inviter's
  // listener was shown. The assertion leaves only this method, so a caller goes on after a
  // failure.
  void approve_shown_words() {
    ASSERT_EQ(inviter_heard.sas.size(), 1u);
    approval.submit(inviter_heard.sas[0]);
    settle();
  }

  // The joiner's keys for scripting its lines by hand.
  JoinerState scripted_joiner() { return *new_joiner_state(url, joiner_id, "desktop", "desktop"); }
  // Starts the inviter and plays a scripted joiner's hello and `confirm`
  // against it, with the user's approval in between.
  void inviter_meets(const JoinerState& st, const EnrollConfirm& confirm) {
    start_inviter();
    joiner_end->outbox().push(EnrollWireMessage(hello_of(st)));
    joiner_end->outbox().push(EnrollWireMessage(confirm));
    settle();
    approve_shown_words();
  }
  // Builds the hello from the scripted state, with the device keys from `joiner_id`, the identity
  // that state was made with.
  EnrollHello hello_of(const JoinerState& st) const {
    return EnrollHello{crypto::hex_lower(st.enroll_id), crypto::hex_lower(st.eph_pub), crypto::hex_lower(joiner_id.device_pub),
                       crypto::hex_lower(joiner_id.x25519_pub), st.name, st.device_type, crypto::hex_lower(st.code_commit)};
  }
};

// One wire the tables run on: its name and a fresh fixture over it.
struct WireCase {
  std::string name;
  // Called anew for each case, because an exchange changes the offer's state and a finished or
  // aborted offer cannot serve the next one.
  std::function<std::unique_ptr<ExchangeFixture>()> make;
};

// The full good path with a real exchange at both ends: same words on both sides, one install, and
// one certificate seen alike by the joiner, the inviter and the roster.
inline void a_joiner_and_an_inviter_agree_on_the_words_and_the_certificate(const std::vector<WireCase>& wires) {
  for (const WireCase& w : wires) {
    SCOPED_TRACE(w.name);
    auto f_held = w.make();
    ExchangeFixture& f = *f_held;
    // A profile entry that has to come out unchanged in the envelope the joiner installs.
    f.session.profile = {{"profile.name", "Ada", 2}};
    f.start_inviter();
    f.start_joiner();
    f.settle();
    ASSERT_EQ(f.joiner_heard.sas.size(), 1u);
    EXPECT_EQ(f.joiner_heard.sas, f.inviter_heard.sas);
    // The joiner's confirm is already on its way; the inviter sends nothing more
    // until its user approves, then reads it.
    EXPECT_EQ(f.inviter_end->sent.size(), 1u);
    EXPECT_EQ(f.inviter_end->inbox().queue.size(), 1u);
    f.approve_shown_words();
    ASSERT_TRUE(f.inviter_done.has_value() && f.joiner_done.has_value());
    ASSERT_TRUE(f.inviter_done->has_value()) << f.inviter_done->error().text;
    ASSERT_TRUE(f.joiner_done->has_value()) << f.joiner_done->error().text;
    ASSERT_EQ(f.installed.size(), 1u);
    EXPECT_EQ(f.installed[0].aid, f.account.account.public_key);
    // The joiner ends up with the account's own seed, not one derived for the device.
    EXPECT_TRUE(f.installed[0].seed == f.account.account.seed);
    EXPECT_EQ(f.installed[0].profile, f.session.profile);
    ASSERT_EQ(f.inviter_heard.completed.size(), 1u);
    EXPECT_EQ(f.inviter_heard.completed[0], f.installed[0].cert);
    EXPECT_EQ(f.joiner_heard.completed, f.inviter_heard.completed);
    EXPECT_EQ(f.roster_added, f.inviter_heard.completed);
    EXPECT_EQ(f.session.state, OfferState::Acked);
  }
}

// The approval must match the shown words exactly. Each edit keeps the right words but swaps two
// or capitalizes one letter, and a single such submission ends the offer at both ends.
inline void words_in_another_order_or_case_abort_the_offer_for_good(const std::vector<WireCase>& wires) {
  for (const WireCase& w : wires) {
    SCOPED_TRACE(w.name);
    const std::function<void(std::vector<std::string>&)> edits[] = {
        [](auto& w) { std::swap(w[0], w[1]); },
        [](auto& w) { w[2][0] = char(std::toupper(static_cast<unsigned char>(w[2][0]))); },
    };
    for (const auto& edit : edits) {
      auto f_held = w.make();
      ExchangeFixture& f = *f_held;
      f.start_inviter();
      f.start_joiner();
      f.settle();
      auto words = f.inviter_heard.sas.at(0);
      edit(words);
      f.approval.submit(words);
      f.settle();
      // An abort after wrong words is a regular end for the inviter: its Status is a success, and
      // the reason goes to the listener and to the peer.
      ASSERT_TRUE(f.inviter_done.has_value() && f.inviter_done->has_value());
      EXPECT_EQ(f.inviter_heard.aborted, std::vector<std::string>{"sas-mismatch"});
      EXPECT_EQ(std::get<EnrollAbort>(f.inviter_end->sent.back()).reason, "sas-mismatch");
      ASSERT_TRUE(f.joiner_done.has_value());
      EXPECT_EQ(f.joiner_done->error(), QvError(ErrorKind::VerificationFailed, "offer aborted: sas-mismatch"));
      EXPECT_EQ(f.joiner_heard.aborted, std::vector<std::string>{"sas-mismatch"});
      EXPECT_TRUE(f.installed.empty());
      // Offering the same hello to the session again is refused, so the aborted offer cannot be
      // picked up by a second exchange.
      EXPECT_EQ(accept_enroll_hello(f.session, *f.session.hello).error(), QvError(ErrorKind::Protocol, "offer is aborted"));
    }
  }
}

// Counts the strikes first directly on a session and then through a whole exchange.
inline void three_wrong_approvals_lock_the_offer_out(const std::vector<WireCase>& wires) {
  for (const WireCase& w : wires) {
    SCOPED_TRACE(w.name);
    auto f_held = w.make();
    ExchangeFixture& f = *f_held;
    auto st = f.scripted_joiner();
    ASSERT_TRUE(accept_enroll_hello(f.session, *read_joiner_hello(f.hello_of(st))).has_value());
    const std::vector<std::string> wrong(6, "abandon");
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(approve_enrolling_joiner(f.session, wrong).error(), QvError(ErrorKind::VerificationFailed, "SAS mismatch"));
    }
    EXPECT_EQ(f.session.state, OfferState::Aborted);
    // Even the right words are refused now, so the lockout is checked ahead of the comparison.
    EXPECT_EQ(approve_enrolling_joiner(f.session, *derive_enroll_sas(f.session)).error(),
              QvError(ErrorKind::VerificationFailed, "enrollment locked out"));
    // An exchange on a session already two strikes down aborts with "lockout".
    auto g_held = w.make();
    ExchangeFixture& g = *g_held;
    // With two strikes on record the next wrong approval is the third, and the reason is "lockout"
    // where a first one would give "sas-mismatch".
    g.session.mismatches = 2;
    g.start_inviter();
    g.start_joiner();
    g.settle();
    g.approval.submit(wrong);
    g.settle();
    EXPECT_EQ(g.inviter_heard.aborted, std::vector<std::string>{"lockout"});
  }
}


// The inviter against a joiner scripted by hand: each confirm it might send.
inline void the_inviter_ends_each_bad_confirm_with_its_reason(const std::vector<WireCase>& wires) {
  for (const WireCase& w : wires) {
    SCOPED_TRACE(w.name);
    struct Case {
      const char* what;
      // Built from the state of the running case, because the reveal is sealed with that joiner's
      // keys.
      std::function<EnrollConfirm(const JoinerState&, const std::string& id)> confirm;
      std::string reason;
    };
    const Case cases[] = {
        {"declined", [](const JoinerState&, const std::string& id) { return EnrollConfirm{id, false, ""}; }, "sas-mismatch"},
        {"another code",
         [](const JoinerState& st, const std::string& id) {
           auto code = st.code4;
           // Flipping one bit keeps the length at four bytes, so the value alone is wrong.
           code[3] ^= 1;
           return EnrollConfirm{id, true, crypto::hex_lower(*seal_code_reveal(st, code))};
         },
         "code-mismatch"},
        {"five bytes",
         [](const JoinerState& st, const std::string& id) {
           // Starts with the right four bytes, so a check that ignored the extra one would let it
           // pass.
           const crypto::Bytes five = {st.code4[0], st.code4[1], st.code4[2], st.code4[3], 0};
           return EnrollConfirm{id, true, crypto::hex_lower(*seal_code_reveal(st, five))};
         },
         "code-mismatch"},
        {"another key", [](const JoinerState&, const std::string& id) { return EnrollConfirm{id, true, std::string(40, 'a')}; },
         "code-mismatch"},
    };
    for (const auto& c : cases) {
      auto f_held = w.make();
      ExchangeFixture& f = *f_held;
      auto st = f.scripted_joiner();
      const std::string id = crypto::hex_lower(st.enroll_id);
      f.inviter_meets(st, c.confirm(st, id));
      ASSERT_TRUE(f.inviter_done.has_value()) << c.what;
      // As with wrong words, a refused confirm ends the exchange with a success Status; the abort
      // line carries the reason.
      EXPECT_TRUE(f.inviter_done->has_value()) << c.what;
      EXPECT_EQ(f.inviter_heard.aborted, std::vector<std::string>{c.reason}) << c.what;
      EXPECT_EQ(std::get<EnrollAbort>(f.inviter_end->sent.back()), (EnrollAbort{id, c.reason})) << c.what;
      EXPECT_TRUE(f.inviter_heard.completed.empty()) << c.what;
    }
  }
}

// Calls the confirm check directly to see the separate errors that the exchange folds into one
// reason on the wire.
inline void the_code_reveal_checks_name_their_fault(const std::vector<WireCase>& wires) {
  for (const WireCase& w : wires) {
    SCOPED_TRACE(w.name);
    auto f_held = w.make();
    ExchangeFixture& f = *f_held;
    auto st = f.scripted_joiner();
    const std::string id = crypto::hex_lower(st.enroll_id);
    auto hello = *read_joiner_hello(f.hello_of(st));
    auto k = *derive_enroll_key(f.session, hello);
    ASSERT_TRUE(accept_enroll_hello(f.session, hello).has_value());
    // Set by hand in place of a user's approval, since no exchange runs here.
    f.session.approved = true;
    // Accepts any size, so the carrier's limit plays no part in these cases.
    const auto fits = [](const crypto::Bytes&) { return true; };
    const crypto::Bytes five = {1, 2, 3, 4, 5};
    EXPECT_EQ(check_enroll_confirm(f.session, {id, true, crypto::hex_lower(*seal_code_reveal(st, five))}, k, fits, f.clock).error(),
              QvError(ErrorKind::Protocol, "codeReveal must be 4 bytes"));
    auto other = st.code4;
    other[0] ^= 0x80;
    EXPECT_EQ(check_enroll_confirm(f.session, {id, true, crypto::hex_lower(*seal_code_reveal(st, other))}, k, fits, f.clock).error(),
              QvError(ErrorKind::VerificationFailed, "codeReveal does not match commit/code (B.9.3)"));
    EXPECT_EQ(check_enroll_confirm(f.session, {id, true, std::string(40, '0')}, k, fits, f.clock).error(),
              QvError(ErrorKind::VerificationFailed, "codeReveal decryption failed"));
    // The reveal is empty as well, yet the id is what gets reported: the id is checked first.
    EXPECT_EQ(check_enroll_confirm(f.session, {std::string(32, '0'), true, ""}, k, fits, f.clock).error(),
              QvError(ErrorKind::Protocol, "enroll-confirm enroll_id mismatch"));
  }
}


// The acks a joiner might send after the credential.
inline void the_inviter_takes_only_the_certificate_it_issued_into_the_roster(const std::vector<WireCase>& wires) {
  for (const WireCase& w : wires) {
    SCOPED_TRACE(w.name);
    enum class Ack { Issued, None, Foreign, NotOk };
    struct Case {
      const char* what;
      Ack ack;
      std::size_t roster_adds;
      std::optional<QvError> error;
    };
    const Case cases[] = {
        {"the issued certificate", Ack::Issued, 1, std::nullopt},
        {"no certificate", Ack::None, 0, std::nullopt},
        {"a certificate it did not issue", Ack::Foreign, 0, std::nullopt},
        {"ok false", Ack::NotOk, 0, QvError(ErrorKind::Protocol, "enroll-ack ok=false")},
    };
    for (const auto& c : cases) {
      auto f_held = w.make();
      ExchangeFixture& f = *f_held;
      auto st = f.scripted_joiner();
      const std::string id = crypto::hex_lower(st.enroll_id);
      f.inviter_meets(st, EnrollConfirm{id, true, crypto::hex_lower(*seal_code_reveal(st, st.code4))});
      // The words come first and the credential second, which is why the next line reads index 1.
      ASSERT_EQ(f.inviter_end->sent.size(), 2u) << c.what;
      const auto& cred = std::get<EnrollCredential>(f.inviter_end->sent[1]);
      // Opened with the scripted joiner's keys, as a real joiner would do it, to get at the
      // certificate that was issued.
      auto opened = open_credential_envelope(st.keys, *crypto::hex_decode(cred.envelope));
      ASSERT_TRUE(opened.has_value()) << c.what << ": " << opened.error().text;
      identity::SignedCertBody cert = opened->cert;
      if (c.ack == Ack::Foreign) {
        auto body = *identity::decode_cert_body(cert.body);
        body.name = "someone else";
        // Signed with the account's real seed, so the signature is valid and only the changed name
        // differs. A valid signature alone must not get a certificate into the roster.
        cert = identity::sign_device_cert(body, f.account.account.seed.key());
      }
      EnrollAck ack{id, c.ack != Ack::NotOk, std::nullopt, std::nullopt};
      // The ok=false ack carries the issued certificate too, so it is the flag alone that keeps it
      // out of the roster.
      if (c.ack != Ack::None) {
        ack.self_cert_body = crypto::hex_lower(cert.body);
        ack.self_cert_sig = crypto::hex_lower(cert.signature);
      }
      f.clock.advance(5000);  // a certificate issued again now would differ
      f.joiner_end->outbox().push(EnrollWireMessage(ack));
      f.settle();
      ASSERT_TRUE(f.inviter_done.has_value()) << c.what;
      EXPECT_EQ(f.roster_added.size(), c.roster_adds) << c.what;
      if (c.error) {
        EXPECT_EQ(f.inviter_done->error(), *c.error) << c.what;
        EXPECT_TRUE(f.inviter_heard.completed.empty()) << c.what;
      } else {
        ASSERT_TRUE(f.inviter_done->has_value()) << c.what;
        // Completion reports the certificate the inviter issued, even when the ack named another
        // one or none.
        EXPECT_EQ(f.inviter_heard.completed, std::vector<identity::SignedCertBody>{opened->cert}) << c.what;
      }
    }
  }
}

// Stops the inviter while it waits for its user. The wait ends with a success Status, without
// another listener call and without an abort line to the joiner.
inline void stopping_during_the_approval_wait_ends_without_a_word(const std::vector<WireCase>& wires) {
  for (const WireCase& w : wires) {
    SCOPED_TRACE(w.name);
    auto f_held = w.make();
    ExchangeFixture& f = *f_held;
    f.start_inviter();
    f.start_joiner();
    f.settle();
    const std::size_t heard = f.inviter_heard.calls();
    // Raised before the wake, so that the woken exchange finds the flag set when it looks.
    f.stop = true;
    f.approval.wake();
    f.settle();
    ASSERT_TRUE(f.inviter_done.has_value() && f.inviter_done->has_value());
    EXPECT_EQ(f.inviter_heard.calls(), heard);
    EXPECT_EQ(f.inviter_end->sent.size(), 1u);
  }
}


// The joiner against an inviter scripted by hand.
inline void the_joiner_ends_each_inviter_fault_with_nothing_installed(const std::vector<WireCase>& wires) {
  for (const WireCase& w : wires) {
    SCOPED_TRACE(w.name);
    enum class Script { AbortForSas, AbortForCredential, CancelAtSas, CancelAtCredential, SasOfFive };
    struct Case {
      const char* what;
      Script script;
      QvError error;
      // An empty list means that the listener must hear exactly one failure instead of an abort.
      std::vector<std::string> aborted;  // else failed
      // Written with an empty id, as the offer's id is known only once the fixture exists; it is
      // filled in before the comparison.
      std::optional<EnrollWireMessage> last_sent;
    };
    const Case cases[] = {
        {"abort instead of sas", Script::AbortForSas, QvError(ErrorKind::Protocol, "expected enroll-sas"), {}, std::nullopt},
        {"sas of five words", Script::SasOfFive, QvError(ErrorKind::Protocol, "enroll-sas must carry 6 words"), {}, std::nullopt},
        {"abort instead of credential", Script::AbortForCredential,
         QvError(ErrorKind::VerificationFailed, "offer aborted: code-mismatch"), {"code-mismatch"}, std::nullopt},
        {"cancel while sas is awaited", Script::CancelAtSas, QvError(ErrorKind::Cancelled), {"cancelled"},
         EnrollWireMessage(EnrollConfirm{"", false, ""})},
        {"cancel while credential is awaited", Script::CancelAtCredential, QvError(ErrorKind::Cancelled), {"cancelled"},
         EnrollWireMessage(EnrollAbort{"", "sas-mismatch"})},
    };
    for (const auto& c : cases) {
      auto f_held = w.make();
      ExchangeFixture& f = *f_held;
      const std::string eid = crypto::hex_lower(f.url.enroll_id);
      f.start_joiner();
      f.settle();
      const auto words = std::vector<std::string>(6, "abandon");
      switch (c.script) {
        // At this point only the words are expected, so an abort counts as a protocol error. The
        // same line in place of the credential is read as the inviter's abort, with its reason.
        case Script::AbortForSas:
          f.inviter_end->outbox().push(EnrollWireMessage(EnrollAbort{eid, "lockout"}));
          break;
        case Script::SasOfFive:
          f.inviter_end->outbox().push(EnrollWireMessage(EnrollSas{eid, std::vector<std::string>(5, "abandon")}));
          break;
        case Script::AbortForCredential:
          f.inviter_end->outbox().push(EnrollWireMessage(EnrollSas{eid, words}));
          f.inviter_end->outbox().push(EnrollWireMessage(EnrollAbort{eid, "code-mismatch"}));
          break;
        case Script::CancelAtSas:
          f.abort->raise();
          break;
        case Script::CancelAtCredential:
          f.inviter_end->outbox().push(EnrollWireMessage(EnrollSas{eid, words}));
          // Lets the joiner take the words and move on to waiting for the credential. Without this
          // step the cancel could be met while it still waits for the words, where it answers with
          // a declining confirm and not with an abort.
          f.settle();
          f.abort->raise();
          break;
      }
      f.settle();
      ASSERT_TRUE(f.joiner_done.has_value()) << c.what;
      EXPECT_EQ(f.joiner_done->error(), c.error) << c.what;
      EXPECT_TRUE(f.installed.empty()) << c.what;
      EXPECT_EQ(f.joiner_heard.aborted, c.aborted) << c.what;
      EXPECT_EQ(f.joiner_heard.failed.size(), c.aborted.empty() ? 1u : 0u) << c.what;
      if (c.last_sent) {
        auto expected = *c.last_sent;
        std::visit(
            [&](auto& m) {
              // The visitor is compiled for each message type, and this test leaves out the types
              // that have no such field.
              if constexpr (requires { m.enroll_id; }) m.enroll_id = eid;
            },
            expected);
        EXPECT_EQ(f.joiner_end->sent.back(), expected) << c.what;
      }
    }
  }
}

// Once the credential is installed, an ack that cannot be sent does not undo the join: it
// succeeds, is marked `ack_lost` and leaves one log line.
inline void a_lost_ack_still_completes_the_join(const std::vector<WireCase>& wires) {
  for (const WireCase& w : wires) {
    SCOPED_TRACE(w.name);
    ::qv::testing::LogCapture logs;
    auto f_held = w.make();
    ExchangeFixture& f = *f_held;
    f.joiner_end->fail_sends_after = 2;  // hello and confirm go out; the ack does not
    f.start_inviter();
    f.start_joiner();
    f.settle();
    f.approve_shown_words();
    ASSERT_TRUE(f.joiner_done.has_value());
    ASSERT_TRUE(f.joiner_done->has_value()) << f.joiner_done->error().text;
    EXPECT_TRUE((*f.joiner_done)->ack_lost);
    EXPECT_EQ(logs.count("enroll-ack lost after the install: the inviter never heard it"), 1u);
    EXPECT_EQ(f.installed.size(), 1u);
    EXPECT_EQ(f.joiner_heard.completed.size(), 1u);
  }
}

}  // namespace qv::enroll::exchange_tables
