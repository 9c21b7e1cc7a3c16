// Adding a device between two core sessions of this process over loopback
// TCP: the offer a device of the account shows, the join of a device without
// one, and what either leaves behind when it does not complete.
#include "core/session/enroll/session_enroll.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/identity/cert/cert_body.h"
#include "core/identity/key_id.h"
#include "core/identity/state/provisioning.h"
#include "core/services/accounts/account_summary.h"
#include "core/session/core_session.h"
#include "core/session/enroll/enroll_session_test_support_internal.h"
#include "core/session/session_facade.h"
#include "core/session/wipe_this_device.h"
#include "testing/account_install.h"
#include "testing/eventually.h"
#include "testing/fake_host_key_store.h"
#include "testing/temp_dir.h"

namespace qv::session {
namespace session_enroll_net_test_detail {

using qv::testing::eventually;

// What one side's user sees; the inviter's may approve the words it is shown
// (or other words) the moment they appear.
using Heard = qv::session::testing::HeardEnrollment;

std::set<std::string> roster_ids(CoreSession& core) {
  std::set<std::string> ids;
  auto roster = session_current_roster(core);
  if (!roster || !*roster) return ids;
  for (const auto& c : identity::roster_device_list(**roster)) {
    if (auto body = identity::decode_cert_body(c.body)) ids.insert(identity::key_id_hex(body->did));
  }
  return ids;
}

bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

std::uint16_t port_of(const std::string& url) {
  // qv-enroll://v1/<id>/127.0.0.1:<port>/...
  const auto colon = url.find(':', url.find("127.0.0.1"));
  return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
}

class SessionEnrollNet : public ::testing::Test {
 protected:
  void SetUp() override {
    inviter_ = open("inviter");
    ASSERT_TRUE(inviter_);
    crypto::ByteArray<32> seed;
    seed.fill(0x64);
    ASSERT_TRUE(qv::testing::install_test_account(inviter_->identity_context(), seed, "desk"));
    inviter_.reset();
    inviter_ = open("inviter");
    joiner_ = open("joiner");
    ASSERT_TRUE(inviter_ && joiner_);
  }

  std::shared_ptr<CoreSession> open(const std::string& name) {
    CoreSessionOptions o;
    o.scratch_parent = dirs_.path() / "scratch";
    // Any free port for the offer; the beacon's port is one no other device
    // of these tests listens on.
    o.enroll_ports.listener = 0;
    o.enroll_ports.beacon = 53391;
    auto core = open_core_session(dirs_.path() / name, o);
    EXPECT_TRUE(core) << (core ? "" : core.error().text);
    return core ? *core : nullptr;
  }

  // The inviter's user approves what `approve` makes of the words shown.
  std::shared_ptr<Heard> inviter_user(std::function<std::vector<std::string>(std::vector<std::string>)> approve) {
    auto heard = std::make_shared<Heard>();
    heard->on_words = [this, approve](const std::string& id, std::vector<std::string> words) {
      (void)approve_enrollment_joiner(*inviter_, id, approve(std::move(words)));
    };
    return heard;
  }

  std::shared_ptr<qv::testing::FakeHostKeyStore> host_ = std::make_shared<qv::testing::FakeHostKeyStore>();
  qv::testing::ScopedHostKeyStore scoped_{host_};
  qv::testing::TempDir dirs_;
  std::shared_ptr<CoreSession> inviter_;
  std::shared_ptr<CoreSession> joiner_;
};

TEST_F(SessionEnrollNet, AJoinByQrInstallsTheAccountAndEachRosterListsBothDevices) {
  auto inviter = inviter_user([](auto words) { return words; });
  auto offer = start_enrollment_offer(*inviter_, inviter, "127.0.0.1");
  ASSERT_TRUE(offer) << offer.error().text;
  EXPECT_EQ((*offer)->code.size(), 6u);
  auto joiner = std::make_shared<Heard>();
  auto id = begin_enrollment_from_qr(*joiner_, joiner, (*offer)->url);
  ASSERT_TRUE(id) << id.error().text;
  EXPECT_EQ(*id, (*offer)->enroll_id_hex());

  ASSERT_TRUE(eventually([&] { return inviter->ended() && joiner->ended(); }));
  ASSERT_EQ(joiner->completed.size(), 1u) << joiner->first_failure();
  ASSERT_EQ(inviter->completed.size(), 1u);
  ASSERT_EQ(joiner->sas.size(), 1u);
  EXPECT_EQ(joiner->sas, inviter->sas);
  EXPECT_EQ(joiner->completed[0], inviter->completed[0]);

  // The joiner holds the account and the certificate it was issued, and both
  // rosters list both devices.
  EXPECT_EQ(joiner_->identity().current_account_id()->text(), inviter_->identity().current_account_id()->text());
  EXPECT_EQ(joiner_->identity().current_self_cert(), joiner->completed[0]);
  const std::set<std::string> both{inviter_->identity().current_device_id()->text(),
                                   joiner_->identity().current_device_id()->text()};
  EXPECT_EQ(roster_ids(*joiner_), both);
  EXPECT_EQ(roster_ids(*inviter_), both);
}

TEST_F(SessionEnrollNet, AJoinThatDoesNotCompleteLeavesTheJoinerWithoutAnAccount) {
  struct Case {
    std::string what;
    std::function<std::vector<std::string>(std::vector<std::string>)> approve;  // nullptr: no approval
    bool joiner_cancels;
    std::string joiner_abort;
  };
  const Case cases[] = {
      {"words in another order", [](auto w) { std::swap(w[0], w[1]); return w; }, false, "sas-mismatch"},
      {"words in upper case", [](auto w) { for (auto& c : w[2]) c = static_cast<char>(std::toupper(c)); return w; },
       false, "sas-mismatch"},
      {"the joiner cancels at the words", nullptr, true, "cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto inviter = c.approve ? inviter_user(c.approve) : std::make_shared<Heard>();
    auto offer = start_enrollment_offer(*inviter_, inviter, "127.0.0.1");
    ASSERT_TRUE(offer) << offer.error().text;
    auto joiner = std::make_shared<Heard>();
    if (c.joiner_cancels) joiner->on_words = [this](const std::string&, auto) { cancel_enroll_join(*joiner_); };
    ASSERT_TRUE(begin_enrollment_from_qr(*joiner_, joiner, (*offer)->url));
    ASSERT_TRUE(eventually([&] { return joiner->ended(); }));
    EXPECT_EQ(joiner->aborts(), std::vector<std::string>{c.joiner_abort});
    EXPECT_TRUE(joiner->completed.empty());
    EXPECT_FALSE(joiner_->identity().current_account_id());
    EXPECT_FALSE(identity::account_installed(joiner_->identity_context()));
    EXPECT_FALSE(std::filesystem::exists(dirs_ / "joiner" / "self_cert.bin"));
    stop_live_enroll_offer(*inviter_);
  }
  // The inviter's roster took nobody.
  EXPECT_EQ(roster_ids(*inviter_), std::set<std::string>{inviter_->identity().current_device_id()->text()});
}

TEST_F(SessionEnrollNet, OperationsRefuseWhatDoesNotFitTheOfferOrTheDevice) {
  const auto text = [](const auto& r) { return r ? std::string("(ok)") : r.error().text; };
  const auto kind = [](const auto& r) { return r ? ErrorKind::Internal : r.error().kind; };
  auto heard = std::make_shared<Heard>();
  const std::vector<std::string> six(6, "abandon");
  EXPECT_EQ(text(approve_enrollment_joiner(*inviter_, std::string(32, '0'), six)), "no active enrollment offer");
  EXPECT_EQ(text(live_enroll_offer(*inviter_)), "no active enrollment offer");
  EXPECT_EQ(kind(start_enrollment_offer(*joiner_, heard, "127.0.0.1")), ErrorKind::NoAccount);

  auto offer = start_enrollment_offer(*inviter_, heard, "127.0.0.1");
  ASSERT_TRUE(offer) << offer.error().text;
  std::string upper = (*offer)->enroll_id_hex();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  const struct {
    std::string id;
    std::vector<std::string> words;
    std::string text;
  } approvals[] = {
      {std::string(32, '0'), six, "enroll_id does not match offer"},
      {upper, six, "enroll_id does not match offer"},
      {(*offer)->enroll_id_hex(), std::vector<std::string>(5, "abandon"), "SAS must be 6 words"},
      {(*offer)->enroll_id_hex(), six, "(ok)"},
  };
  for (const auto& a : approvals) {
    SCOPED_TRACE(a.id);
    EXPECT_EQ(text(approve_enrollment_joiner(*inviter_, a.id, a.words)), a.text);
  }
  // A device of an account does not join another; a QR that is none is refused.
  EXPECT_EQ(kind(begin_enrollment_from_qr(*inviter_, heard, (*offer)->url)), ErrorKind::AccountExists);
  EXPECT_EQ(kind(begin_enrollment_from_code(*inviter_, heard, (*offer)->code, "")), ErrorKind::AccountExists);
  EXPECT_EQ(text(begin_enrollment_from_qr(*joiner_, heard, "https://example.com/")), "enroll QR: bad scheme");
  EXPECT_EQ(text(begin_enrollment_from_code(*joiner_, heard, "12345", "")), "numeric_code must be 6 digits");
  EXPECT_EQ(text(begin_enrollment_from_code(*joiner_, heard, (*offer)->code, "")),
            "no enrollment offer matches that code (is the other device showing one?)");
}

TEST_F(SessionEnrollNet, ASecondOfferStopsTheFirstAndClosesItsListenerFirst) {
  auto heard = std::make_shared<Heard>();
  auto first = start_enrollment_offer(*inviter_, heard, "127.0.0.1");
  ASSERT_TRUE(first) << first.error().text;
  const std::uint16_t first_port = port_of((*first)->url);
  ASSERT_TRUE(accepts_connections(first_port));
  auto second = start_enrollment_offer(*inviter_, heard, "127.0.0.1");
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_FALSE(accepts_connections(first_port));
  EXPECT_NE((*second)->enroll_id, (*first)->enroll_id);
  EXPECT_EQ((*live_enroll_offer(*inviter_))->url, (*second)->url);
  stop_live_enroll_offer(*inviter_);
  EXPECT_FALSE(accepts_connections(port_of((*second)->url)));
  EXPECT_EQ(live_enroll_offer(*inviter_).error().text, "no active enrollment offer");
}

TEST_F(SessionEnrollNet, AWipeEndsTheOfferSoNothingHandsOutTheWipedAccount) {
  auto heard = std::make_shared<Heard>();
  auto offer = start_enrollment_offer(*inviter_, heard, "127.0.0.1");
  ASSERT_TRUE(offer) << offer.error().text;
  const std::uint16_t port = port_of((*offer)->url);
  ASSERT_TRUE(wipe_this_device(*inviter_, {}));
  EXPECT_EQ(live_enroll_offer(*inviter_).error().text, "no active enrollment offer");
  // The listener goes with the offer's task; a joiner that still has the QR
  // finds nothing.
  EXPECT_TRUE(eventually([&] { return !accepts_connections(port); }));
  auto joiner = std::make_shared<Heard>();
  ASSERT_TRUE(begin_enrollment_from_qr(*joiner_, joiner, (*offer)->url));
  ASSERT_TRUE(eventually([&] { return joiner->ended(); }));
  EXPECT_TRUE(joiner->completed.empty());
  EXPECT_FALSE(joiner_->identity().current_account_id());
}

}  // namespace session_enroll_net_test_detail
}  // namespace qv::session
