// Fixtures of the envelope tests and fuzz seeds: fixed randomness, a fixed
// recipient, a source file, and block 0 sealed around any metadata text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/domain/crypto/aead.h"
#include "core/domain/crypto/labels.h"
#include "core/domain/crypto/x25519.h"
#include "core/transfer/mailbox/mailbox_envelope.h"
#include "core/transfer/mailbox/mailbox_envelope_internal.h"

namespace qv::transfer::mailbox_test {

// Counts up from `seed`, a byte at a time: every draw differs, every run agrees.
inline MailboxRandomFill counting_fill(std::uint8_t seed) {
  return [next = seed](std::span<std::uint8_t> out) mutable {
    for (auto& b : out) b = next++;
  };
}

inline crypto::SecretBytes fixed_secret(std::uint8_t fill) {
  crypto::SecretBytes s(crypto::kKeySize);
  for (auto& b : s.mutable_view()) b = fill;
  return s;
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Block 0 of d + 20 bytes whose sealed meta is `meta_text`, for `recipient`,
// under `file_key`, wrapped with the ephemeral secret `ephemeral`.
inline crypto::Bytes seal_block0(std::string_view meta_text, const crypto::X25519PublicKey& recipient,
                                 const crypto::SecretBytes& file_key, const crypto::SecretBytes& ephemeral,
                                 std::size_t d = 4096) {
  const auto e = crypto::x25519_public_key(ephemeral.key());
  auto shared = crypto::x25519_shared_secret(ephemeral.key(), recipient);
  const auto wrap = mailbox_detail::mailbox_wrap_key(*shared, e, recipient);
  const auto wrapped = crypto::aead_seal(wrap.key(), {}, file_key.view(), mailbox_detail::mailbox_wrap_aad(recipient));
  const auto meta_key = mailbox_detail::mailbox_meta_key(file_key);
  const auto sealed = crypto::aead_seal(meta_key.key(), {}, crypto::as_bytes(meta_text),
                                        crypto::as_bytes(crypto::labels::kMailboxMeta));
  const std::size_t h = kMailboxHeaderFixed + sealed.size();
  crypto::Bytes block(std::max(d + kFrameOverhead, h + 4), 0);
  mailbox_detail::put_u32_be(block.data(), static_cast<std::uint32_t>(h));
  std::copy(e.begin(), e.end(), block.begin() + 4);
  std::copy(wrapped.begin(), wrapped.end(), block.begin() + 36);
  mailbox_detail::put_u32_be(block.data() + 84, static_cast<std::uint32_t>(sealed.size()));
  std::copy(sealed.begin(), sealed.end(), block.begin() + 88);
  return block;
}

// The fuzz target of block 0 offers this recipient's secret; its seeds are
// sealed to it.
inline constexpr std::uint8_t kFuzzRecipientFill = 0x10;

// The block 0 seeds of that target: a whole metadata object, the array form
// and a group remainder, each sealed to the fuzz recipient.
inline std::vector<std::pair<std::string, crypto::Bytes>> header_fuzz_seeds() {
  const auto key = fixed_secret(kFuzzRecipientFill);
  const auto recipient = crypto::x25519_public_key(key.key());
  const std::string id(32, '1'), hash(64, 'a');
  const std::string head = "\"session_id\":\"" + id + "\",\"file_id\":\"" + id +
                           "\",\"pb\":4096,\"file_size\":1,\"full_sha\":\"" + hash +
                           "\",\"filename\":\"f\",\"mime\":\"m\",\"block_hashes\":[\"" + hash + "\"]";
  const std::string object = "{\"v\":1," + head + ",\"file_offset\":0,\"assembled_sha\":\"\",\"from_device\":\"" +
                             std::string(64, 'd') + "\",\"from_sig\":\"\"}";
  const std::string group = "{\"v\":1," + head + ",\"file_offset\":9,\"assembled_sha\":\"" + hash +
                            "\",\"from_device\":\"\",\"group_id\":\"" + id + "\",\"group_name\":\"team\"}";
  const std::string array = "[1,\"" + id + "\",\"" + id + "\",4096,1,\"" + hash + "\",\"f\",\"m\",[\"" + hash + "\"]]";
  std::vector<std::pair<std::string, crypto::Bytes>> out;
  for (const auto& [name, meta] : {std::pair{"object", object}, std::pair{"group_remainder", group},
                                   std::pair{"array", array}}) {
    out.emplace_back(name, seal_block0(meta, recipient, fixed_secret(0x20), fixed_secret(0x30), 300));
  }
  return out;
}

}  // namespace qv::transfer::mailbox_test
