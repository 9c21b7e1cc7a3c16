// The partial-file tests' fixture: a file cut into tiny blocks, its frames
// sealed under a fixed key.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/crypto/sha256.h"
#include "core/transfer/partial_file.h"
#include "testing/temp_dir.h"

namespace qv::transfer::partial_file_test {

// The spec and the frames draw on the same key, ids and blocks, so a frame opens against the spec
// unless a test alters one of them.
struct PfFixture {
  qv::testing::TempDir dir;
  crypto::ByteArray<32> key{};
  SessionIdBytes session{};
  FileId file{};
  std::string content;
  std::uint32_t block = 4;
  std::vector<std::string> blocks;

  // The last block holds the remainder: "abcdefghij" gives "abcd", "efgh" and "ij". Empty content
  // gives no blocks, and b must not be 0 or the loop would not advance.
  explicit PfFixture(std::string c, std::uint32_t b = 4) : content(std::move(c)), block(b) {
    key.fill(7);
    session.fill(1);
    file.fill(2);
    for (std::size_t i = 0; i < content.size(); i += block) blocks.push_back(content.substr(i, block));
  }
  std::filesystem::path path() const { return dir / "f.part"; }
  // Builds a new spec with its own copy of the key each time, so the caller may move or alter it.
  // The committed count is a bare claim; nothing is written to match it.
  PartialFileSpec spec(std::uint64_t committed = 0) const {
    PartialFileSpec s;
    for (const auto& b : blocks) s.block_hashes.push_back(crypto::sha256_digest(crypto::as_bytes(b)));
    s.path = path();
    s.session_id = session;
    s.file_id = file;
    s.transfer_key = crypto::SecretBytes::copy_of(key);
    s.sha256 = crypto::sha256_digest(crypto::as_bytes(content));
    s.already_committed_blocks = committed;
    s.block_size = block;
    s.size = content.size();
    return s;
  }
  // Passing a plaintext other than the block's own yields a frame that authenticates but carries
  // the wrong content.
  crypto::Bytes frame(std::size_t i, std::string_view plain) const {
    return *seal_block_frame(key, session, file, i, i + 1 == blocks.size(), crypto::as_bytes(plain));
  }
  crypto::Bytes frame(std::size_t i) const { return frame(i, blocks[i]); }
  // Takes blocks from up to but not including to, which must not exceed the number of blocks.
  crypto::Bytes frames(std::size_t from, std::size_t to) const {
    crypto::Bytes out;
    for (auto i = from; i < to; ++i) {
      auto f = frame(i);
      out.insert(out.end(), f.begin(), f.end());
    }
    return out;
  }
  // A missing file reads as an empty string.
  std::string disk() const {
    std::ifstream in(path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Replaces the whole content, and the temporary stream closes before the call returns, so the
  // bytes are there for the next open.
  void write_disk(std::string_view s) const { std::ofstream(path(), std::ios::binary) << s; }
};

}  // namespace qv::transfer::partial_file_test
