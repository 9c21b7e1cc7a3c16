/*
 * Turns an offer body into JSON bytes and back, and draws the random identifiers. Reading goes
 * from the strict parser through `members`, which lays an object's values out in the order of a
 * name table, to one typed read per value; the first fault ends it and its text goes up unchanged.
 * Writer and reader each spell the member names themselves, so a name changed in one has to change
 * in the other.
 */
#include "core/services/offers/offer_record.h"

#include <array>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/domain/json_record.h"
#include "core/domain/strict_json_record.h"

namespace qv::offers {
namespace offer_record_detail {

using nlohmann::json;

std::string random_hex16() { return crypto::hex_lower(crypto::random_array<16>()); }

// The reader's wording for what the record reader and the strict parser call
// otherwise.
std::string missing(std::string_view name) { return fmt::format("missing field `{}`", name); }

// Required names must stand first in `names`: with 3 of 5 required, indexes 0 to 2 are checked
// here and 3 and 4 may come back null. If several are absent, the earliest in the table is the one
// reported.
template <std::size_t N>
JsonRead<std::array<const json*, N>> members(const json& v, const std::array<std::string_view, N>& names,
                                             std::size_t required, std::string_view what) {
  // Has to come first: `contains` is false on anything but an object, so `[]` would otherwise be
  // reported as a missing field.
  if (!v.is_object()) return std::unexpected(fmt::format("{} must be an object", what));
  for (std::size_t i = 0; i < required; ++i) {
    if (!v.contains(names[i])) return std::unexpected(missing(names[i]));
  }
  return json_record(v, names, what, required);
}

JsonRead<OfferFile> read_file(const json& v) {
  static constexpr std::array<std::string_view, 2> kNames = {"name", "size"};
  auto m = members(v, kNames, 2, "offer file");
  if (!m) return std::unexpected(std::move(m.error()));
  auto name = json_string(*(*m)[0], "name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto size = json_u64(*(*m)[1], "size");
  if (!size) return std::unexpected(std::move(size.error()));
  return OfferFile{std::move(*name), *size};
}

JsonRead<GroupTag> read_group(const json& v) {
  static constexpr std::array<std::string_view, 2> kNames = {"id", "name"};
  auto m = members(v, kNames, 2, "group");
  if (!m) return std::unexpected(std::move(m.error()));
  auto id = json_string(*(*m)[0], "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto name = json_string(*(*m)[1], "name");
  if (!name) return std::unexpected(std::move(name.error()));
  return GroupTag{std::move(*id), std::move(*name)};
}

}  // namespace offer_record_detail

using namespace offer_record_detail;

std::string new_offer_id() { return random_hex16(); }
std::string new_session_hint() { return random_hex16(); }

Result<crypto::Bytes> encode_offer_plaintext(const OfferPlaintext& offer) {
  // Keeps members in the order they are added; plain json would sort them and put group before
  // sender_device_id.
  nlohmann::ordered_json j;
  // This reference is used only until the next member is added: ordered_json holds its members in
  // a vector, so adding one can move them.
  auto& files = j["files"] = nlohmann::ordered_json::array();
  for (const auto& f : offer.files) files.push_back({{"name", f.name}, {"size", f.size}});
  j["sender_device_id"] = offer.sender_device_id;
  j["session_hint"] = offer.session_hint;
  if (offer.target_device) j["target_device"] = *offer.target_device;
  if (offer.group) j["group"] = {{"id", offer.group->id}, {"name", offer.group->name}};
  try {
    // File names are not checked before this point; dump throws on text that is not UTF-8, and the
    // catch turns that into an error result.
    const std::string text = j.dump();
    return crypto::Bytes(text.begin(), text.end());
  } catch (const json::exception& e) {
    return fail(ErrorKind::Protocol, fmt::format("offer decode: {}", e.what()));
  }
}

std::expected<OfferPlaintext, std::string> read_offer_plaintext(crypto::ByteView bytes) {
  auto doc = parse_strict_json_record(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!doc) return std::unexpected(std::move(doc.error()));
  static constexpr std::array<std::string_view, 5> kNames = {"files", "sender_device_id", "session_hint",
                                                             "target_device", "group"};
  // Index i of the result belongs to kNames[i]. The pointers lead into `doc`, which has to outlive
  // their use.
  auto m = members(*doc, kNames, 3, "offer");
  if (!m) return std::unexpected(std::move(m.error()));
  OfferPlaintext out;
  auto files = json_array(*(*m)[0], "files");
  if (!files) return std::unexpected(std::move(files.error()));
  // An empty array is no fault here and gives an offer without files.
  for (const auto& f : **files) {
    auto file = read_file(f);
    if (!file) return std::unexpected(std::move(file.error()));
    out.files.push_back(std::move(*file));
  }
  auto sender = json_string(*(*m)[1], "sender_device_id");
  if (!sender) return std::unexpected(std::move(sender.error()));
  out.sender_device_id = std::move(*sender);
  auto hint = json_string(*(*m)[2], "session_hint");
  if (!hint) return std::unexpected(std::move(hint.error()));
  out.session_hint = std::move(*hint);
  // A null pointer means the member is absent, a JSON null that it was sent as null; both leave
  // the target unset.
  if (const json* target = (*m)[3]; target != nullptr && !target->is_null()) {
    auto t = json_string(*target, "target_device");
    if (!t) return std::unexpected(std::move(t.error()));
    out.target_device = std::move(*t);
  }
  if (const json* group = (*m)[4]; group != nullptr && !group->is_null()) {
    auto g = read_group(*group);
    if (!g) return std::unexpected(std::move(g.error()));
    out.group = std::move(*g);
  }
  return out;
}

}  // namespace qv::offers
