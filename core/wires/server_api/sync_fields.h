// The synced fields of an account as they cross the server: what a device
// writes (SyncFieldPut) and what it reads back (SyncField), and the signature
// of a write. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/domain/crypto/bytes.h"

namespace qv::wires {

struct SyncFieldPut {
  std::string field;
  nlohmann::json value;  // the field's JSON value itself
  std::int64_t revision = 0;
  std::int64_t updated_at = 0;
};

struct SyncField {
  std::string field;
  nlohmann::json value;  // null, objects and arrays as the server sent them
  std::int64_t revision = 0;
  std::int64_t updated_at = 0;
  std::string writer;  // the device id that wrote it

  friend bool operator==(const SyncField&, const SyncField&) = default;
};

// [{"field","revision","updated_at","value"}...] in the given order.
nlohmann::json sync_fields_json(std::span<const SyncFieldPut> fields);

// The writer's "sig": standard base64 of its Ed25519 signature over the
// canonical JSON of {"account_id", "fields": sync_fields_json(fields), "v": 1}.
std::string sign_sync_fields(std::string_view account_id, std::span<const SyncFieldPut> fields,
                             crypto::KeyView device_seed);

// The write body: {"fields", "sig", "writer_device_id"}.
nlohmann::json sync_fields_put_body(std::span<const SyncFieldPut> fields, std::string_view sig,
                                    std::string_view writer_device_id);

}  // namespace qv::wires
