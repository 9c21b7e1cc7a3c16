/*
 * Turns a RotationFile into a six-byte header plus compact JSON, and back. Encoding builds the
 * document in an order-keeping JSON object, dumps it and puts the header in front; decoding checks
 * the header first, then gives the rest to the strict parser and walks the parsed value member by
 * member. The first fault ends the work. The reading helper returns bare texts, and
 * decode_rotation_file adds the store's prefix and the error kind.
 */
#include "core/identity/rotation/rotation_file_format.h"

#include <algorithm>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/domain/strict_json.h"
#include "core/identity/roster/json_record_reader_internal.h"
#include "core/identity/rotation/version_json_internal.h"

namespace qv::identity {
namespace {

using detail::JsonRead;
using nlohmann::json;

constexpr std::string_view kEpoch = "epoch";
constexpr std::string_view kRecords = "records";
constexpr std::string_view kRetired = "retired";

JsonRead<RotationFile> read_rotation_file(const json& value) {
  using namespace detail;
  // The order counts: it sets each member's index in m below, and it is the order in which the
  // array form of the object lists its values.
  static constexpr std::array<std::string_view, 3> kNames = {kEpoch, kRecords, kRetired};
  // The first two names are required, so past this check only (*m)[2] can be null.
  auto m = json_record(value, kNames, "RotationFile", 2);
  if (!m) return std::unexpected(std::move(m.error()));
  RotationFile out;
  auto epoch = json_versioned<std::uint64_t>(*(*m)[0], "VersionedField");
  if (!epoch) return std::unexpected(std::move(epoch.error()));
  out.epoch = std::move(*epoch);
  auto records = json_array(*(*m)[1], kRecords);
  if (!records) return std::unexpected(std::move(records.error()));
  out.records.reserve((*records)->size());
  for (const json& r : **records) {
    auto record = parse_account_rotate_wire(r);
    if (!record) return std::unexpected(std::move(record.error().text));
    out.records.push_back(std::move(*record));
  }
  if ((*m)[2] != nullptr) {
    auto retired = json_array(*(*m)[2], kRetired);
    if (!retired) return std::unexpected(std::move(retired.error()));
    out.retired.reserve((*retired)->size());
    for (const json& k : **retired) {
      auto key = json_string(k, "retired key");
      if (!key) return std::unexpected(std::move(key.error()));
      out.retired.push_back(std::move(*key));
    }
  }
  return out;
}

}  // namespace

Result<crypto::Bytes> encode_rotation_file(const RotationFile& file) {
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  for (const AccountRotateWire& r : file.records) records.push_back(account_rotate_wire_json(r));
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc[kEpoch] = detail::version_json(file.epoch);
  doc[kRecords] = std::move(records);
  doc[kRetired] = file.retired;
  std::string text;
  try {
    // dump is the step that throws on text that is not UTF-8; the catch turns that into a returned
    // error.
    text = doc.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(ErrorKind::Internal, fmt::format("encode rotations: {}", e.what()));
  }
  crypto::Bytes out(kRotationMagic.begin(), kRotationMagic.end());
  // Low byte first: version 1 is stored as 01 00, and the decoder gets it back as 1 | (0 << 8) =
  // 1.
  out.push_back(static_cast<std::uint8_t>(kRotationFormatVersion & 0xff));
  out.push_back(static_cast<std::uint8_t>(kRotationFormatVersion >> 8));
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

Result<RotationFile> decode_rotation_file(crypto::ByteView bytes) {
  // The size test must come first, since the magic comparison and the reads of bytes 4 and 5 need
  // those bytes to exist.
  if (bytes.size() < kRotationHeaderSize || !std::equal(kRotationMagic.begin(), kRotationMagic.end(), bytes.begin()) ||
      (bytes[4] | (bytes[5] << 8)) != kRotationFormatVersion)
    return fail(ErrorKind::Internal, "rotation store: bad magic");
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()) + kRotationHeaderSize,
                              bytes.size() - kRotationHeaderSize);
  auto doc = parse_strict_json(text);
  if (!doc) return fail(ErrorKind::Internal, fmt::format("rotation store: {}", doc.error()));
  auto file = read_rotation_file(*doc);
  if (!file) return fail(ErrorKind::Internal, fmt::format("rotation store: {}", file.error()));
  return std::move(*file);
}

}  // namespace qv::identity
