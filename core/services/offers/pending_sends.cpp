/*
 * Keeps the manifests of sent offers in a vector searched by offer id, and turns that table into
 * JSON text and back. Age is carried by seq alone: a caller numbers a new entry with
 * next_pending_seq, and insert_pending_send evicts by that number once the cap is reached.
 * Decoding gives a plain list of pairs, not a table, so neither the cap nor the replacement of
 * equal ids has been applied to it. The first malformed entry ends decoding with its error, and
 * nothing read before it is returned.
 */
#include "core/services/offers/pending_sends.h"

#include <utility>

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "core/domain/json_record.h"
#include "core/domain/strict_json.h"
#include "core/obs/log.h"

namespace qv::offers {
namespace {

using nlohmann::json;

// Takes the pair form only for an array of exactly two elements whose second is a string. Any
// other value goes whole to file_meta_from_json, which decides whether it is a bare FileMeta.
JsonRead<sessions::SendFile> read_pending_file(const json& v) {
  const bool pair = v.is_array() && v.size() == 2 && v[1].is_string();
  auto m = transfer::file_meta_from_json(pair ? v[0] : v);
  if (!m) return std::unexpected("pending send file: " + m.error().text);
  sessions::SendFile f{std::move(*m), {}};
  if (pair) f.path = std::filesystem::path(v[1].get<std::string>());
  return f;
}

}  // namespace

void insert_pending_send(PendingSends& table, std::string offer_id, PendingSend send) {
  for (auto& e : table.entries) {
    // A replacement keeps the entry's position and returns before the cap check, so updating an
    // offer in a full table evicts nothing.
    if (e.first == offer_id) {
      e.second = std::move(send);
      return;
    }
  }
  // Loops because entries is public and may hold more than the cap: from 66 entries three are
  // evicted, leaving 63, and the insert makes 64.
  while (table.entries.size() >= kPendingSendsCap) {
    auto oldest = std::min_element(table.entries.begin(), table.entries.end(), [](const auto& a, const auto& b) {
      return a.second.seq != b.second.seq ? a.second.seq < b.second.seq : a.first < b.first;
    });
    log::warn("qv::svc::offers", "pending-send cap reached \xe2\x80\x94 evicting the oldest retained manifest",
              {{"offer_id", oldest->first}});
    // Comes after the warning, which still reads the id through this iterator.
    table.entries.erase(oldest);
  }
  table.entries.emplace_back(std::move(offer_id), std::move(send));
}

// Computed from the entries held rather than from a counter, so a number can return: with 4 and 9
// held the result is 10, and once 9 is removed it is 5.
std::uint64_t next_pending_seq(const PendingSends& table) {
  std::uint64_t top = 0;
  for (const auto& e : table.entries) top = std::max(top, e.second.seq);
  return top + 1;
}

// The pointer leads into the vector, so an insert or erase on the table can invalidate it.
const PendingSend* find_pending_send(const PendingSends& table, std::string_view offer_id) {
  for (const auto& e : table.entries) {
    if (e.first == offer_id) return &e.second;
  }
  return nullptr;
}

PendingSend* find_pending_send(PendingSends& table, std::string_view offer_id) {
  // as_const picks the const overload; without it this function would call itself. Casting const
  // away is valid since the table was passed as non-const.
  return const_cast<PendingSend*>(find_pending_send(std::as_const(table), offer_id));
}

std::string encode_pending_sends(const PendingSends& table) {
  // Members in the order the file keeps them: written by hand, as nlohmann
  // sorts the keys of an object.
  std::string out = "{";
  for (const auto& [id, p] : table.entries) {
    // A size above 1 means an entry already follows the opening brace, so a comma is due.
    if (out.size() > 1) out += ',';
    out += json(id).dump();
    out += R"(:{"to_account":)" + json(p.to_account).dump();
    out += R"(,"session_hint":)" + json(p.session_hint).dump();
    out += R"(,"files":[)";
    for (std::size_t i = 0; i < p.files.size(); ++i) {
      if (i > 0) out += ',';
      // The replace handler substitutes invalid UTF-8 in a path, where the default handler would
      // throw and abandon the whole encoding.
      out += '[' + transfer::file_meta_to_json_text(p.files[i].meta) + ',' + json(p.files[i].path.string()).dump(-1, ' ', false, json::error_handler_t::replace) + ']';
    }
    out += R"(],"target_device":)" + (p.target_device ? json(*p.target_device).dump() : std::string("null"));
    out += R"(,"seq":)" + std::to_string(p.seq) + "}";
  }
  out += '}';
  return out;
}

std::expected<std::vector<std::pair<std::string, PendingSend>>, std::string> decode_pending_sends(
    std::string_view text) {
  auto doc = parse_strict_json(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (!doc->is_object()) return std::unexpected(std::string("pending sends must be an object"));
  std::vector<std::pair<std::string, PendingSend>> out;
  // The order here fixes the indexes used below. The first three members are dereferenced without
  // a null test; target_device and seq may be absent.
  static constexpr std::array<std::string_view, 5> kNames = {"to_account", "session_hint", "files", "target_device",
                                                             "seq"};
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    auto m = json_record(it.value(), kNames, "pending send", 3);
    if (!m) return std::unexpected(std::move(m.error()));
    PendingSend p;
    auto to = json_string(*(*m)[0], "to_account");
    if (!to) return std::unexpected(std::move(to.error()));
    auto hint = json_string(*(*m)[1], "session_hint");
    if (!hint) return std::unexpected(std::move(hint.error()));
    p.to_account = std::move(*to);
    p.session_hint = std::move(*hint);
    auto files = json_array(*(*m)[2], "files");
    if (!files) return std::unexpected(std::move(files.error()));
    for (const auto& f : **files) {
      auto meta = read_pending_file(f);
      if (!meta) return std::unexpected(std::move(meta.error()));
      p.files.push_back(std::move(*meta));
    }
    if (const json* target = (*m)[3]; target != nullptr && !target->is_null()) {
      auto t = json_string(*target, "target_device");
      if (!t) return std::unexpected(std::move(t.error()));
      p.target_device = std::move(*t);
    }
    // Without a number seq stays 0, below anything next_pending_seq gives out, so such an entry is
    // evicted before the numbered ones.
    if (const json* seq = (*m)[4]; seq != nullptr && !seq->is_null()) {
      auto s = json_u64(*seq, "seq");
      if (!s) return std::unexpected(std::move(s.error()));
      p.seq = *s;
    }
    out.emplace_back(it.key(), std::move(p));
  }
  return out;
}

}  // namespace qv::offers
