#include "core/services/nearby/send/same_account_send.h"

#include <gtest/gtest.h>

#include "core/services/nearby/kex/kex_test_devices_internal.h"
#include "core/services/nearby/scripted_nearby_host_internal.h"

namespace qv::nearby {
namespace {

using testing_support::ScriptedHost;

TEST(SameAccountSend, WhatFailsBeforeTheAnchorIsUsed) {
  kex_test::TestAccountKeys account;
  struct Case {
    const char* name;
    bool files;
    AnchorClass anchor;
    QvError error;
    int credential_asks;
  };
  const std::vector<Case> cases = {
      {"no files, before any key work", false, kAnchorClassLan,
       QvError(ErrorKind::InvalidArgument, "no files in nearby send session"), 0},
      {"a BLE anchor without cert-link keys", true, kAnchorClassBle,
       QvError(ErrorKind::Protocol, "peer has no cert-KEX responder on this rung"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = std::make_shared<ScriptedHost>();
    auto me = account.device("Laptop");
    host->credentials = kex_test::credentials_of(me);
    auto anchor = std::make_shared<qv::testing::FakeControlTransport>(qv::testing::FakeTransportFlags{.ble = c.anchor == kAnchorClassBle});
    SameAccountSendInputs in;
    in.host = host;
    in.peer = std::string(64, 'e');
    in.anchor = anchor;
    in.anchor_class = c.anchor;
    if (c.files) in.files.push_back(sessions::SendFile{});
    auto got = run_same_account_send(std::move(in));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(host->credential_asks, c.credential_asks);
    EXPECT_TRUE(anchor->sent().empty());
  }
}

TEST(SameAccountSend, FileListKeepsBlockOrder) {
  sessions::SendFile f;
  f.meta.file_name = "a";
  f.meta.block_hashes = {crypto::Sha256Digest{}, crypto::Sha256Digest{}};
  f.meta.block_hashes[1][0] = 0xab;
  const auto descs = same_account_hello_build({f});
  ASSERT_EQ(descs.size(), 1u);
  ASSERT_EQ(descs[0].block_hashes.size(), 2u);
  EXPECT_EQ(descs[0].block_hashes[0], std::string(64, '0'));
  EXPECT_EQ(descs[0].block_hashes[1], "ab" + std::string(62, '0'));
}

}  // namespace
}  // namespace qv::nearby
