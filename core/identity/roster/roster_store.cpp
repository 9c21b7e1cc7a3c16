/*
 * Loads, checks, merges and saves the account's device list. A store comes from open, which reads
 * or starts the file and filters its entries; received rosters then pass from merge_sync into
 * merge, and single certificates from add_cert into merge, while update_self replaces an entry
 * directly. Every change runs under the file lock, edits the contents under the roster lock,
 * releases that one and ends in save_locked. Entries are checked before the merge takes either
 * lock.
 */
#include "core/identity/roster/roster_store.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <map>
#include <mutex>
#include <span>
#include <system_error>

#include "core/domain/crypto/ed25519_point.h"
#include "core/identity/cert/cert_body.h"
#include "core/identity/files/read_whole_file.h"
#include "core/identity/key_id.h"
#include "core/identity/roster/roster_diagnostics.h"
#include "core/identity/roster/roster_file_write.h"
#include "core/identity/roster/roster_format.h"
#include "core/identity/roster/roster_names.h"
#include "core/obs/log.h"

namespace qv::identity {
namespace {

namespace fs = std::filesystem;

// One lock per roster.bin in this process, so two stores opened on one folder
// still write it one after the other. Entries live for the process: there is
// one per account folder ever opened.
std::shared_ptr<RosterStore::FileLock> roster_file_lock(const fs::path& file) {
  // The path is made absolute and lexically normal first, so "./roster.bin" and "x/../roster.bin"
  // give the same key and thus the same lock. If the absolute path can't be found, the path as
  // given is the key. The mutex guards only the map lookup and isn't held while a roster is saved.
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<RosterStore::FileLock>> locks;
  std::error_code ec;
  fs::path abs = fs::absolute(file, ec);
  const std::string key = (ec ? file : abs).lexically_normal().string();
  std::lock_guard lock(mu);
  auto& slot = locks[key];
  if (!slot) slot = std::make_shared<RosterStore::FileLock>(kRosterSaveLockName);
  return slot;
}

// Names the temporary files of concurrent saves apart within this process.

}  // namespace

RosterStore::RosterStore(fs::path data_dir, std::string self_device_id, const crypto::Ed25519PublicKey& account_pub,
                         std::shared_ptr<FileLock> file_lock, RosterContents contents)
    : data_dir_(std::move(data_dir)),
      self_device_id_(std::move(self_device_id)),
      account_pub_(account_pub),
      file_lock_(std::move(file_lock)),
      contents_(kRosterLockName, std::move(contents)) {}

// Works in three stages: the identity is checked without touching the disk, the file is read,
// filtered and written back under the file lock, and the diagnostics are written after that lock
// is released.
Result<std::unique_ptr<RosterStore>> RosterStore::open(const fs::path& data_dir, const RosterIdentity& identity,
                                                       const Clock& clock) {
  auto account_pub = identity.account_public_key();
  if (!account_pub) return std::unexpected(std::move(account_pub.error()));
  auto self_cert = identity.self_cert();
  if (!self_cert) return std::unexpected(std::move(self_cert.error()));
  const auto now = static_cast<std::int64_t>(clock.unix_ms());

  auto self_body = decode_cert_body(self_cert->body);
  if (!self_body) return std::unexpected(std::move(self_body.error()));
  // A certificate from another account ends the open here, before the file is read or rewritten.
  if (self_body->aid != *account_pub) return fail(ErrorKind::Internal, "roster open: self-cert aid != account_pub");
  const std::string self_id = key_id_hex(self_body->did);

  const fs::path file = data_dir / kRosterFileName;
  auto file_lock = roster_file_lock(file);

  struct Opened {
    std::unique_ptr<RosterStore> store;
    std::vector<std::string> dropped;  // diagnostic lines
    Status saved;
  };
  // Held from the read through the write, so a concurrent change of the same
  // file cannot land between them.
  auto opened = file_lock->with([&](std::monostate&) -> Result<Opened> {
    auto read = read_whole_file(file);
    // Only a file that does not exist starts a new roster. Any other read error has to stop the
    // open, because the save further down would replace a roster that is merely unreadable at the
    // moment.
    const bool missing = !read && read.error() == ENOENT;
    if (!read && !missing) return fail(ErrorKind::Io, "read roster: " + std::system_category().message(read.error()));

    RosterContents contents;
    if (missing) {
      contents.version = {1, 1, now, self_id};
      auto own = roster_entry_from_cert(*self_cert, 1, now);
      if (!own) return std::unexpected(std::move(own.error()));
      contents.entries.emplace(self_id, std::move(*own));
    } else {
      auto decoded = decode_roster_file(*read);
      if (!decoded) return std::unexpected(std::move(decoded.error()));
      contents.version = std::move(decoded->version);
      for (auto& e : decoded->entries) {
        std::string id = e.device_id;
        contents.entries.insert_or_assign(std::move(id), std::move(e));
      }
      auto stored = contents.entries.find(self_id);
      // The rebuilt own entry reuses the stored name revision, raised to at least 1, so opening
      // the roster again does not count the revision up: stored 4 stays 4, stored 0 or no entry
      // gives 1. The certificate is always the identity's current one; only the name field is
      // picked between stored and fresh.
      const std::uint64_t r = stored == contents.entries.end() ? 1 : std::max<std::uint64_t>(stored->second.name.rev, 1);
      auto own = roster_entry_from_cert(*self_cert, r, now);
      if (!own) return std::unexpected(std::move(own.error()));
      if (stored != contents.entries.end()) own->name = lww_pick(stored->second.name, own->name);
      contents.entries.insert_or_assign(self_id, std::move(*own));
    }

    Opened o;
    // The store is built before its entries are checked because check_roster_entry takes the
    // account key from a store. Nobody else can reach it yet. The constructor is private, so
    // std::make_unique could not call it.
    o.store.reset(new RosterStore(data_dir, self_id, *account_pub, file_lock, std::move(contents)));
    o.store->contents_.with([&](RosterContents& c) {
      crypto::Ed25519PointMemo points;
      for (auto it = c.entries.begin(); it != c.entries.end();) {
        // The own entry skips the check, having just been rebuilt from the identity's certificate.
        if (it->first != self_id) {
          if (auto reason = check_roster_entry(*o.store, it->second, points)) {
            o.dropped.push_back(
                fmt::format("roster open: dropped foreign/invalid entry {}: {}", roster_diag_id(it->first), *reason));
            // The diagnostic line is formatted before the erase, which destroys the id it quotes.
            // erase gives the next position, so the increment below must be skipped or an entry
            // would go unchecked.
            it = c.entries.erase(it);
            continue;
          }
        }
        ++it;
      }
    });
    // The outcome is carried out in the result instead of being returned as an error, so that a
    // failed write still yields a store.
    o.saved = o.store->save_locked();
    return o;
  });
  if (!opened) return std::unexpected(std::move(opened.error()));

  for (const auto& line : opened->dropped) write_roster_diagnostic(line);
  if (!opened->saved) {
    // Every file read fine; a full disk or a read-only folder must not keep the
    // core from opening. The next change writes the whole roster again.
    log::warn(kRosterLogTarget, "roster open: save failed, continuing with the roster in memory",
              {{"error", format_qv_error(opened->saved.error())}});
  }
  // The explicit move is required: the store is a member of a local, which a plain return would
  // try to copy.
  return std::move(opened->store);
}

RosterContents RosterStore::snapshot() const {
  return contents_.with([](const RosterContents& c) { return c; });
}

// The file lock must cover both the encoding and the write. Otherwise one save could encode the
// old contents, a second encode and write newer ones, and the first then put the old bytes back on
// disk.
Status RosterStore::save_locked() const {
  const crypto::Bytes bytes =
      contents_.with([](const RosterContents& c) { return encode_roster_file(c.version, c.entries); });
  return write_roster_file_atomic(data_dir_ / kRosterFileName, bytes);
}

// Takes the file lock itself, so code already running under that lock calls save_locked instead.
Status save_roster_file(const RosterStore& store) {
  return store.file_lock_->with([&](std::monostate&) { return store.save_locked(); });
}

std::optional<std::string> check_roster_entry(const RosterStore& store, const RosterEntry& entry) {
  crypto::Ed25519PointMemo points;
  return check_roster_entry(store, entry, points);
}

std::optional<std::string> check_roster_entry(const RosterStore& store, const RosterEntry& entry,
                                              crypto::Ed25519PointMemo& points) {
  // The signature comes first, so the two comparisons below work on a verified body. They tie the
  // entry's own id and key, which travel beside the certificate, to the device it was signed for;
  // without them a valid certificate could be filed under another device's id.
  auto body = verify_device_cert(entry.cert_cbor, entry.cert_sig, store.account_pub(), points);
  if (!body) return fmt::format("cert verify failed: {}", format_qv_error(body.error()));
  if (key_id_hex(body->did) != entry.device_id) return std::string("device_id key does not match cert did");
  if (entry.device_pub != body->did) return std::string("entry device_pub does not match cert did");
  return std::nullopt;
}

std::vector<SignedCertBody> roster_device_list(const RosterStore& store) {
  const RosterContents c = store.snapshot();
  // These pointers refer into the local snapshot, which stays unchanged until the function
  // returns, so sorting moves no entries. With own id "b" and others "c" and "a", the result is b,
  // a, c.
  std::vector<const RosterEntry*> others;
  others.reserve(c.entries.size());
  std::vector<SignedCertBody> out;
  out.reserve(c.entries.size());
  for (const auto& [id, e] : c.entries) {
    if (id == store.self_device_id()) {
      out.push_back(roster_entry_cert(e));
    } else {
      others.push_back(&e);
    }
  }
  std::sort(others.begin(), others.end(),
            [](const RosterEntry* a, const RosterEntry* b) { return a->device_id < b->device_id; });
  for (const RosterEntry* e : others) out.push_back(roster_entry_cert(*e));
  return out;
}

Result<RosterMergeResult> RosterStore::merge(std::vector<RosterEntry> incoming, const RosterVersion& incoming_version) {
  if (incoming.size() > kRosterMergeCap) {
    write_roster_diagnostic(
        fmt::format("roster merge: incoming {} entries exceeds cap {}, truncating", incoming.size(), kRosterMergeCap));
    incoming.resize(kRosterMergeCap);
  }
  // The signature checks are the expensive part and need no lock.
  RosterEntries passing;
  crypto::Ed25519PointMemo points;  // the account key, checked once for all entries
  for (auto& e : incoming) {
    // Must precede the check, which compares the id text exactly, and the insertion, which uses it
    // as the key.
    normalize_roster_entry_ids(e);
    if (auto reason = check_roster_entry(*this, e, points)) {
      write_roster_diagnostic(
          fmt::format("roster merge: dropped invalid entry {}: {}", roster_diag_id(e.device_id), *reason));
      continue;
    }
    std::string id = e.device_id;
    // A device listed twice keeps its later passing entry and counts once: A, B, A gives two
    // accepted.
    passing.insert_or_assign(std::move(id), std::move(e));
  }
  const std::size_t accepted = passing.size();
  RosterVersion offered = incoming_version;
  offered.writer = normalize_id_text(offered.writer);

  return file_lock_->with([&](std::monostate&) -> Result<RosterMergeResult> {
    RosterVersion proposed;
    if (accepted > 0) {
      // The revision read here still holds when the contents are changed below, although the
      // roster lock is released in between, because the methods that change them hold the file
      // lock.
      const std::uint64_t local_rev = contents_.with([](const RosterContents& c) { return c.version.rev; });
      const std::uint64_t limit = add_saturating(local_rev, kRosterRevClampSpan);
      proposed = std::move(offered);
      // With a local revision of 40 the limit is 1040: an incoming 5000 becomes 1040, while 700
      // passes unchanged.
      if (proposed.rev > limit) {
        write_roster_diagnostic(fmt::format("roster merge: clamped incoming rosterVersion.rev {} \u2192 {} (local {})",
                                            proposed.rev, limit, local_rev));
        proposed.rev = limit;
      }
    } else {
      // Proposing the local version to itself leaves it as it is, so a merge with nothing accepted
      // causes no save.
      proposed = contents_.with([](const RosterContents& c) { return c.version; });
    }

    const bool changed = contents_.with([&](RosterContents& c) {
      bool any = false;
      for (auto& [id, v] : passing) {
        auto it = c.entries.find(id);
        if (it == c.entries.end()) {
          c.entries.emplace(id, std::move(v));
          any = true;
          continue;
        }
        const RosterEntry& l = it->second;
        // The certificate belongs to the name it came with.
        const bool take_v = lww_newer(v.name, l.name);
        RosterEntry merged;
        merged.device_id = l.device_id;
        merged.name = take_v ? v.name : l.name;
        // Last activity is decided apart from the name. If the held name is newer but the incoming
        // activity is, the entry keeps its name, certificate and key and takes only the activity.
        merged.last_active = lww_pick(l.last_active, v.last_active);
        merged.cert_cbor = take_v ? v.cert_cbor : l.cert_cbor;
        merged.device_pub = take_v ? v.device_pub : l.device_pub;
        merged.cert_sig = take_v ? v.cert_sig : l.cert_sig;
        // Comparing whole entries keeps a repeated merge of known data from counting as a change
        // and writing the file. The result is built aside because the held entry is read up to
        // this point.
        if (merged != l) {
          it->second = std::move(merged);
          any = true;
        }
      }
      RosterVersion next = lww_pick(c.version, proposed);
      if (next != c.version) {
        c.version = std::move(next);
        any = true;
      }
      return any;
    });

    if (changed) {
      if (auto saved = save_locked(); !saved) return std::unexpected(std::move(saved.error()));
    }
    return RosterMergeResult{accepted, changed};
  });
}

Result<RosterMergeResult> RosterStore::merge_sync(const RosterSync& sync) {
  std::span<const RosterEntryWire> rows = sync.entries;
  // The cap counts received rows, before decoding: of 300 rows the first 256 are looked at, and
  // malformed ones among them are not made up for by later rows.
  if (rows.size() > kRosterMergeCap) {
    write_roster_diagnostic(fmt::format("roster merge_sync: incoming {} entries exceeds cap {}, truncating",
                                        rows.size(), kRosterMergeCap));
    rows = rows.first(kRosterMergeCap);
  }
  std::vector<RosterEntry> entries;
  entries.reserve(rows.size());
  for (const RosterEntryWire& row : rows) {
    auto e = roster_entry_from_sync_wire(row);
    if (!e) {
      write_roster_diagnostic(
          fmt::format("roster merge_sync: dropped malformed wire entry: {}", format_qv_error(e.error())));
      continue;
    }
    entries.push_back(std::move(*e));
  }
  return merge(std::move(entries), sync.rosterVersion);
}

Result<bool> RosterStore::add_cert(const SignedCertBody& cert, std::uint64_t name_rev, std::int64_t now_ms) {
  auto entry = roster_entry_from_cert(cert, name_rev, now_ms);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // Checked here as well as in merge, so that a bad certificate gives false before any version is
  // proposed.
  if (check_roster_entry(*this, *entry)) {
    write_roster_diagnostic(fmt::format("roster add_cert: dropped invalid entry {}", roster_diag_id(entry->device_id)));
    return false;
  }
  // The roster lock is released before merge is called, since merge takes the file lock first and
  // the roster lock after it.
  const RosterVersion proposed = contents_.with([&](const RosterContents& c) {
    return next_roster_version(c.version, now_ms, self_device_id_);
  });
  std::vector<RosterEntry> one;
  one.push_back(std::move(*entry));
  auto merged = merge(std::move(one), proposed);
  if (!merged) return std::unexpected(std::move(merged.error()));
  // A raised version counts as a change too, so true does not by itself mean that the entry was
  // replaced.
  return merged->changed;
}

Result<bool> RosterStore::update_self(const SignedCertBody& cert, std::int64_t now_ms) {
  auto body = decode_cert_body(cert.body);
  if (!body) return std::unexpected(std::move(body.error()));
  const std::string id = key_id_hex(body->did);

  return file_lock_->with([&](std::monostate&) -> Result<bool> {
    auto changed = contents_.with([&](RosterContents& c) -> Result<bool> {
      auto it = c.entries.find(id);
      // The entry is found by the certificate's device key. A held name revision of 4 becomes 5,
      // and a device not yet held starts at 1.
      const std::uint64_t r = it == c.entries.end() ? 1 : add_saturating(it->second.name.rev, 1);
      auto fresh = roster_entry_from_cert(cert, r, now_ms);
      if (!fresh) return std::unexpected(std::move(fresh.error()));
      // Has to be worked out before the next statement overwrites the held entry and moves the
      // fresh one away.
      const bool differs = it == c.entries.end() || it->second != *fresh;
      c.entries.insert_or_assign(id, std::move(*fresh));
      c.version = next_roster_version(c.version, now_ms, self_device_id_);
      return differs;
    });
    // A certificate that gave no entry returned before anything was replaced, so there is nothing
    // to save.
    if (!changed) return changed;
    if (auto saved = save_locked(); !saved) return std::unexpected(std::move(saved.error()));
    return changed;
  });
}

}  // namespace qv::identity
