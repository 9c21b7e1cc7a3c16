/*
 * Makes two device folders friends of each other by editing the files in them. run_befriend_verb
 * reads both identities first, then calls pin once in each direction, so nothing is pinned unless
 * both folders hold an account. Each pin updates that side's contact store and then its list of
 * friend devices.
 */
#include "testing/qv-fixture/befriend.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/sha256.h"
#include "core/identity/cert/cert_body.h"
#include "core/identity/key_id.h"
#include "core/services/friends/contact_store.h"
#include "core/services/friends/friend_stores.h"
#include "testing/device_provision.h"

namespace qv::testing {
namespace detail_befriend {

struct Side {
  std::filesystem::path dir;
  std::string account_id;
  crypto::Ed25519PublicKey account_pub{};
  std::string device_id;
  crypto::Ed25519PublicKey device_pub{};
};

// The account id comes from the slot, while both public keys and the device id come from the
// device's own certificate.
Result<Side> read_side(const std::filesystem::path& dir) {
  auto d = open_device(dir);
  if (!d) return std::unexpected(std::move(d.error()));
  auto cert = (*d)->slot.current_self_cert();
  if (!cert) return fail(ErrorKind::NoAccount, dir.string() + " holds no account");
  auto body = identity::decode_cert_body(cert->body);
  if (!body) return std::unexpected(std::move(body.error()));
  auto account = (*d)->slot.current_account_id();
  if (!account) return std::unexpected(std::move(account.error()));
  return Side{dir, account->text(), body->aid, identity::key_id_hex(body->did), body->did};
}

Status write_text(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  // The stream buffers, so a failed write may show only at the flush.
  if (!out.flush()) return fail(ErrorKind::Io, "write " + file.string());
  return {};
}

// A file that cannot be opened and one that does not decode both give the fallback, so pin starts
// from an empty store in either case.
template <class T>
T read_or(const std::filesystem::path& file, T fallback,
          std::expected<T, std::string> (*decode)(std::string_view)) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fallback;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto decoded = decode(text);
  return decoded ? std::move(*decoded) : std::move(fallback);
}

// `me` keeps `other` as a friend, and its device as the friend's device.
Status pin(const Side& me, const Side& other, bool auto_accept, bool acl_own) {
  friends::ContactStore store;
  // Matters only for the fallback: a store that decodes replaces this one whole, owner included.
  store.owner_account = me.account_id;
  store = read_or(me.dir / friends::kContactsFile, std::move(store), friends::decode_contact_store);
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  if (auto pinned = friends::pin_friend_contact(store, other.account_id, other.account_pub, now, me.device_id); !pinned)
    return fail(ErrorKind::InvalidArgument, friends::contact_store_error_text(pinned.error()));
  // A copy, taken once the pin has succeeded; the flags set on it reach the store only through
  // put_contact_field.
  auto c = *friends::synced_contact_of(store.fields, other.account_id);
  c.auto_accept = auto_accept;
  if (acl_own) c.device_acl = {me.device_id};
  if (auto_accept || acl_own) friends::put_contact_field(store, other.account_id, c, now, me.device_id);
  if (auto w = write_text(me.dir / friends::kContactsFile, friends::encode_contact_store(store)); !w) return w;

  const auto devices_file = me.dir / friends::friend_devices_file_name(me.account_id);
  auto ids = read_or(devices_file, friends::FriendDeviceIds{}, friends::decode_friend_device_ids);
  // Replaces the devices listed for this friend with the one device, so running the verb again
  // adds no duplicate.
  ids[other.account_id] = {friends::FriendDevice{other.device_id, other.device_pub}};
  return write_text(devices_file, friends::encode_friend_device_ids(ids));
}

}  // namespace detail_befriend

using namespace detail_befriend;

// Returns -1 when the arguments are not a befriend call with exactly two folders, 1 after a
// reported failure and 0 on success.
int run_befriend_verb(const char* program, int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) != "befriend") return -1;
  bool auto_accept = false, acl_own = false;
  std::vector<std::string> dirs;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--auto-accept") {
      auto_accept = true;
    } else if (arg == "--acl-own") {
      acl_own = true;
    } else {
      // An unknown option lands here as well: "--x A B" makes three folders and ends in -1.
      dirs.push_back(arg);
    }
  }
  if (dirs.size() != 2) return -1;
  auto a = read_side(dirs[0]);
  // When the first folder fails the second is not opened; the placeholder is never read, since `a`
  // is tested first below.
  auto b = a ? read_side(dirs[1]) : Result<Side>{};
  Status done = !a ? Status(std::unexpected(a.error())) : !b ? Status(std::unexpected(b.error())) : Status{};
  if (done) done = pin(*a, *b, auto_accept, acl_own);
  // Runs only if the first direction worked; if this one fails, the first folder keeps its new
  // friend.
  if (done) done = pin(*b, *a, auto_accept, acl_own);
  if (!done) {
    std::fprintf(stderr, "%s: befriend: %s\n", program, done.error().text.c_str());
    return 1;
  }
  std::printf("{\"a\":\"%s\",\"b\":\"%s\"}\n", a->account_id.c_str(), b->account_id.c_str());
  return 0;
}

}  // namespace qv::testing
