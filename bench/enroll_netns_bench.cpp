// Adding a device by its six digits between two qv-invoke hosts in two
// network namespaces joined by a veth pair, on the real enrollment port:
// from the joiner's begin (the offer already heard, the code picked) to its
// "onEnrollmentCompleted" (enroll_ms) and on until both hosts' rosters list
// the new device (to_rosters_ms), less the wait for the approval (from the
// inviter's "onSasReady" to its approve_joiner going out), against the bare
// work the exchange is made of, in the same run: its cryptography on both
// sides and the install of the account into a fresh data folder's key store.
// enroll_vs_bare and rosters_vs_bare are the ratios (the aim is at most 1.3); the hosts, their
// cores and the offer are made before the clock starts. Skipped with a line
// saying why where namespaces cannot be made.
#include <benchmark/benchmark.h>

#include <chrono>
#include <expected>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/enroll_bare_crypto.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/random.h"
#include "core/identity/cert/cert_body.h"
#include "core/identity/cert/device_cert.h"
#include "core/identity/keystore/device_keystore.h"
#include "core/identity/state/identity_context.h"
#include "core/identity/state/identity_slot.h"
#include "core/services/enroll/credential_envelope.h"
#include "testing/account_install.h"
#include "testing/fake_host_key_store.h"
#include "testing/netns_pair.h"
#include "testing/qv-invoke/invoke_process.h"
#include "testing/temp_dir.h"

namespace qv::bench_enroll_netns {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kStepWaitMs = 120'000;

// qv-invoke of the same build tree.
fs::path invoke_program() {
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "testing" / "qv-invoke";
}

void skip(benchmark::State& state, const std::string& why) {
  std::printf("enrollment over the veth pair: skipped, %s\n", why.substr(0, 4000).c_str());
  state.SkipWithError(why.substr(0, 200).c_str());
}

struct InvokeHost {
  testing::TempDir home;
  std::optional<testing::InvokeProcess> p;
  int id = 1;
  Json call(const std::string& cmd, const std::string& args = "") {
    return Json::parse(p->call(id++, cmd, args).back(), nullptr, false);
  }
  std::optional<std::string> ok_text(const std::string& cmd, const std::string& args = "") {
    auto a = call(cmd, args);
    if (!a.is_object() || !a.contains("ok") || !a["ok"].is_string()) return std::nullopt;
    return a["ok"].get<std::string>();
  }
};

// Whether `host`'s roster (list_devices) holds `device_id`.
bool roster_lists(InvokeHost& host, const std::string& device_id) {
  const Json a = host.call("list_devices");
  if (!a.is_object() || !a.contains("ok")) return false;
  const Json list = a["ok"].is_string() ? Json::parse(a["ok"].get<std::string>(), nullptr, false) : a["ok"];
  if (!list.is_array()) return false;
  for (const Json& d : list)
    if (d.is_object() && d.value("deviceId", "") == device_id) return true;
  return false;
}

struct EnrollTimes {
  Clock::duration to_completed{};     // to the joiner's onEnrollmentCompleted
  Clock::duration to_both_rosters{};  // until both rosters list the new device
};

// One enrollment between fresh hosts: the times it took, less the approval's
// wait, or why it did not complete.
std::expected<EnrollTimes, std::string> enroll_once(const testing::NetnsPair& pair) {
  InvokeHost x, y;
  for (InvokeHost* h : {&x, &y}) {
    testing::InvokeOptions quiet;
    quiet.stderr_file = h->home.path() / "host.log";
    h->p.emplace(h->home.path(), testing::NetnsPair::in_ns(h == &x ? pair.a() : pair.b(), {invoke_program().string()}),
                 quiet);
    if (!h->call("new_core").contains("ok")) return std::unexpected(std::string("new_core failed"));
  }
  if (!x.call("create_account", R"({"displayName":"Desk"})").contains("ok")) return std::unexpected(std::string("create_account failed"));
  if (!y.call("start_enroll_discovery").contains("ok")) return std::unexpected(std::string("start_enroll_discovery failed"));
  const auto offer = x.ok_text("start_enrollment_offer");
  const auto code = x.ok_text("enrollment_offer_code");
  if (!offer || !code) return std::unexpected(std::string("no offer"));
  if (!y.p->next_event("onEnrollOfferSeen", kStepWaitMs)) return std::unexpected(std::string("the offer was not heard"));

  const auto begun = Clock::now();
  const int begin_id = y.id++;
  y.p->send(begin_id, "begin_enrollment_from_code", Json{{"numericCode", *code}, {"enrollId", ""}}.dump());
  auto sas = x.p->next_event("onSasReady", kStepWaitMs);
  const auto words_shown = Clock::now();
  if (!sas) return std::unexpected(std::string("no words on the inviter"));
  const auto approving = Clock::now();
  x.p->send(x.id++, "approve_joiner", Json{{"enrollId", *offer}, {"expectedSas", (*sas)["sas"]}}.dump());
  if (!y.p->next_event("onEnrollmentCompleted", kStepWaitMs)) return std::unexpected(std::string("the joiner did not complete"));
  const auto completed = Clock::now();
  if (!y.p->answer_of(begin_id, kStepWaitMs)) return std::unexpected(std::string("the begin never answered"));
  const auto joined = y.ok_text("get_device_id");
  if (!joined) return std::unexpected(std::string("the joiner has no device id"));
  const auto deadline = Clock::now() + std::chrono::milliseconds(kStepWaitMs);
  while (!(roster_lists(x, *joined) && roster_lists(y, *joined))) {
    if (Clock::now() > deadline) return std::unexpected(std::string("a roster never listed the new device"));
  }
  const auto listed = Clock::now();
  const auto approval_wait = approving - words_shown;
  return EnrollTimes{(completed - begun) - approval_wait, (listed - begun) - approval_wait};
}

// The bare install: an account's first device, then a second device of it
// installed into a fresh folder's key store, as the joiner's install does.
struct BareInstall {
  crypto::Ed25519KeyPair account = crypto::generate_ed25519_keypair();
  crypto::Bytes cert_body;
  std::size_t envelope_plaintext = 0;

  BareInstall() {
    const identity::CertBody b = bench::enroll_cert_body(account.public_key, crypto::generate_ed25519_keypair().public_key);
    cert_body = identity::encode_cert_body(b);
    enroll::EnrollCredentialEnvelope e;
    e.aid = account.public_key;
    e.acct = crypto::random_array<32>();
    e.cert = identity::sign_device_cert(b, account.seed.key());
    e.seed = account.seed.clone();
    e.roster = {e.cert};
    envelope_plaintext = enroll::write_credential_envelope(e)->size();
  }
};

void BM_EnrollByCodeOverVeth(benchmark::State& state) {
  auto made = testing::NetnsPair::create({.ipv4_prefix = "10.79.0."});
  if (!made) return skip(state, made.error());
  auto fake = std::make_shared<testing::FakeHostKeyStore>();
  testing::ScopedHostKeyStore registered(fake);
  const BareInstall bare;
  Clock::duration ours{}, to_rosters{}, reference{};
  for (auto _ : state) {
    auto took = enroll_once(**made);
    if (!took) return skip(state, took.error());
    ours += took->to_completed;
    to_rosters += took->to_both_rosters;

    testing::TempDir inviter_dir, joiner_dir;
    auto inviter_store = identity::open_keystore(inviter_dir.path());
    auto joiner_store = identity::open_keystore(joiner_dir.path());
    if (!inviter_store || !joiner_store) return skip(state, "no key store for the reference");
    identity::IdentitySlot inviter_slot, joiner_slot;
    const identity::IdentityContext inviter{**inviter_store, inviter_slot};
    const identity::IdentityContext joiner{**joiner_store, joiner_slot};
    if (!testing::install_test_account(inviter, crypto::random_array<32>(), "Desk")) return skip(state, "the reference's inviter");
    const auto t0 = Clock::now();
    bench::bare_enroll_crypto(bare.account, bare.cert_body, bare.envelope_plaintext);
    if (auto s = testing::enroll_test_device(inviter, joiner, "desktop"); !s) return skip(state, s.error().text);
    reference += Clock::now() - t0;
  }
  const auto ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["enroll_ms"] = ms(ours);
  state.counters["bare_ms"] = ms(reference);
  state.counters["enroll_vs_bare"] = ms(ours) / ms(reference);
  state.counters["to_rosters_ms"] = ms(to_rosters);
  state.counters["rosters_vs_bare"] = ms(to_rosters) / ms(reference);
}
BENCHMARK(BM_EnrollByCodeOverVeth)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace qv::bench_enroll_netns
