// Tests only: an account with one device on the test account server, and the
// records a test needs to put it there.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/served_payloads.h"
#include "core/identity/key_id.h"
#include "core/wires/server_api/http_server_api.h"

namespace qv::wires::testing {

struct TestDevice {
  crypto::Ed25519KeyPair key = crypto::generate_ed25519_keypair();
  std::string id = identity::key_id_hex(key.public_key);
};

struct TestAccount {
  crypto::Ed25519KeyPair key = crypto::generate_ed25519_keypair();
  std::string id = identity::key_id_hex(key.public_key);
  TestDevice device;
};

// `device`'s certificate, signed by `account_key`.
inline DeviceCert device_cert(std::string_view account_id, const crypto::Ed25519KeyPair& account_key,
                              const TestDevice& device, std::int64_t enrolled_at = 1'700'000'000'000) {
  DeviceCert cert;
  cert.payload = {std::string(account_id), device.id, crypto::base64_encode(device.key.public_key), enrolled_at,
                  "Desk", "desktop", 1};
  cert.sig = crypto::ed25519_sign_b64(crypto::as_bytes(cert_payload_canonical(cert.payload)), account_key.seed.key());
  return cert;
}

// Creates the account and registers its device.
inline ::testing::AssertionResult provision(const ServerApi& api, const TestAccount& account) {
  auto id = api.api_create_account(crypto::base64_encode(account.key.public_key));
  if (!id) return ::testing::AssertionFailure() << "create account: " << server_api_error_text(id.error());
  if (*id != account.id) return ::testing::AssertionFailure() << "server named the account " << *id;
  auto v = api.api_register_device(account.id, device_cert(account.id, account.key, account.device));
  if (!v) return ::testing::AssertionFailure() << "register device: " << server_api_error_text(v.error());
  return ::testing::AssertionSuccess();
}

}  // namespace qv::wires::testing
