// The synced fields of an account as they cross the server: what a device
// writes (SyncFieldPut) and what it reads back (SyncField), and the signature
// of a write. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/wires/server_api/server_api_error.h"

#include "core/domain/crypto/bytes.h"

namespace qv::wires {

struct SyncFieldPut {
  std::string field;
  nlohmann::json value;  // the field's JSON value itself
  std::int64_t revision = 0;
  std::int64_t updated_at = 0;
};

// One field of the read's reply, read strictly.
struct SyncGetField {
  std::string field;
  nlohmann::json value;  // null, objects and arrays as the server sent them
  std::int64_t revision = 0;
  std::int64_t updated_at = 0;
  std::string writer;  // the device id that wrote it

  friend bool operator==(const SyncGetField&, const SyncGetField&) = default;
};
using SyncField = SyncGetField;

// The read's reply: the fields in the server's order.
struct SyncGetResp {
  std::vector<SyncGetField> fields;
};

// The read's 2xx body as SyncGetResp: one object (a repeated member refused)
// whose "fields" is an array of objects each with "field" (text), "value"
// (any JSON, null included), "revision", "updated_at" (signed 64-bit
// integers) and "writer" (text); other members ignored. Decode with the
// reader's message, which names the member, otherwise. Pure.
ApiResult<SyncGetResp> read_sync_get_resp(std::string_view body);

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
