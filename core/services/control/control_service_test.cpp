/*
 * Drives ControlService against scripted trust records and a manual clock, so the tests choose
 * each secret, salt half and freshness value. A trust record supplies a link secret, an advert
 * supplies the peer's salt half, and the two together key the contexts that seal and open control
 * lines. For a pairing secret the advert therefore has to be handled before a context can be had,
 * which is why several tests begin with one. The later tests pin the rules for taking or refusing
 * an advert, the layout of its MAC, and the helpers that join salts and derive keys.
 */
#include "core/services/control/control_service.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/control_seal/control_seal_frame.h"
#include "core/control_seal/control_seal_frame_format.h"
#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/hmac.h"
#include "core/obs/metrics.h"
#include "core/domain/wire/key/control_seal_key.h"
#include "core/services/control/control_keys.h"
#include "testing/manual_clock.h"

namespace qv::control {
namespace detail_control_service_test {

// Fills the key with b and then overwrites the final byte, so key_of(5) is thirty-one bytes of 5
// followed by 0, not thirty-two 5s. Two keys that share b and differ in `last` test a comparison
// down to its last byte.
crypto::Ed25519PublicKey key_of(std::uint8_t b, std::uint8_t last = 0) {
  crypto::Ed25519PublicKey k{};
  k.fill(b);
  k[31] = last;
  return k;
}

// The same number gives the same secret, so a test can name a secret again without keeping the
// object: secret_of(7) matches a record set as {7, theirs}.
crypto::SecretBytes secret_of(std::uint8_t b) {
  crypto::ByteArray<32> s{};
  s.fill(b);
  return crypto::SecretBytes::copy_of(s);
}

// Pairing and quick-share records the test sets per peer.
class ScriptedRecords final : public TrustRecordSources {
 public:
  // Each value is the fill byte for secret_of and the peer's key. std::less<> lets find take a
  // string_view without building a std::string.
  std::map<std::string, std::pair<std::uint8_t, crypto::Ed25519PublicKey>, std::less<>> pairing, quick;
  std::optional<TrustRecord> pairing_record(std::string_view peer) override { return find(pairing, peer); }
  // The refresh flag is ignored, so tests built on this see which records come back but no pruning
  // or last-seen update.
  std::optional<TrustRecord> quick_share_record(std::string_view peer, bool) override { return find(quick, peer); }

 private:
  static std::optional<TrustRecord> find(const auto& m, std::string_view peer) {
    auto it = m.find(peer);
    if (it == m.end()) return std::nullopt;
    return TrustRecord{TrustRecordKind::Pairing, secret_of(it->second.first), it->second.second};
  }
};

// The key_of pattern for a 16-byte salt half: half_of(0x10, 1) and half_of(0x10, 2) agree in
// fifteen bytes and differ in the last.
SealSaltHalf half_of(std::uint8_t b, std::uint8_t last = 0) {
  SealSaltHalf h{};
  h.fill(b);
  h[15] = last;
  return h;
}

// The clock and the records stand before svc because members are initialised in declaration order
// and svc's initialiser uses both. The records are shared, so an entry a test adds later is seen
// by the service already built.
struct ControlFixture : ::testing::Test {
  testing::ManualClock clock;
  std::shared_ptr<ScriptedRecords> records = std::make_shared<ScriptedRecords>();
  ControlService svc{records, half_of(0x10), clock};
  const std::string peer = std::string(64, 'p');
  const crypto::Ed25519PublicKey mine = key_of(1), theirs = key_of(2);
};

TEST_F(ControlFixture, ContextCacheReusesMovesEvictsAndKeepsTheCounterRising) {
  records->pairing[peer] = {7, theirs};
  // A peer's first half is recorded without a MAC. The change to 0x20 further down needs one,
  // because by then a half is recorded and the peer is paired.
  svc.handle_seal_salt_advert(peer, half_of(0x1f), std::nullopt);
  const auto s7 = secret_of(7);
  auto a = *svc.control_seal_context(peer, s7.key(), mine, theirs);
  auto b = *svc.control_seal_context(peer, secret_of(8).key(), mine, theirs);
  // Same peer, secret and salts: the same context, moved to the end.
  EXPECT_EQ(svc.control_seal_context(peer, s7.key(), mine, theirs), a);
  // No secret is passed here: the service has to find the pairing record itself and arrive at the
  // context made for secret 7.
  EXPECT_EQ(svc.current_control_seal_context(peer, mine), a);
  EXPECT_NE(b, a);
  // A salt change (the peer's next run) gives a new context whose counter
  // continues.
  (void)control::seal_control_message(*a, wires::ControlMessage(wires::LinkPing{}));
  (void)control::seal_control_message(*a, wires::ControlMessage(wires::LinkPing{}));
  // The MAC is keyed with the pairing secret and covers the sender's key, which is theirs because
  // the advert plays one from the peer. The fresh value in the MAC must equal the one in
  // AdvertMac; both read the clock with no advance in between.
  const auto mac = seal_salt_advert_mac(s7.key(), theirs, clock.unix_ms(), half_of(0x20));
  svc.handle_seal_salt_advert(peer, half_of(0x20), AdvertMac{crypto::Bytes(mac.begin(), mac.end()), clock.unix_ms()});
  auto c = *svc.control_seal_context(peer, s7.key(), mine, theirs);
  EXPECT_NE(c, a);
  // Two pings were sealed with a, so its replacement starts at 2 rather than 0.
  EXPECT_EQ(c->send_counter(), 2u);
  EXPECT_EQ(svc.cached_contexts(peer), 2u);  // a's entry was replaced by c
  // Distinct secrets fill the list to four; a fifth evicts the oldest (b).
  for (std::uint8_t s : {9, 10, 11}) svc.control_seal_context(peer, secret_of(s).key(), mine, theirs);
  // Secrets 8 and 7 hold two entries, 9 and 10 make four, and 11 pushes one out. That one is b,
  // which was made before c and not asked for since.
  EXPECT_EQ(svc.cached_contexts(peer), 4u);
  EXPECT_NE(svc.control_seal_context(peer, secret_of(8).key(), mine, theirs), b);
  EXPECT_EQ(svc.cached_contexts(peer), 4u);
}

TEST_F(ControlFixture, DirectionFollowsTheKeysAsBigEndianNumbers) {
  struct Case {
    crypto::Ed25519PublicKey local, peer;
    std::uint8_t want;
  };
  // Equal keys give 0, a larger local key gives 1 and a smaller one 0. In the last case the first
  // byte, 6 against 5, decides although the final bytes are 0 against 255; reading the keys from
  // the other end would give the opposite answer.
  for (const auto& c : {Case{key_of(5), key_of(5), 0}, Case{key_of(5, 2), key_of(5, 1), 1},
                        Case{key_of(5, 1), key_of(5, 2), 0}, Case{key_of(6, 0), key_of(5, 255), 1}}) {
    // Peer and secret are the same in each case, so a new service makes sure that no context
    // cached by an earlier case is handed back. Secret 3 belongs to no record, so the context
    // needs no advert first.
    ControlService fresh(records, half_of(1), clock);
    EXPECT_EQ((*fresh.control_seal_context(peer, secret_of(3).key(), c.local, c.peer))->direction(), c.want);
  }
}

TEST_F(ControlFixture, TrustRecordsComeInPrecedenceOrderAndCertLinksHaveNoSalts) {
  const auto kinds = [&](bool refresh) {
    std::vector<TrustRecordKind> out;
    for (const auto& r : svc.resolve_peer_trust_record(peer, refresh)) out.push_back(r.kind);
    return out;
  };
  EXPECT_TRUE(kinds(false).empty());
  svc.store_cert_link_keys(peer, CertLinkKeys{secret_of(4), key_of(4), {}, {}, {}});
  EXPECT_EQ(kinds(false), (std::vector{TrustRecordKind::CertLink}));
  records->quick[peer] = {5, theirs};
  // The cert link comes before the quick share, although its enum value is the higher one: the
  // order of the list is not the numeric order of the kinds.
  EXPECT_EQ(kinds(true), (std::vector{TrustRecordKind::CertLink, TrustRecordKind::QuickShare}));
  records->pairing[peer] = {6, theirs};
  // The quick-share record is still in the map, yet it is not listed once the pairing record is
  // there.
  EXPECT_EQ(kinds(false), (std::vector{TrustRecordKind::Pairing, TrustRecordKind::CertLink}));
  EXPECT_FALSE(svc.control_seal_salts(peer, secret_of(6).key()));  // the pairing's salts have not come
  svc.handle_seal_salt_advert(peer, half_of(0x20), std::nullopt);
  // 32 bytes are this side's 16-byte half joined with the peer's.
  EXPECT_EQ(svc.control_seal_salts(peer, secret_of(6).key())->size(), 32u);
  // An empty value is an answer, unlike the absent result above: it means this secret is used
  // without salts and there is nothing to wait for. A secret that matches no record, such as 99
  // below, is treated the same way.
  EXPECT_EQ(svc.control_seal_salts(peer, secret_of(4).key()), crypto::Bytes{});  // the cert link's secret
  EXPECT_EQ(svc.control_seal_salts(peer, secret_of(99).key()), crypto::Bytes{});
}

TEST_F(ControlFixture, SealedLinesOpenBothWaysAndNotBackToTheSender) {
  records->pairing[peer] = {7, theirs};
  ControlService other(records, half_of(0x30), clock);
  const std::string me = std::string(64, 'm');
  // Both sides record each other's half, so both join the same salts.
  svc.handle_seal_salt_advert(peer, other.own_half(), std::nullopt);
  other.handle_seal_salt_advert(me, svc.own_half(), std::nullopt);
  // Both services read the same map, so it holds each side's record for the other under a
  // different id, with the same secret 7. Adding this one after the adverts does no harm, since a
  // first half is recorded with or without a pairing.
  records->pairing[me] = {7, mine};
  auto here = *svc.control_seal_context(peer, secret_of(7).key(), mine, theirs);
  // The keys swap places for the other side. With mine filled with 1 and theirs with 2, `here`
  // gets direction 0 and `there` gets direction 1, which is what lets each open the other's frames
  // and refuse its own.
  auto there = *other.control_seal_context(me, secret_of(7).key(), theirs, mine);
  const wires::ControlMessage ping = wires::LinkPing{};
  auto sealed = seal_control_message(*here, ping);
  ASSERT_TRUE(sealed);
  auto opened = open_sealed_control_message(*there, *sealed);
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(*opened, ping);
  EXPECT_FALSE(open_sealed_control_message(*there, *sealed));  // a replay
  EXPECT_FALSE(open_sealed_control_message(*here, *sealed));   // its own direction
  auto back = seal_control_message(*there, ping);
  EXPECT_TRUE(open_sealed_control_message(*here, *back));
}

// Each side's advert to the other, as the link carries it.
void exchange_adverts(ControlService& x, const std::string& x_id, const crypto::Ed25519PublicKey& x_pub,
                      ControlService& y, const std::string& y_id, const crypto::Ed25519PublicKey& y_pub) {
  // x sends to y first, then y to x. An id names the side as the other one knows it, so x_id is
  // the key under which y keeps its record of x.
  for (auto [from, from_id, from_pub, to, to_id] :
       {std::tuple{&x, x_id, x_pub, &y, y_id}, std::tuple{&y, y_id, y_pub, &x, x_id}}) {
    // The receiver's id selects the secret for the MAC, while the sender's own public key is part
    // of what the MAC covers. Mixing up the two sides would make the receiver refuse a changed
    // half.
    const auto adv = from->own_seal_salt_advert(to_id, from_pub);
    const auto half = *crypto::hex_decode(adv.payload.salt);
    std::optional<AdvertMac> mac;
    // The fresh value is read only when a MAC is present; an advert carries both or neither.
    if (adv.payload.mac) mac = AdvertMac{*crypto::hex_decode(*adv.payload.mac), *adv.payload.fresh};
    to->handle_seal_salt_advert(from_id, half, mac);
  }
}

TEST_F(ControlFixture, LinesStillOpenBothWaysAfterOneSideStartsANewSession) {
  const std::string me = std::string(64, 'm');
  // Each side has its own records here, so the second service can be replaced while its pairing
  // record lives on.
  auto other_records = std::make_shared<ScriptedRecords>();
  records->pairing[peer] = {7, theirs};
  other_records->pairing[me] = {7, mine};
  auto other = std::make_unique<ControlService>(other_records, half_of(0x30), clock);
  exchange_adverts(svc, me, mine, *other, peer, theirs);
  const wires::ControlMessage ping = wires::LinkPing{};
  // Contexts are fetched anew on each call, because a changed half leads to a different context;
  // one kept from before the new session would still belong to the old salts.
  const auto both_ways = [&] {
    auto here = *svc.control_seal_context(peer, secret_of(7).key(), mine, theirs);
    auto there = *other->control_seal_context(me, secret_of(7).key(), theirs, mine);
    auto ab = seal_control_message(*here, ping);
    auto ba = seal_control_message(*there, ping);
    return open_sealed_control_message(*there, *ab).has_value() && open_sealed_control_message(*here, *ba).has_value();
  };
  ASSERT_TRUE(both_ways());
  const auto old_salts = svc.recorded_salts(peer);
  // The peer's new core session: a new half, the same pairing record. Its
  // advert carries a MAC, so the changed half is taken.
  other = std::make_unique<ControlService>(other_records, half_of(0x31), clock);
  // Moves the next advert's fresh value on, since a changed half whose fresh value equals the
  // recorded one is refused.
  clock.advance(1);
  // The half of svc has not changed, but it must be sent again: the new service has recorded no
  // half yet.
  exchange_adverts(svc, me, mine, *other, peer, theirs);
  EXPECT_NE(svc.recorded_salts(peer), old_salts);
  EXPECT_TRUE(both_ways());
}

// A pairing key is the same in every run and each run's send counters start
// at 0, so two runs of one pair must never seal two frames under the same
// key and nonce, whenever in the run a line is asked for. The sink keeps the
// key each frame opens under (any salts either run recorded, or none) with
// the frame's nonce.
TEST_F(ControlFixture, TwoRunsOfAPairNeverSealTwoFramesUnderTheSameKeyAndNonce) {
  const std::string me = std::string(64, 'm');
  auto peer_records = std::make_shared<ScriptedRecords>();
  records->pairing[peer] = {7, theirs};
  peer_records->pairing[me] = {7, mine};
  std::vector<crypto::Bytes> frames;
  // Starting with the empty salts means that a frame sealed without any salts is also matched to
  // its key below.
  std::vector<crypto::Bytes> salts_of_runs{crypto::Bytes{}};
  // ASSERT_TRUE returns from the lambda alone, not from the test, and needs the lambda to return
  // void.
  const auto seal_one = [&](ControlService& side, const std::string& to, const crypto::Ed25519PublicKey& own) {
    auto ctx = side.current_control_seal_context(to, own);
    if (!ctx) return;  // the line waits for the salts
    auto sealed = seal_control_message(**ctx, wires::ControlMessage(wires::LinkPing{}));
    ASSERT_TRUE(sealed);
    frames.push_back(*crypto::base64url_decode(std::get<wires::Sealed>(*sealed).payload.frame));
  };
  for (std::uint8_t run : {1, 2}) {
    SCOPED_TRACE(run);
    // New services start their counters again while the secret stays 7. Between the runs only the
    // last byte of each half changes, so the salts alone must keep the keys of the two runs apart.
    ControlService here(records, half_of(0x10, run), clock), there(peer_records, half_of(0x30, run), clock);
    // A line asked for as the link comes up, before either advert is in.
    seal_one(here, peer, mine);
    seal_one(there, me, theirs);
    clock.advance(1);
    exchange_adverts(here, me, mine, there, peer, theirs);
    salts_of_runs.push_back(here.recorded_salts(peer));
    EXPECT_EQ(there.recorded_salts(me), salts_of_runs.back());
    // With the early line left waiting, each side seals at counters 0, 1 and 2 in both runs, so
    // the same counters do come up again under the same pairing secret.
    for (int i = 0; i < 3; ++i) {
      seal_one(here, peer, mine);
      seal_one(there, me, theirs);
    }
  }
  // Without frames the loop below would check nothing and still pass. When the early lines wait
  // there are 2 runs × 2 sides × 3 pings = 12 frames.
  ASSERT_FALSE(frames.empty());
  std::set<std::pair<crypto::Bytes, crypto::AeadNonce>> sink;
  for (const auto& frame : frames) {
    std::optional<crypto::Bytes> opened_by;
    for (const auto& salts : salts_of_runs) {
      // The key is derived here from the secret and each candidate salt value, independently of
      // the contexts, so the sink records what a frame really opens under.
      const auto key = wire::control_seal_key(secret_of(7).key(), salts);
      if (control_seal::open_sealed_control_frame(key.key(), frame))
        opened_by = crypto::Bytes(key.view().begin(), key.view().end());
    }
    ASSERT_TRUE(opened_by);
    // emplace gives false in `second` when the pair is already in the set. Within a run both sides
    // seal under one key, so their nonces must differ even where their counters are equal.
    EXPECT_TRUE(sink.emplace(*opened_by, control_seal::format::nonce_of(frame)).second)
        << "key and nonce met twice at counter " << control_seal::format::read_counter(frame);
  }
}

// The counter is not reset between steps, so callers compare its value before and after a call.
std::uint64_t rejected() { return obs::metrics_counter(obs::names::kAdvertMacRejected)->load(); }

TEST_F(ControlFixture, SealSaltAdvertTable) {
  const auto now = clock.unix_ms();
  const auto day = std::uint64_t{86'400'000};
  const auto k = secret_of(7);
  const auto mac_for = [&](const SealSaltHalf& h, std::uint64_t fresh) {
    auto m = seal_salt_advert_mac(k.key(), theirs, fresh, h);
    return AdvertMac{crypto::Bytes(m.begin(), m.end()), fresh};
  };
  // One advert and the state expected after it. With empty_half set an empty view is sent and
  // `half` goes unused.
  struct Step {
    std::string name;
    bool paired;
    SealSaltHalf half;
    bool empty_half;
    std::optional<AdvertMac> mac;
    // After the step:
    std::optional<SealSaltHalf> recorded;  // none: no half recorded
    std::optional<std::uint64_t> fresh;
    std::uint64_t rejected_delta;
  };
  const auto h1 = half_of(0x40), h2 = half_of(0x41), h3 = half_of(0x42), h4 = half_of(0x43);
  // Its fresh value, now + 5, is later than the recorded now, so the missing last byte is the only
  // reason left to refuse it.
  auto truncated = mac_for(h3, now + 5);
  truncated.mac.resize(31);
  auto wrong = mac_for(h1, now);
  wrong.mac[0] ^= 1;
  // Each inner list runs in order on one service, so a row builds on what the rows before it left.
  // In the first script h2 is recorded with fresh = now; h3 is then refused at now and at now +
  // 86,400,001 ms, and taken at now + 86,400,000 ms, so the 24-hour limit is inclusive.
  const std::vector<std::vector<Step>> scripts = {
      {{"first advert with a wrong MAC still records, without freshness", true, h1, false, wrong, h1, std::nullopt, 0},
       {"then a change with the right MAC is accepted", true, h2, false, mac_for(h2, now), h2, now, 0},
       {"the same half again changes nothing", true, h2, false, std::nullopt, h2, now, 0},
       {"a change with fresh equal to the recorded one is refused", true, h3, false, mac_for(h3, now), h2, now, 1},
       {"a change without a MAC is refused", true, h3, false, std::nullopt, h2, now, 1},
       {"a 31-byte prefix of the right MAC is refused", true, h3, false, truncated, h2, now, 1},
       {"fresh 24 h + 1 ms ahead is refused", true, h3, false, mac_for(h3, now + day + 1), h2, now, 1},
       {"fresh exactly 24 h ahead passes", true, h3, false, mac_for(h3, now + day), h3, now + day, 0},
       {"no half changes nothing", true, h4, true, std::nullopt, h3, now + day, 0}},
      {{"an unpaired peer's first advert", false, h1, false, std::nullopt, h1, std::nullopt, 0},
       {"an unpaired peer's change needs no MAC", false, h2, false, std::nullopt, h2, std::nullopt, 0}},
      {{"a new peer's advert without a half records the own half", false, h1, true, std::nullopt, SealSaltHalf{},
        std::nullopt, 0}},
  };
  for (const auto& script : scripts) {
    // Recorded halves live in the service, so each script gets a new one, and the shared pairing
    // map is cleared with it.
    ControlService s(records, half_of(0x10), clock);
    records->pairing.clear();
    for (const auto& st : script) {
      SCOPED_TRACE(st.name);
      // The record must be in place before the advert is handled, because being paired is what
      // makes a changed half need a MAC.
      if (st.paired) records->pairing[peer] = {7, theirs};
      const auto before = rejected();
      s.handle_seal_salt_advert(peer, st.empty_half ? crypto::ByteView{} : crypto::ByteView(st.half), st.mac);
      EXPECT_EQ(rejected() - before, st.rejected_delta);
      EXPECT_EQ(s.advert_fresh(peer), st.fresh);
      // SealSaltHalf{} in a row marks that the peer has sent no half; the expected salts are then
      // this side's half alone. Each row sets `recorded`, which the dereference below relies on.
      const bool own_only = st.recorded == SealSaltHalf{};
      const auto want = own_only ? join_seal_salts(s.own_half(), {}) : join_seal_salts(s.own_half(), *st.recorded);
      EXPECT_EQ(s.recorded_salts(peer), want);
    }
  }
}

// This device's advert: salt only without a key for the peer, else a MAC over
// label, sender key, fresh (big-endian) and salt, made now under that key.
TEST_F(ControlFixture, OwnAdvertCarriesAMacExactlyWhenThePeerHasAKey) {
  // Puts the message together byte by byte instead of calling seal_salt_advert_mac, so a change of
  // label, field order or byte order there shows up as a mismatch here.
  const auto hmac_of = [&](std::uint8_t key, std::uint64_t fresh, const SealSaltHalf& half) {
    const std::string_view label = "quorvane seal-salt advert v1";
    crypto::Bytes msg(label.begin(), label.end());
    msg.insert(msg.end(), mine.begin(), mine.end());
    // Shifts from 56 down to 0 emit the most significant byte first: 0x0102 becomes six zero
    // bytes, then 01, then 02.
    for (int shift = 56; shift >= 0; shift -= 8) msg.push_back(static_cast<std::uint8_t>(fresh >> shift));
    msg.insert(msg.end(), half.begin(), half.end());
    return crypto::hex_lower(crypto::hmac_sha256(secret_of(key).key(), msg));
  };
  struct Case {
    const char* what;
    std::string peer;
    bool paired;
    bool quick;
    bool mac;
  };
  const Case cases[] = {
      {"no peer named", "", false, false, false},
      {"a peer without a trust record", peer, false, false, false},
      {"a paired peer", peer, true, false, true},
      {"a quick-share peer", peer, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share the fixture's records, so a record left from the case before would give a
    // peer a key it should not have.
    records->pairing.clear();
    records->quick.clear();
    if (c.paired) records->pairing[peer] = {7, theirs};
    if (c.quick) records->quick[peer] = {7, theirs};
    const auto adv = svc.own_seal_salt_advert(c.peer, mine).payload;
    EXPECT_EQ(adv.salt, crypto::hex_lower(half_of(0x10)));
    EXPECT_EQ(adv.mac.has_value(), c.mac);
    EXPECT_EQ(adv.fresh.has_value(), c.mac);
    if (c.mac) {
      EXPECT_EQ(*adv.fresh, clock.unix_ms());
      EXPECT_EQ(*adv.mac, hmac_of(7, clock.unix_ms(), half_of(0x10)));
    }
  }
  records->pairing[peer] = {7, theirs};
  const auto before = svc.own_seal_salt_advert(peer, mine).payload.mac;
  clock.advance(1);
  EXPECT_NE(svc.own_seal_salt_advert(peer, mine).payload.mac, before) << "the MAC ignores fresh";
  ControlService other_salt(records, half_of(0x11), clock);
  // Takes back the 1 ms added above, so the fresh value is again the one behind `before` and the
  // salt is the only input that differs.
  clock.set_unix_ms(clock.unix_ms() - 1);
  EXPECT_NE(other_salt.own_seal_salt_advert(peer, mine).payload.mac, before) << "the MAC ignores the salt";
}

TEST(SealSaltJoin, HalvesDifferingInTheirLastByteJoinTheSameOnBothSides) {
  const auto a = half_of(9, 1), b = half_of(9, 2);
  EXPECT_EQ(join_seal_salts(a, b), join_seal_salts(b, a));
  // Index 15 is the last byte of whichever half was put first. The value 1 shows that a, the
  // smaller one, leads.
  EXPECT_EQ(join_seal_salts(a, b)[15], 1);
  // Equal halves are both kept, so the length stays 32.
  EXPECT_EQ(join_seal_salts(a, a).size(), 32u);
  EXPECT_EQ(join_seal_salts(a, {}), crypto::Bytes(a.begin(), a.end()));
  const crypto::Bytes shorter(a.begin(), a.begin() + 8);
  const auto joined = join_seal_salts(a, shorter);
  EXPECT_EQ(crypto::Bytes(joined.begin(), joined.begin() + 8), shorter);
}

TEST(ControlKeys, EdwardsSharedSecretIsSymmetricAndRefusesPointsOffTheCurve) {
  const auto a = crypto::generate_ed25519_keypair();
  const auto b = crypto::generate_ed25519_keypair();
  // Each side combines its own seed with the other's public key; both must reach the same secret
  // without sending it.
  auto ab = x25519_from_ed25519(a.seed.key(), b.public_key);
  auto ba = x25519_from_ed25519(b.seed.key(), a.public_key);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
  crypto::Ed25519PublicKey off{};
  off.fill(0xff);  // y above the field prime
  auto bad = x25519_from_ed25519(a.seed.key(), off);
  ASSERT_FALSE(bad);
  // Only the start of the message is pinned; what follows the prefix may vary.
  EXPECT_TRUE(bad.error().text.starts_with("offer seal: bad account pubkey: ")) << bad.error().text;
  EXPECT_EQ(ed25519_seed_to_scalar(a.seed.key()).size(), 32u);
}

TEST(ControlKeys, AdvertTagIsEightBytesAndNamesItsEpoch) {
  const crypto::ByteArray<32> key{1}, value{2};
  // The base tag uses epoch 0 and no extra bytes. Each comparison below changes just one of these,
  // so each is shown to affect the tag by itself.
  const auto t0 = hkdf_label_tag_epoch("quorvane test tag v1", key, value, {}, 0);
  EXPECT_EQ(t0.size(), 8u);
  EXPECT_NE(t0, hkdf_label_tag_epoch("quorvane test tag v1", key, value, {}, 1));
  const crypto::Bytes extra{1};
  EXPECT_NE(t0, hkdf_label_tag_epoch("quorvane test tag v1", key, value, extra, 0));
}

}  // namespace detail_control_service_test
}  // namespace qv::control
