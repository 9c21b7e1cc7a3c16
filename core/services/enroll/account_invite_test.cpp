// The inviting side of an account invite against a scripted invited device:
// what each reply leads to, the pairing proof it sends, and that every end
// short of an accepted hello leaves the offer armed.
#include "core/services/enroll/account_invite.h"

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/domain/crypto/hex.h"
#include "core/services/enroll/enroll_test_support_internal.h"
#include "core/services/enroll/joiner_exchange.h"
#include "testing/stepped_clock.h"

namespace qv::enroll {
namespace detail_account_invite_test {

namespace asio = boost::asio;
using namespace ::qv::enroll::testing;

// Set explicitly in each context, so the timeout test's steps of 179'000 and 180'000 ms do not
// depend on the default bound.
constexpr std::chrono::milliseconds kBound{180'000};

// Runs one invite on a private io context, with the test playing the invited device at the other
// end of a pipe. Each step ends in settle(), so when start() or reply() returns the invite is
// either waiting for the next message or finished, and the results can be read directly.
struct InviteFixture {
  // Declared first: outlives the frames the io context still holds.
  ::qv::testing::SteppedClock clock;
  asio::io_context io;
  InviterAccount account;
  std::shared_ptr<OfferSessionCell> cell = std::make_shared<OfferSessionCell>("offer cell lock");
  std::shared_ptr<RecordingEnrollListener> heard = std::make_shared<RecordingEnrollListener>();
  // Good only while the invite is still running: the carrier goes away with it, so `sent` has to
  // be read before the reply that ends the conversation.
  PipeCarrier* inviter = nullptr;  // owned by the running invite
  std::unique_ptr<PipeCarrier> target;
  AddDeviceUrl url;
  bool ended = false;

  InviteFixture() {
    OfferSession s = account.offer();
    // Copies the id and keys out of the session before the next line moves it into the cell. The
    // address is a placeholder, since the invite talks over the pipe it is given.
    url = AddDeviceUrl{ports::SocketAddr{"0.0.0.0", 0}, s.enroll_id, s.eph_pub, s.device_pub};
    cell->with([&](auto& c) { c = std::move(s); });
  }
  InviteContext context(bool with_proof = true) {
    InviteContext ctx;
    ctx.offer_url = build_add_device_url(url);
    ctx.offerer_name = "desk";
    ctx.offerer_device_type = "desktop";
    ctx.offerer_account_id = std::string(64, 'a');
    // The key is random for each context, so a test that wants to recompute the proof has to copy
    // it before handing the context over.
    if (with_proof) ctx.proof_identity = InviteProofIdentity{std::string(64, 'd'), crypto::random_secret(32)};
    ctx.response_bound = kBound;
    // The same cell the fixture holds, which lets offer_armed() see whether the invite took the
    // session.
    ctx.session = cell;
    ctx.approval = std::make_shared<ApprovalCell>();
    ctx.stop = std::make_shared<std::atomic<bool>>(false);
    ctx.listener = heard;
    ctx.enroll_id = url.enroll_id;
    return ctx;
  }
  void start(InviteContext ctx) {
    auto [mine, theirs] = pipe_pair();
    inviter = mine.get();
    target = std::move(theirs);
    // The context and carrier are moved into the closure and from there into the invite. `ended`
    // is set only after the invite has returned normally, so it tells a finished conversation from
    // one still waiting.
    asio::co_spawn(io, [this, ctx = std::move(ctx), carrier = std::move(mine)]() mutable -> asio::awaitable<void> {
      auto run = run_account_invite(std::move(ctx), std::move(carrier), clock);
      co_await std::move(run);
      ended = true;
    }, asio::detached);
    settle();
  }
  void reply(EnrollWireMessage m) {
    (void)target->send(m);  // the pipe delivers as it is called: nothing to await
    settle();
  }
  void settle() {
    // The bound keeps a handler that always reschedules itself from hanging the test.
    for (int i = 0; i < 1000; ++i) {
      // An io context that ran out of work counts as stopped, and poll() would then return 0
      // without running anything posted since.
      io.restart();
      if (io.poll() == 0) return;
    }
  }
  bool offer_armed() const { return cell->with([](const auto& c) { return c.has_value(); }); }
  // The latest failure's text, or an empty string when none was reported.
  std::string failure() const { return heard->failed.empty() ? std::string() : heard->failed.back().text; }
};

TEST(AccountInvite, TheInviteCarriesTheOffersParametersAndTheOfferersTexts) {
  InviteFixture f;
  f.start(f.context());
  ASSERT_EQ(f.inviter->sent.size(), 1u);
  const auto& invite = std::get<EnrollInvite>(f.inviter->sent[0]);
  EXPECT_EQ(invite, (EnrollInvite{crypto::hex_lower(f.url.enroll_id), crypto::hex_lower(f.url.e_eph_pub),
                                  crypto::hex_lower(f.url.e_device_pub), "desk", "desktop", std::string(64, 'a')}));
}

TEST(AccountInvite, EachReplyShortOfAnAcceptedHelloEndsTheInviteAndLeavesTheOfferArmed) {
  const std::string nonce = std::string(32, '5');
  struct Case {
    const char* name;
    std::vector<EnrollWireMessage> replies;
    std::optional<std::string> failure;  // none: a decline
  };
  // The abort reasons differ between the two declines, yet both must be heard as the same
  // "declined". The second challenge must end like an unrelated message, because only the first
  // one is answered.
  const std::vector<Case> cases = {
      {"a decline", {EnrollAbort{"x", "invite-declined"}}, std::nullopt},
      {"a decline after the proof", {EnrollInviteChallenge{nonce}, EnrollAbort{"x", "whatever"}}, std::nullopt},
      {"a second challenge", {EnrollInviteChallenge{nonce}, EnrollInviteChallenge{nonce}},
       "unexpected reply to enrollment invite"},
      {"another message", {EnrollBootstrap{}}, "unexpected reply to enrollment invite"},
      {"a hello that does not decode", {EnrollHello{"zz", "", "", "", "", "", ""}}, "bad enrollId (need 16-byte hex)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InviteFixture f;
    f.start(f.context());
    for (const auto& m : c.replies) f.reply(m);
    // Checked before the outcome: an invite still waiting would also leave the offer armed and
    // prove nothing.
    ASSERT_TRUE(f.ended);
    if (c.failure) {
      EXPECT_EQ(f.failure(), *c.failure);
      EXPECT_TRUE(f.heard->aborted.empty());
    } else {
      EXPECT_EQ(f.heard->aborted, std::vector<std::string>{"declined"});
      EXPECT_TRUE(f.heard->failed.empty());
    }
    // The undecodable hello comes closest to taking the session, and this holds for it only
    // because decoding comes first.
    EXPECT_TRUE(f.offer_armed());
  }
}

TEST(AccountInvite, TheProofIsTheMacOverTheChallengeAndTheOfferOrEmptyWhenItCannotBeMade) {
  struct Case {
    const char* name;
    std::string nonce;
    bool with_identity;
    bool proven;
  };
  const std::vector<Case> cases = {
      {"a 16-byte nonce", std::string(32, 'c'), true, true},
      {"31 hex digits", std::string(31, 'c'), true, false},
      {"32 characters that are not hex", std::string(32, 'g'), true, false},
      {"no pairing with the target", std::string(32, 'c'), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InviteFixture f;
    auto ctx = f.context(c.with_identity);
    // Copied before the context is moved into the invite, as the expected tag is computed with the
    // same key below. Without an identity it stays empty and unused.
    const auto key = ctx.proof_identity ? ctx.proof_identity->pairing_key.clone() : crypto::SecretBytes{};
    f.start(std::move(ctx));
    f.reply(EnrollInviteChallenge{c.nonce});
    // The invite is message 0 and the proof message 1. There are two messages in the unproven
    // cases as well, since an empty proof is still sent.
    ASSERT_EQ(f.inviter->sent.size(), 2u);
    const auto& proof = std::get<EnrollInviteProof>(f.inviter->sent[1]);
    if (!c.proven) {
      EXPECT_EQ(proof, EnrollInviteProof{});
      continue;
    }
    EXPECT_EQ(proof.device_id, std::string(64, 'd'));
    // Safe to dereference here: the only proven case has 32 times the digit c, which decodes to 16
    // bytes of 0xcc.
    const auto nonce = *crypto::hex_decode_array<16>(c.nonce);
    EXPECT_EQ(proof.proof, crypto::hex_lower(invite_proof_mac(key.key(), nonce, f.url.enroll_id, f.url.e_eph_pub,
                                                              f.url.e_device_pub, proof.device_id)));
  }
}

TEST(AccountInvite, OneChangedByteOfAnyInputChangesTheProof) {
  const auto key = crypto::random_array<32>();
  const auto nonce = crypto::random_array<16>();
  const auto id = crypto::random_array<16>();
  const auto eph = crypto::random_array<32>();
  const auto dev = crypto::random_array<32>();
  const std::string device_id(64, 'e');
  const auto base = invite_proof_mac(key, nonce, id, eph, dev, device_id);
  EXPECT_EQ(base, invite_proof_mac(key, nonce, id, eph, dev, device_id));
  // Takes its argument by value, so the originals stay intact for the next comparison. It works on
  // the byte arrays and on the id text alike, where flipping the lowest bit turns 'e' into 'd'.
  const auto flipped = [](auto v, std::size_t i) {
    v[i] ^= 1;
    return v;
  };
  // The first and last byte of the 16-byte nonce and enroll id. In the 32-byte keys and the
  // 64-character device id, index 15 lies inside.
  for (std::size_t i : {std::size_t{0}, std::size_t{15}}) {
    EXPECT_NE(base, invite_proof_mac(flipped(key, i), nonce, id, eph, dev, device_id));
    EXPECT_NE(base, invite_proof_mac(key, flipped(nonce, i), id, eph, dev, device_id));
    EXPECT_NE(base, invite_proof_mac(key, nonce, flipped(id, i), eph, dev, device_id));
    EXPECT_NE(base, invite_proof_mac(key, nonce, id, flipped(eph, i), dev, device_id));
    EXPECT_NE(base, invite_proof_mac(key, nonce, id, eph, flipped(dev, i), device_id));
    EXPECT_NE(base, invite_proof_mac(key, nonce, id, eph, dev, flipped(device_id, i)));
  }
}

TEST(AccountInvite, ASilentTargetTimesOutAtTheResponseBoundAndOneThatAnswersJustBeforeIsServed) {
  InviteFixture late;
  late.start(late.context());
  // One second short of the bound, so the invite must still be waiting and able to take the reply
  // that follows.
  late.clock.advance(179'000);
  late.settle();
  EXPECT_FALSE(late.ended);
  late.reply(EnrollAbort{"x", "invite-declined"});
  EXPECT_EQ(late.heard->aborted, std::vector<std::string>{"declined"});

  InviteFixture silent;
  silent.start(silent.context());
  // Exactly the bound is already too late: the wait ends when the clock reaches the deadline, not
  // after it.
  silent.clock.advance(180'000);
  silent.settle();
  ASSERT_TRUE(silent.ended);
  EXPECT_EQ(silent.failure(), "enrollment invite response timed out");
  EXPECT_EQ(silent.heard->failed.back().kind, ErrorKind::Transport);
  EXPECT_TRUE(silent.offer_armed());
}

TEST(AccountInvite, AHelloAfterTheOfferWasTakenFailsAsConsumedAndASentFailureIsReported) {
  InviteFixture f;
  // The cell is emptied before the invite starts. It is still sent, because it is built from the
  // URL; the missing session is noticed only once a hello has decoded.
  f.cell->with([](auto& c) { c.reset(); });
  f.start(f.context());
  const EnrollIdentity joiner = fresh_enroll_identity();
  // Made from the same URL, so the hello built from it is well formed and gets past decoding to
  // the check for the session.
  auto st = *new_joiner_state(f.url, joiner, "desktop", "desktop");
  f.reply(EnrollHello{crypto::hex_lower(st.enroll_id), crypto::hex_lower(st.eph_pub), crypto::hex_lower(joiner.device_pub),
                      crypto::hex_lower(joiner.x25519_pub), "desktop", "desktop", crypto::hex_lower(st.code_commit)});
  ASSERT_TRUE(f.ended);
  EXPECT_EQ(f.failure(), "enrollment offer already consumed");

  InviteFixture g;
  // Set up by hand instead of through start(), because the carrier must be told to fail before the
  // invite makes its first send.
  auto [mine, theirs] = pipe_pair();
  mine->fail_sends_after = 0;
  g.target = std::move(theirs);
  asio::co_spawn(g.io, run_account_invite(g.context(), std::move(mine), g.clock), asio::detached);
  g.settle();
  // The carrier's own error text reaches the listener unchanged.
  EXPECT_EQ(g.failure(), "enroll send: gone");
  EXPECT_TRUE(g.offer_armed());
}

}  // namespace detail_account_invite_test
}  // namespace qv::enroll
