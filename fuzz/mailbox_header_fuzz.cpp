// Block 0 of a mailbox envelope, opened with two fixed X25519 secrets (the
// seeds are sealed to the second) and a roster that knows every device.
#include <cstddef>
#include <cstdint>

#include "core/domain/crypto/ed25519.h"
#include "core/transfer/mailbox/mailbox_header.h"
#include "core/transfer/mailbox/mailbox_test_support_internal.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::transfer;
  static const auto keys = [] {
    std::vector<qv::crypto::SecretBytes> k;
    k.push_back(mailbox_test::fixed_secret(0x11));
    k.push_back(mailbox_test::fixed_secret(mailbox_test::kFuzzRecipientFill));
    return k;
  }();
  static const auto device = qv::crypto::ed25519_keypair_from_secret(mailbox_test::fixed_secret(0x44).key());
  const MailboxSenderKeys roster = [](std::string_view) { return std::optional(device.public_key); };
  auto opened = open_mailbox_header(qv::crypto::ByteView(data, size), keys, roster);
  if (!opened) return 0;
  QV_FUZZ_CHECK(opened->file_key.size() == 32);
  QV_FUZZ_CHECK(!opened->group || opened->group->name.size() <= kMailboxGroupNameMax);
  return 0;
}
