// A body of sealed block frames committed into a partial file of four 4-byte
// blocks: the framing, order and length rules must hold whatever arrives, and
// opening each frame ahead (in place) then committing it in turn must commit
// exactly what the one-step commit does.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/domain/crypto/sha256.h"
#include "core/transfer/partial_file.h"
#include "testing/temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv;
  // A folder of this process's own, removed when the run ends.
  static const qv::testing::TempDir scratch;
  static const std::filesystem::path path = scratch / "commit-frames.part";
  auto spec_of = [](const std::filesystem::path& at) {
    transfer::PartialFileSpec spec;
    for (int i = 0; i < 4; ++i) {
      const std::string block(4, static_cast<char>('a' + i));
      spec.block_hashes.push_back(crypto::sha256_digest(crypto::as_bytes(block)));
    }
    spec.path = at;
    spec.transfer_key = crypto::SecretBytes(32);
    spec.block_size = 4;
    spec.size = 16;
    return spec;
  };
  static const std::filesystem::path ahead_path = path.string() + ".ahead";
  std::filesystem::remove(path);
  std::filesystem::remove(ahead_path);
  auto p = transfer::open_partial_file(spec_of(path));
  auto q = transfer::open_partial_file(spec_of(ahead_path));
  if (!p || !q) return 0;
  const std::uint64_t first = size > 0 ? data[0] % 5 : 0;
  auto r = transfer::commit_frames(*p, first, crypto::ByteView(data, size));
  if (r.snapshots.size() > 4 || p->committed_blocks() > 4) __builtin_trap();
  // The same whole frames through the two halves.
  std::vector<std::uint8_t> body(data, data + size);
  std::size_t at = 0;
  for (std::uint64_t index = first; body.size() - at >= transfer::kFrameHeaderSize; ++index) {
    const std::uint64_t len = transfer::frame_length_at(crypto::ByteView(body.data() + at, 4));
    if (len > body.size() - at - transfer::kFrameHeaderSize) break;
    const std::size_t frame_size = transfer::kFrameHeaderSize + static_cast<std::size_t>(len);
    std::span<std::uint8_t> frame(body.data() + at, frame_size);
    auto opened = transfer::open_frame_in_place(q->spec(), index, frame);
    if (!transfer::commit_opened_block(*q, index, frame_size, opened)) break;
    at += frame_size;
  }
  if (q->committed_blocks() != p->committed_blocks()) __builtin_trap();
  return 0;
}
