// Adding a device over the simulated BLE medium, from the joiner's command
// to both sides completed: the dial, the offer asked over the link, the
// hello, the words (approved the moment they show), the code reveal, the
// credential envelope, the install and the ack. The reference is the same
// work without the enrollment's own machinery, measured in the same run: the
// same seven lines, of the same sizes and in the same directions, sent over
// the raw conns of a link the same cores dial, the bare crypto of both ends
// (the LAN bench's), the joiner's durable install of an identity of the
// account, and each roster taking the other device's certificate. Both run on fresh cores each iteration (made and settled with the
// timer paused); the time is the process's CPU (the virtual clock's waits
// cost none). The counter clock_steps is how many 50 ms steps each case
// took. Target: at most 1.2 times the reference.
#include <benchmark/benchmark.h>

#include <array>
#include <mutex>

#include "bench/enroll_bare_crypto.h"
#include "bench/medium_steps.h"
#include "core/identity/cert/cert_body.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/services/discovery/unified_registry.h"
#include "core/services/enroll/enroll_listener.h"
#include "core/session/enroll/session_enroll_ble.h"
#include "core/session/session_facade.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "core/transports/ble/ble_link.h"
#include "testing/account_install.h"
#include "testing/ble_cores.h"

namespace {

using namespace qv;
using qv::testing::BleCore;
using qv::testing::BleCores;

// The enrollment's lines over BLE as this build writes them, joiner first:
// bootstrap ask, bootstrap answer, hello, words, confirm, credential, ack.
constexpr std::array<std::size_t, 7> kLineBytes = {68, 228, 423, 126, 140, 1574, 488};
// The credential line's envelope before its seal and hex.
constexpr std::size_t kEnvelopeBytes = (1574 - 80) / 2 - 16;

// What one side hears, thread-safe; approves the words when `approve` is set.
struct Side final : enroll::EnrollListener {
  std::function<void(const std::string&, std::vector<std::string>)> approve;
  std::mutex mu;
  int completed = 0;
  int ended = 0;
  std::string why;  // the first failure or abort
  void on_sas_ready(const std::string& id, const std::vector<std::string>& w) override {
    if (approve) approve(id, w);
  }
  void on_enrollment_completed(const std::string&, const identity::SignedCertBody&) override {
    std::lock_guard l(mu);
    ++completed;
    ++ended;
  }
  void on_enrollment_failed(const std::string&, const QvError& e) override {
    std::lock_guard l(mu);
    if (why.empty()) why = e.text;
    ++ended;
  }
  void on_enrollment_aborted(const std::string&, const std::string& reason) override {
    std::lock_guard l(mu);
    if (why.empty()) why = "aborted: " + reason;
    ++ended;
  }
  void on_enrollment_invite(const std::string&, const std::string&, const std::string&, const std::string&) override {}
  bool done() {
    std::lock_guard l(mu);
    return ended > 0;
  }
};

// A device of an account (A) and a device without one (B), B hearing A.
struct MediumPair {
  BleCores cores{ble::sim::SimMediumConfig{.sighting_interval_ms = 500}};
  BleCore* a = nullptr;
  BleCore* b = nullptr;
  bool ready = false;
  MediumPair() {
    a = &cores.add("A-radio", {}, {.pairing = true});
    crypto::ByteArray<32> seed;
    seed.fill(0x65);
    if (!qv::testing::install_test_account(a->session->identity_context(), seed, "desk")) return;
    cores.reopen(*a);
    b = &cores.add("B-radio", {}, {.pairing = true});
    for (BleCore* c : {a, b}) (void)c->link->start_ble_control("everyone");
    ready = run_until([&] {
      auto routing = nearby::session_nearby_routing_if_made(*b->session);
      if (!routing) return false;
      for (const auto& row : routing->registry().snapshot())
        if (row.ble_token == a->visible_key && row.ble_addr) return true;
      return false;
    });
    steps = 0;
  }
  template <class P>
  bool run_until(P done) {
    return qv::bench::step_medium_until(cores, steps, done);
  }
  std::uint64_t steps = 0;
};

void settle() { qv::bench::settle_medium(); }

// A line of `n` bytes no router consumes.
std::string payload(std::size_t n, char seed) {
  std::string s(n, 'x');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return s;
}

bool add_each_others_cert(BleCore& a, BleCore& b) {
  const auto now = static_cast<std::int64_t>(a.session->clock().unix_ms());
  for (auto [to, from] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    auto cert = from->session->identity().current_self_cert();
    auto roster = session::session_current_roster(*to->session);
    if (!cert || !roster || !*roster || !(*roster)->add_cert(*cert, 1, now)) return false;
  }
  return true;
}

void BM_EnrollOverTheMedium(benchmark::State& state) {
  std::uint64_t completed = 0, steps = 0;
  std::string why;
  for (auto _ : state) {
    state.PauseTiming();
    auto pair = std::make_unique<MediumPair>();
    auto inviter = std::make_shared<Side>();
    auto joiner = std::make_shared<Side>();
    BleCore* a = pair->a;
    inviter->approve = [a](const std::string& id, std::vector<std::string> w) {
      (void)session::approve_enrollment_joiner_ble(*a->session, id, std::move(w));
    };
    const bool armed = pair->ready && session::start_enrollment_offer_ble(*a->session, inviter).has_value();
    settle();
    state.ResumeTiming();
    if (!armed) break;
    if (!session::begin_enrollment_over_ble(*pair->b->session, joiner, a->visible_key, std::nullopt)) break;
    (void)pair->run_until([&] { return inviter->done() && joiner->done(); });
    {
      std::lock_guard l1(inviter->mu);
      std::lock_guard l2(joiner->mu);
      const bool both = inviter->completed == 1 && joiner->completed == 1;
      completed += both;
      if (!both && why.empty())
        why = "inviter: " + (inviter->ended ? inviter->why : "unfinished") + "; joiner: " +
              (joiner->ended ? joiner->why : "unfinished");
    }
    steps += pair->steps;
    state.PauseTiming();
    pair.reset();
    settle();
    state.ResumeTiming();
  }
  if (completed != std::uint64_t(state.iterations()))
    state.SkipWithError(("an enrollment did not complete (" + why + ")").c_str());
  state.counters["clock_steps"] = benchmark::Counter(double(steps), benchmark::Counter::kAvgIterations);
}

void BM_EnrollLinesOverRawConnsReference(benchmark::State& state) {
  std::uint64_t exchanged = 0, steps = 0;
  const crypto::Ed25519KeyPair account = crypto::generate_ed25519_keypair();
  const identity::CertBody body = qv::bench::enroll_cert_body(account.public_key, crypto::generate_ed25519_keypair().public_key);
  const crypto::Bytes cert_body = identity::encode_cert_body(body);
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < kLineBytes.size(); ++i) lines.push_back(payload(kLineBytes[i], char(i)));
  for (auto _ : state) {
    state.PauseTiming();
    auto pair = std::make_unique<MediumPair>();
    settle();
    state.ResumeTiming();
    if (!pair->ready) break;
    BleCore& a = *pair->a;
    BleCore& b = *pair->b;
    if (!b.link->ble_dial_peer("A-radio", false)) break;
    const bool up = pair->run_until([&] {
      return a.link->ble_raw_conn_for("B-radio") && b.link->ble_raw_conn_for("A-radio") &&
             a.link->conn_peer_compat("B-radio") && b.link->conn_peer_compat("A-radio");
    });
    if (!up) break;
    auto at_a = a.link->ble_raw_conn_for("B-radio");
    auto at_b = b.link->ble_raw_conn_for("A-radio");
    bool all = false;
    // The first line is the inbound link's opening line, which the link's
    // first-line routing takes (as it takes the joiner's bootstrap ask).
    all = b.link->write_line(*at_b, lines[0]).has_value();
    for (std::size_t i = 1; i < lines.size() && all; ++i) {
      const bool from_joiner = i % 2 == 0;
      BleCore& writer = from_joiner ? b : a;
      BleCore& reader = from_joiner ? a : b;
      auto& out = from_joiner ? at_b : at_a;
      auto& in = from_joiner ? at_a : at_b;
      if (!writer.link->write_line(*out, lines[i])) {
        all = false;
        break;
      }
      auto got = reader.session->runtime()->block_on(in->recv_line());
      all = got && *got == lines[i];
    }
    qv::bench::bare_enroll_crypto(account, cert_body, kEnvelopeBytes);
    all = all && qv::testing::enroll_test_device(a.session->identity_context(), b.session->identity_context(), "desktop")
                     .has_value();
    // Each roster takes the other's certificate, as the envelope and the ack
    // have them do.
    all = all && add_each_others_cert(a, b);
    exchanged += all;
    steps += pair->steps;
    state.PauseTiming();
    pair.reset();
    settle();
    state.ResumeTiming();
  }
  if (exchanged != std::uint64_t(state.iterations())) state.SkipWithError("the lines did not all arrive");
  state.counters["clock_steps"] = benchmark::Counter(double(steps), benchmark::Counter::kAvgIterations);
}

}  // namespace

BENCHMARK(BM_EnrollOverTheMedium)->MeasureProcessCPUTime()->Iterations(20);
BENCHMARK(BM_EnrollLinesOverRawConnsReference)->MeasureProcessCPUTime()->Iterations(20);
