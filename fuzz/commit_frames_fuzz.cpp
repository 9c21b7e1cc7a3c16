// A body of sealed block frames committed into a partial file of four 4-byte
// blocks: the framing, order and length rules must hold whatever arrives.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/domain/crypto/sha256.h"
#include "core/transfer/partial_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv;
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("qv-commit-frames-fuzz-" + std::to_string(::getpid()) + ".part");
  transfer::PartialFileSpec spec;
  for (int i = 0; i < 4; ++i) {
    const std::string block(4, static_cast<char>('a' + i));
    spec.block_hashes.push_back(crypto::sha256_digest(crypto::as_bytes(block)));
  }
  spec.path = path;
  spec.transfer_key = crypto::SecretBytes(32);
  spec.block_size = 4;
  spec.size = 16;
  std::filesystem::remove(path);
  auto p = transfer::open_partial_file(std::move(spec));
  if (!p) return 0;
  const std::uint64_t first = size > 0 ? data[0] % 5 : 0;
  auto r = transfer::commit_frames(*p, first, crypto::ByteView(data, size));
  if (r.snapshots.size() > 4 || p->committed_blocks() > 4) __builtin_trap();
  return 0;
}
