/*
 * Runs check_cert_link_candidates against a scripted host, a fake link and a data plane that
 * counts registrations. Each row starts from valid inputs and lets its setup change one thing
 * before the coroutine is polled. A row then ends in one of three ways: refused with an exact
 * error, finished without writing, or still waiting after one sealed reply. That reply is opened
 * from the sender's side, which shows that both ends derive the same key.
 */
#include "core/services/nearby/receive/cert_link_candidates.h"

#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/services/nearby/kex/kex_rung.h"
#include "core/services/nearby/kex/kex_test_devices_internal.h"
#include "core/services/nearby/key_material.h"
#include "core/services/nearby/scripted_nearby_host_internal.h"
#include "core/services/sessions/receiver/receiver_registries.h"
#include "testing/run_awaitable.h"

namespace qv::nearby {
namespace detail_cert_link_candidates_test {

using testing_support::NoDataPlane;
using testing_support::ScriptedHost;

// toupper is undefined for negative values other than EOF, so each character passes through
// unsigned char.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

TEST(CertLinkCandidates, ChecksBeforeTheSessionIsServed) {
  kex_test::TestAccountKeys account;
  auto sender = account.device("Laptop");
  auto me = account.device("Desk");
  // The id and the secret are shared by the rows. That works because each row builds new
  // registries, so an id recorded in one row is no replay in the next.
  const sessions::SessionId sid = crypto::random_array<16>();
  const auto secret = crypto::random_array<32>();
  struct Case {
    const char* name;
    // Runs after the valid inputs are in place and before they are moved into the coroutine.
    std::function<void(ScriptedHost&, CertLinkCandidatesInputs&, sessions::AdmissionContext&)> setup;
    std::string error;      // empty: no refusal
    bool answered = false;  // the driver wrote its (sealed) candidates
    bool registered = false;
  };
  // A session id is 16 bytes, or 32 hex digits: dropping one leaves an odd 31, and cutting to 30
  // leaves 15 whole bytes, so the two rows fail for different reasons. The completed session is
  // registered yet writes nothing, which is why registered and answered are separate flags.
  const std::vector<Case> cases = {
      {"an odd-length session id", [](auto&, CertLinkCandidatesInputs& in, auto&) { in.candidates.session_id.pop_back(); },
       "bad session id in a cert-link BLE candidates"},
      {"a session id of 15 bytes",
       [](auto&, CertLinkCandidatesInputs& in, auto&) { in.candidates.session_id.resize(30); },
       "bad session id in a cert-link BLE candidates"},
      {"candidates seen moments ago, that session still running",
       [&](auto&, auto&, sessions::AdmissionContext& rx) { rx.registries->hello_window.check_and_record(sid); },
       "replayed cert-link candidates"},
      {"a completed session's candidates again: answered by what it left, nobody asked",
       [&](auto&, auto&, sessions::AdmissionContext& rx) { rx.registries->driver_window.insert(sid, 1'000'000); }, "",
       false, true},
      {"a revoked sibling", [](ScriptedHost& host, auto&, auto&) { host.revoked = true; },
       "revoked device on the cert-link lane"},
      {"a sibling revoked on the receiver's list",
       [&](auto&, auto&, sessions::AdmissionContext& rx) { rx.revoked->add(sender->device_id); },
       "revoked device on the cert-link lane"},
      {"a friend's link to a device outside its list",
       [](auto&, CertLinkCandidatesInputs& in, auto&) { in.friend_account = std::string(64, 'f'); },
       "friend session targets a device not in this friend's device ACL"},
      {"an upper-case session id is taken and echoed as sent",
       [](auto&, CertLinkCandidatesInputs& in, auto&) { in.candidates.session_id = upper(in.candidates.session_id); }, "",
       true, true},
      {"no receiver running", [](auto&, CertLinkCandidatesInputs& in, auto&) { in.receiver.reset(); },
       "no receiver is running on this device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = std::make_shared<ScriptedHost>();
    host->credentials = kex_test::credentials_of(me);
    auto data = std::make_shared<NoDataPlane>();
    auto rx = std::make_shared<sessions::AdmissionContext>();
    // The registries and the context share the host's clock, so times written by one can be
    // compared by the other.
    rx->registries = std::make_shared<sessions::ReceiverRegistries>(host->steps);
    rx->data = data;
    rx->revoked = std::make_shared<sessions::RevokedDevices>();
    rx->clock = &host->steps;
    auto link = std::make_shared<qv::testing::FakeControlTransport>();
    CertLinkCandidatesInputs in;
    in.host = host;
    in.receiver = rx;
    in.candidates = wires::Candidates{crypto::hex_lower(sid), {{"lan-host", "10.0.0.9:53318"}}, std::nullopt};
    in.link = link;
    in.link_secret = crypto::SecretBytes::copy_of(secret);
    in.peer_device_key = sender->device_public;
    in.peer_name = "Laptop";
    c.setup(*host, in, *rx);
    // Taken after setup, which may have changed the id, and before the inputs are moved away.
    const std::string sent_id = in.candidates.session_id;
    boost::asio::io_context io;
    std::optional<Status> got;
    qv::testing::spawn_awaitable(io, check_cert_link_candidates(std::move(in)), got);
    // poll runs what is ready and returns, so a driver waiting for the sender leaves got empty
    // instead of blocking the test.
    io.poll();
    // Checked before the rows part ways: a refusal must not leave a session behind in the data
    // plane.
    EXPECT_EQ(data->registered, c.registered ? 1 : 0);
    const auto sent = link->sent();
    if (!c.error.empty()) {
      ASSERT_TRUE(got && !*got);
      EXPECT_EQ(got->error().text, c.error);
      // A refusal is reported to the caller only; the peer reads nothing on the link.
      EXPECT_TRUE(sent.empty());
      continue;
    }
    if (!c.answered) {
      ASSERT_TRUE(got);
      EXPECT_TRUE(*got) << got->error().text;
      EXPECT_TRUE(sent.empty());
      continue;
    }
    // The answer is sealed under the key the sender derives from the link.
    EXPECT_FALSE(got);  // the driver now waits for the sender's rung
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<wires::Sealed>(sent[0]));
    // The sender's key is passed first here, while the receiving code passes its own first. The
    // reply opens only if the derivation gives the same key for either order.
    const crypto::SecretBytes key = cert_link_transfer_key(secret, sid, sender->device_public, me->device_public);
    auto back = std::make_shared<qv::testing::FakeControlTransport>();
    // A second fake link presents the written line as incoming, so the sender's rung can read it.
    back->push(sent[0]);
    auto theirs = new_kex_rung(back, key.key(), sender->device_public, me->device_public, sid);
    ASSERT_TRUE(theirs);
    std::optional<Result<wires::ControlMessage>> opened;
    qv::testing::spawn_awaitable(io, (*theirs)->recv(), opened);
    io.poll();
    ASSERT_TRUE(opened && *opened) << (opened ? opened->error().text : "not opened");
    // The upper-case id decodes to the same bytes, so only the text shows that the reply echoes
    // what was sent.
    EXPECT_EQ(std::get<wires::Candidates>(**opened).session_id, sent_id);
  }
}

}  // namespace detail_cert_link_candidates_test
}  // namespace qv::nearby
