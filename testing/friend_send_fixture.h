// Tests only: what the friend and group send tests between core sessions
// share: a file whose every byte differs from its neighbours' (so a block
// out of place shows) described as a send file, and an offer listener that
// keeps the friend sends started and the receipts it is told of.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/ports/offer_listener.h"
#include "core/services/sessions/session_types/send_file.h"
#include "core/transfer/file_meta.h"

namespace qv::testing {

// Writes `size` bytes of `seed`'s xorshift run to `dir`/`name`; an empty
// description when it cannot be read back.
inline sessions::SendFile noisy_send_file(const std::filesystem::path& dir, const std::string& name, std::size_t size,
                                          std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = 2463534242u ^ seed;
  for (auto& c : bytes) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  const auto path = dir / name;
  std::ofstream(path, std::ios::binary) << bytes;
  auto meta = transfer::file_meta_of(path, transfer::kDefaultBlockSize);
  return sessions::SendFile{meta.value_or(transfer::FileMeta{}), path};
}

// "{account} {transfer id} {lane} {files} {bytes}" per send started, and
// "{transfer id} {state}" per receipt.
class RecordingFriendSendStarts final : public OfferListener {
 public:
  void on_friend_send_started(std::string_view account, std::string_view transfer, std::string_view lane,
                              std::uint32_t files, std::uint64_t bytes) override {
    std::lock_guard lock(mu_);
    lines_.push_back(fmt::format("{} {} {} {} {}", account, transfer, lane, files, bytes));
  }
  void on_friend_send_receipt(std::string_view transfer, std::string_view state) override {
    std::lock_guard lock(mu_);
    receipts_.push_back(fmt::format("{} {}", transfer, state));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> receipts() {
    std::lock_guard lock(mu_);
    return receipts_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::string> receipts_;
};

}  // namespace qv::testing
