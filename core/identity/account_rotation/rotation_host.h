// What the account-key rotation and its installation need of the core
// session that runs them. A port: the session implements it over its own
// slots, server link and services; tests implement it over plain objects.
//
// Every method may be called from a plain thread (the removal command's
// offload thread, a delivery thread) and may block. None is called with a
// lock of the rotation held.
//
// Lifetime: a delivery thread keeps only a weak reference to the host and may
// lock it after the session began to close. The session hands the rotation a
// pointer that shares ownership with the session itself (an aliasing
// shared_ptr to its host member), so a locked host always has its session
// alive, and answers stopping() once it closes.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include "core/domain/error.h"
#include "core/domain/error_code.h"
#include "core/identity/cert/device_cert.h"
#include "core/identity/roster/roster_store.h"
#include "core/identity/rotation/account_rotate_wire.h"
#include "core/identity/state/identity_context.h"
#include "core/identity/views/rotation_views.h"

namespace qv::identity {

// A device that stays in the account through a rotation, with the
// certificate the new account key issued for it.
struct KeptDevice {
  std::string device_id;
  SignedCertBody new_cert;
};

// The account server's refusal of a key-chain link: the server's code text
// ("key_chain_conflict"), the catalogue code it maps to (0 when none), and
// the refusal as the server link reports it.
struct KeyChainRefusal {
  std::string server_code;
  ErrorCode error_code = 0;
  QvError error;
};

class AccountRotationHost {
 public:
  virtual ~AccountRotationHost() = default;

  // The session's key store, identity slot and clock.
  virtual IdentityContext identity() = 0;

  // The session's shared roster (opened on first use); NoAccount without an
  // account.
  virtual Result<std::shared_ptr<RosterStore>> current_roster() = 0;

  // Drops the cached roster, so the next reader opens it again under the
  // account key now in the key store.
  virtual void drop_cached_roster() = 0;

  // Posts `record` as the account's next key-chain link, blocking on the
  // core runtime until the server answers.
  virtual std::expected<void, KeyChainRefusal> post_removal_key_chain(const AccountRotateWire& record) = 0;

  // The removal's remaining server and roster steps for the kept devices
  // other than this one. Failures are the host's to log.
  virtual void removal_key_chain_step(std::span<const KeptDevice> others) = 0;

  // Whether the unified device list has seen `device_id` on any carrier lately.
  virtual bool device_sighted(std::string_view device_id) = 0;

  // The live receiver sessions, for the rotation hand-over.
  virtual std::vector<std::shared_ptr<RotationHandOverTarget>> live_receivers() = 0;

  // Tells the roster listener the roster changed.
  virtual void notify_roster_listener() = 0;

  // The running session's account-bound services pick up the new account key.
  virtual void account_key_changed() = 0;

  // Re-seals the recovery escrow under the new account key, when the key
  // store holds recovery material. Failures are the host's to log.
  virtual void rewrap_recovery_escrow() = 0;

  // Removes the unfinished-account mark; failures are the host's to log.
  virtual void clear_unfinished_account_mark() = 0;

  // True once the session is closing: work started for it ends quietly.
  virtual bool stopping() { return false; }

  // Delivers the newest rotation records to `sibling` now (the seed-epoch
  // exchange). Runs on a delivery thread of its own.
  virtual Status deliver_rotation_to_sibling(std::string_view sibling) = 0;
};

}  // namespace qv::identity
