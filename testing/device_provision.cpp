/*
 * Turns data folders into test devices: it opens a folder, installs a new account there or enrolls
 * a second device of an existing one, then fills the rosters. Both routes go through open_device
 * first, and the certificates are read from the slots only after the install or enrollment. A step
 * that fails ends the run, and its error travels up as a Status, gaining a prefix on the way,
 * until run_provision_verb prints it and picks the exit code.
 */
#include "testing/device_provision.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "core/domain/crypto/random.h"
#include "core/identity/keystore/device_keystore.h"
#include "core/identity/roster/roster_shared.h"
#include "core/identity/state/identity_open.h"
#include "core/identity/state/identity_slot.h"
#include "testing/account_install.h"

namespace qv::testing {
namespace detail_device_provision {

// Only the text changes, the rest of the error is kept. Prefixes stack: a folder /tmp/a that
// cannot be created gives "open /tmp/a: create /tmp/a: " and then the system's message.
QvError with_context(const std::string& what, QvError e) {
  e.text = what + ": " + e.text;
  return e;
}

}  // namespace detail_device_provision

using detail_device_provision::with_context;

Result<std::unique_ptr<ProvisionedDevice>> open_device(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The error code decides, not the return value, because create_directories also returns false
  // for a folder that already exists.
  if (ec) return fail(ErrorKind::Io, "create " + dir.string() + ": " + ec.message());
  (void)::chmod(dir.c_str(), 0700);
  auto d = std::make_unique<ProvisionedDevice>();
  auto ks = identity::open_keystore(dir);
  if (!ks) return std::unexpected(std::move(ks.error()));
  // ctx() dereferences the keystore, so it has to be in place before restore_identity is given the
  // context.
  d->keystore = std::move(*ks);
  if (auto s = identity::restore_identity(d->ctx()); !s) return std::unexpected(std::move(s.error()));
  return d;
}

Status provision_data_folder(const std::filesystem::path& dir, const std::string& name) {
  auto d = open_device(dir);
  if (!d) return std::unexpected(with_context("open " + dir.string(), std::move(d.error())));
  const auto seed = crypto::random_array<32>();
  if (auto s = install_test_account((*d)->ctx(), seed, name); !s) {
    return std::unexpected(with_context("provision", std::move(s.error())));
  }
  auto cert = (*d)->slot.current_self_cert();
  // An empty certificate after the install is reported as NoAccount, so the roster step below can
  // dereference it.
  if (!cert) return std::unexpected(with_context("provision", QvError(ErrorKind::NoAccount)));
  if (auto s = add_to_test_roster((*d)->roster, (*d)->ctx(), *cert); !s) {
    return std::unexpected(with_context("roster", std::move(s.error())));
  }
  return Status{};
}

Status join_data_folder(const std::filesystem::path& from, const std::filesystem::path& to, const std::string& name) {
  auto inviter = open_device(from);
  if (!inviter) return std::unexpected(with_context("open " + from.string(), std::move(inviter.error())));
  auto joiner = open_device(to);
  if (!joiner) return std::unexpected(with_context("open " + to.string(), std::move(joiner.error())));
  if (auto s = enroll_test_device((*inviter)->ctx(), (*joiner)->ctx(), name); !s) {
    return std::unexpected(with_context("join", std::move(s.error())));
  }
  auto inviter_cert = (*inviter)->slot.current_self_cert();
  auto joiner_cert = (*joiner)->slot.current_self_cert();
  if (!inviter_cert || !joiner_cert) return std::unexpected(with_context("join", QvError(ErrorKind::NoAccount)));
  // Four additions in all: the inviter's roster gets both certificates, then the joiner's does.
  // The first failure stops the loops and leaves the earlier additions as they are.
  for (auto* d : {inviter->get(), joiner->get()}) {
    for (const auto* cert : {&*inviter_cert, &*joiner_cert}) {
      if (auto s = add_to_test_roster(d->roster, d->ctx(), *cert); !s) {
        return std::unexpected(with_context("roster", std::move(s.error())));
      }
    }
  }
  return Status{};
}

int run_provision_verb(const char* program, int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  Status done;
  if (verb == "provision" && argc == 4) {
    done = provision_data_folder(argv[2], argv[3]);
  } else if (verb == "join" && argc == 5) {
    done = join_data_folder(argv[2], argv[3], argv[4]);
  } else {
    // A known verb with the wrong number of arguments also ends here: "provision DIR" without a
    // name has argc 3, not 4. Nothing has been opened or printed yet.
    return -1;
  }
  if (done) return 0;
  std::fprintf(stderr, "%s: %s\n", program, format_qv_error(done.error()).c_str());
  return 1;
}

}  // namespace qv::testing
