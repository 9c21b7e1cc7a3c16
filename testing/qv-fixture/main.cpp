// qv-fixture: prepares data folders for the command host's sessions with the
// product's own installers.
//
//   qv-fixture provision DIR NAME         a new account; DIR is the data folder
//   qv-fixture join DIR_FROM DIR_TO NAME  a second device of DIR_FROM's account
//                                         in DIR_TO; both rosters hold both
//
// Exits 0 on success; 1 with one line on standard error otherwise.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "core/domain/crypto/random.h"
#include "core/identity/keystore/device_keystore.h"
#include "core/identity/roster/roster_shared.h"
#include "core/identity/state/identity_open.h"
#include "core/identity/state/identity_slot.h"
#include "testing/account_install.h"

namespace {

// One data folder opened as a core would open its identity.
struct FixtureDevice {
  std::shared_ptr<qv::identity::DeviceKeystore> keystore;
  qv::identity::IdentitySlot slot;
  qv::identity::RosterSlot roster;

  qv::identity::IdentityContext ctx() { return qv::identity::IdentityContext{*keystore, slot, qv::system_clock()}; }
};

qv::Result<std::unique_ptr<FixtureDevice>> open_device(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return qv::fail(qv::ErrorKind::Io, "create " + dir.string() + ": " + ec.message());
  (void)::chmod(dir.c_str(), 0700);
  auto d = std::make_unique<FixtureDevice>();
  auto ks = qv::identity::open_keystore(dir);
  if (!ks) return std::unexpected(std::move(ks.error()));
  d->keystore = std::move(*ks);
  if (auto s = qv::identity::restore_identity(d->ctx()); !s) return std::unexpected(std::move(s.error()));
  return d;
}

int failed(const std::string& what, const qv::QvError& e) {
  std::fprintf(stderr, "qv-fixture: %s: %s\n", what.c_str(), qv::format_qv_error(e).c_str());
  return 1;
}

int provision(const std::filesystem::path& dir, const std::string& name) {
  auto d = open_device(dir);
  if (!d) return failed("open " + dir.string(), d.error());
  const auto seed = qv::crypto::random_array<32>();
  if (auto s = qv::testing::install_test_account((*d)->ctx(), seed, name); !s) return failed("provision", s.error());
  auto cert = (*d)->slot.current_self_cert();
  if (!cert) return failed("provision", qv::QvError(qv::ErrorKind::NoAccount));
  if (auto s = qv::testing::add_to_test_roster((*d)->roster, (*d)->ctx(), *cert); !s) return failed("roster", s.error());
  return 0;
}

int join(const std::filesystem::path& from, const std::filesystem::path& to, const std::string& name) {
  auto inviter = open_device(from);
  if (!inviter) return failed("open " + from.string(), inviter.error());
  auto joiner = open_device(to);
  if (!joiner) return failed("open " + to.string(), joiner.error());
  if (auto s = qv::testing::enroll_test_device((*inviter)->ctx(), (*joiner)->ctx(), name); !s) return failed("join", s.error());
  auto inviter_cert = (*inviter)->slot.current_self_cert();
  auto joiner_cert = (*joiner)->slot.current_self_cert();
  if (!inviter_cert || !joiner_cert) return failed("join", qv::QvError(qv::ErrorKind::NoAccount));
  for (auto* d : {inviter->get(), joiner->get()}) {
    for (const auto* cert : {&*inviter_cert, &*joiner_cert}) {
      if (auto s = qv::testing::add_to_test_roster(d->roster, d->ctx(), *cert); !s) return failed("roster", s.error());
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "provision" && argc == 4) return provision(argv[2], argv[3]);
  if (verb == "join" && argc == 5) return join(argv[2], argv[3], argv[4]);
  std::fprintf(stderr, "usage: qv-fixture provision DIR NAME | join DIR_FROM DIR_TO NAME\n");
  return 2;
}
