/*
 * Keeps server_link.json and its in-memory memo in step. The encoder and the strict parser define
 * the stored form, and load_link_state fills the memo from disk when it is empty.
 * update_link_state holds the write lock while it loads, edits, compares and persists; the write
 * empties the memo, so the next load reads the disk again. load_server_link_file goes round the
 * memo and reports damage that load_link_state answers with the default state.
 */
#include "core/services/accounts/link_state.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/domain/json_object_writer.h"
#include "core/domain/json_record.h"
#include "core/domain/strict_json.h"
#include "core/identity/files/read_whole_file.h"
#include "core/identity/views/account_views.h"
#include "core/obs/log.h"
#include "core/services/accounts/unfinished_mark.h"
#include "core/session/core_session.h"
#include "core/session/store_file.h"

namespace qv::accounts {
namespace {

using nlohmann::json;

// Takes any range of strings, so the handles vector and the dirty set share it.
void put_string_list(std::string& out, const auto& list) {
  out += '[';
  bool first = true;
  for (const auto& s : list) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, s);
  }
  out += ']';
}

// The first element that is not a string fails the whole list; no partial list is returned.
JsonRead<std::vector<std::string>> read_string_list(const json& v, std::string_view what) {
  auto list = json_array(v, what);
  if (!list) return std::unexpected(std::move(list.error()));
  std::vector<std::string> out;
  for (const auto& e : **list) {
    auto s = json_string(e, what);
    if (!s) return std::unexpected(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

JsonRead<LinkProfile> read_profile(const json& v) {
  static constexpr std::array<std::string_view, 2> kNames = {"fields", "dirty"};
  // With 0 required names either member may be absent and then keeps its default, hence the null
  // checks below.
  auto m = json_record(v, kNames, "profile", 0);
  if (!m) return std::unexpected(std::move(m.error()));
  LinkProfile p;
  if (const json* fields = (*m)[0]) {
    // Calling key() on an iterator over anything but an object throws in nlohmann json, so the
    // type is checked before the walk.
    if (!fields->is_object()) return std::unexpected(std::string("profile fields must be an object"));
    for (auto it = fields->begin(); it != fields->end(); ++it) {
      static constexpr std::array<std::string_view, 2> kEntry = {"value", "rev"};
      // Both names are required in an entry, so the two dereferences below have a value to read.
      auto e = json_record(it.value(), kEntry, "profile field");
      if (!e) return std::unexpected(std::move(e.error()));
      auto value = json_string(*(*e)[0], "value");
      if (!value) return std::unexpected(std::move(value.error()));
      auto rev = json_u64(*(*e)[1], "rev");
      if (!rev) return std::unexpected(std::move(rev.error()));
      p.fields[it.key()] = ProfileFieldEntry{std::move(*value), *rev};
    }
  }
  if (const json* dirty = (*m)[1]) {
    auto list = read_string_list(*dirty, "dirty");
    if (!list) return std::unexpected(std::move(list.error()));
    // A name repeated in the stored array collapses here, since dirty is a set.
    p.dirty.insert(list->begin(), list->end());
  }
  return p;
}

}  // namespace

// The order of the appends fixes the key order, and the profile's map and set iterate sorted, so
// states with equal stored members encode to the same bytes.
std::string encode_link_state(const LinkState& s) {
  std::string out;
  out.reserve(128);
  out += "{\"registered\":";
  out += s.registered ? "true" : "false";
  out += ",\"account_id\":";
  append_json_string(out, s.account_id);
  out += ",\"roster_version\":" + std::to_string(s.roster_version) + ",\"handles\":";
  put_string_list(out, s.handles);
  out += ",\"primary\":";
  if (s.primary) append_json_string(out, *s.primary);
  else out += "null";
  out += ",\"username\":";
  append_json_string(out, s.username);
  out += ",\"avatar\":";
  append_json_string(out, s.avatar);
  out += ",\"profile\":{\"fields\":{";
  bool first = true;
  for (const auto& [key, entry] : s.profile.fields) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, key);
    out += ":{\"value\":";
    append_json_string(out, entry.value);
    out += ",\"rev\":" + std::to_string(entry.rev) + "}";
  }
  out += "},\"dirty\":";
  put_string_list(out, s.profile.dirty);
  out += "},\"revoked_device_ids\":";
  put_string_list(out, s.revoked_device_ids);
  out += ",\"revoked\":";
  out += s.revoked ? "true" : "false";
  out += '}';
  return out;
}

std::expected<LinkState, std::string> parse_link_state(std::string_view text) {
  auto doc = parse_strict_json(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (!doc->is_object()) return std::unexpected(std::string("link state must be an object"));
  // A name's position here is its index into f below, so both must change together, and the
  // required names must stay the first three.
  static constexpr std::array<std::string_view, 10> kNames = {"registered", "account_id", "roster_version",
                                                              "handles",    "primary",    "username",
                                                              "avatar",     "profile",    "revoked_device_ids",
                                                              "revoked"};
  // The 3 makes the leading names required: f[0] to f[2] can be dereferenced at once, while f[3]
  // onwards is null when its key is absent.
  auto m = json_record(*doc, kNames, "link state", 3);
  if (!m) return std::unexpected(std::move(m.error()));
  const auto& f = *m;
  LinkState s;
  auto registered = json_bool(*f[0], "registered");
  if (!registered) return std::unexpected(std::move(registered.error()));
  auto account = json_string(*f[1], "account_id");
  if (!account) return std::unexpected(std::move(account.error()));
  auto version = json_u64(*f[2], "roster_version");
  if (!version) return std::unexpected(std::move(version.error()));
  s.registered = *registered;
  s.account_id = std::move(*account);
  s.roster_version = *version;
  if (f[3]) {
    auto h = read_string_list(*f[3], "handles");
    if (!h) return std::unexpected(std::move(h.error()));
    s.handles = std::move(*h);
  }
  // An absent key and an explicit null, which the encoder writes, both leave primary empty.
  if (f[4] && !f[4]->is_null()) {
    auto p = json_string(*f[4], "primary");
    if (!p) return std::unexpected(std::move(p.error()));
    s.primary = std::move(*p);
  }
  // Indexes 5 and 6 are username and avatar, which differ only in their target: i = 6 reads
  // "avatar" into s.avatar.
  for (std::size_t i : {5u, 6u}) {
    if (!f[i]) continue;
    auto t = json_string(*f[i], kNames[i]);
    if (!t) return std::unexpected(std::move(t.error()));
    (i == 5 ? s.username : s.avatar) = std::move(*t);
  }
  if (f[7]) {
    auto p = read_profile(*f[7]);
    if (!p) return std::unexpected(std::move(p.error()));
    s.profile = std::move(*p);
  }
  if (f[8]) {
    auto r = read_string_list(*f[8], "revoked_device_ids");
    if (!r) return std::unexpected(std::move(r.error()));
    s.revoked_device_ids = std::move(*r);
  }
  if (f[9]) {
    auto r = json_bool(*f[9], "revoked");
    if (!r) return std::unexpected(std::move(r.error()));
    s.revoked = *r;
  }
  return s;
}

// Looks for a moved-aside sibling before reading, because after the move the read ends in ENOENT
// and would pass for the default state.
Result<LinkState> load_server_link_file(const std::filesystem::path& data_dir) {
  std::error_code ec;
  const std::string prefix = std::string(kServerLinkFile) + ".corrupt-";
  // Given an error_code, a directory that cannot be opened yields an empty walk instead of a
  // throw, and the read below decides the result.
  for (const auto& entry : std::filesystem::directory_iterator(data_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix))
      return fail(ErrorKind::Io, "invalid data: " + std::string(kServerLinkFile) +
                                     " was damaged and moved aside as " + name);
  }
  auto bytes = identity::read_whole_file(data_dir / std::string(kServerLinkFile));
  if (!bytes) {
    // Only a missing file means "no link"; any other errno is reported, so an unreadable file is
    // not taken for an unlinked device.
    if (bytes.error() == ENOENT) return LinkState{};
    return fail(ErrorKind::Io, std::string("read link state: ") + std::strerror(bytes.error()));
  }
  auto state = parse_link_state(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!state) return fail(ErrorKind::Io, "invalid data: " + state.error());
  return std::move(*state);
}

bool link_state_differs(const LinkState& a, const LinkState& b) { return !(a == b); }

void apply_roster_handles(LinkState& state, const std::vector<wires::RosterHandle>& handles) {
  auto username = std::ranges::find(handles, std::string_view("username"), &wires::RosterHandle::kind);
  if (username != handles.end()) state.username = username->handle;
  std::vector<std::string> emails;
  // Points into the caller's vector, so it stays valid after emails has been moved from.
  const wires::RosterHandle* primary = nullptr;
  for (const auto& h : handles) {
    if (h.kind != "email") continue;
    emails.push_back(h.handle);
    // Testing for null keeps the first match: with b@x and a@x both primary, b@x wins.
    if (h.primary && !primary) primary = &h;
  }
  if (!emails.empty()) state.handles = std::move(emails);
  if (primary) state.primary = primary->handle;
}

// The disk read happens inside the memo's lock, so callers that arrive together wait for one load,
// and each gets its own copy.
LinkState load_link_state(session::CoreSession& core) {
  return core.link_memo().with([&](std::optional<LinkState>& memo) {
    if (!memo) {
      auto loaded = session::load_store_file<LinkState>(
          core.data_dir(), kServerLinkFile, core.clock().unix_ms() / 1000, kAccountLogTarget,
          [](std::string_view text) { return parse_link_state(text); });
      // A load that gives nothing is memoised as the default state too, so later calls do not go
      // back to the disk for it.
      memo = loaded ? std::move(*loaded) : LinkState{};
    }
    return *memo;
  });
}

Status write_link_state(session::CoreSession& core, const LinkState& state) {
  auto s = session::write_store_file(core.data_dir(), kServerLinkFile, encode_link_state(state), "write link state");
  // Emptied after the write, not before: a reader could otherwise refill the memo from the old
  // file in between and leave it stale.
  core.link_memo().with([](std::optional<LinkState>& memo) { memo.reset(); });
  return s;
}

// The marker is touched only after a successful write; a failed one returns early and leaves it in
// place.
Status persist_link_state(session::CoreSession& core, const LinkState& state) {
  auto s = write_link_state(core, state);
  if (!s) return s;
  // Needs an account id and one name: id "a" with username "anna" clears the marker, id "a" alone
  // does not.
  if (!state.account_id.empty() && (!state.handles.empty() || state.primary || !state.username.empty()))
    clear_unfinished_account_mark(core.data_dir());
  return {};
}

// Takes the write lock first and the memo's lock inside it, once for the load and once for the
// reset. Code that took them in the opposite order could deadlock.
Result<LinkState> update_link_state(session::CoreSession& core, const LinkStateChange& change) {
  return core.link_write_lock().with([&](std::monostate&) -> Result<LinkState> {
    const LinkState before = load_link_state(core);
    // The change edits a copy, so an edit made before it fails is simply dropped.
    LinkState after = before;
    if (auto s = change(after); !s) return fail(std::move(s.error()));
    // The comparison covers the runtime members as well, so a change to one of those alone still
    // rewrites the file, with the same stored text.
    if (link_state_differs(before, after)) {
      if (auto s = persist_link_state(core, after); !s) return fail(std::move(s.error()));
    }
    return after;
  });
}

}  // namespace qv::accounts
