/*
 * Holds file descriptions in a map, with a queue of the same keys in insertion order. keep adds to
 * both under one lock, then evicts from the queue's front until both limits hold. find hands out a
 * copy and leaves the queue alone, so eviction goes by age and not by use.
 */
#include "core/transfer/kept_descriptions.h"

#include <utility>

namespace qv::transfer {

KeptKey kept_key_of(const struct stat& st, std::uint32_t block_size) {
  KeptKey k;
  k.device = static_cast<std::uint64_t>(st.st_dev);
  k.inode = static_cast<std::uint64_t>(st.st_ino);
  k.size = static_cast<std::uint64_t>(st.st_size);
  k.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  k.block_size = block_size;
  return k;
}

KeptDescriptions::KeptDescriptions(std::size_t max_files, std::size_t max_block_hashes)
    : max_files_(max_files), max_block_hashes_(max_block_hashes) {}

std::optional<FileMeta> KeptDescriptions::find(const KeptKey& key) const {
  std::lock_guard lock(mu_);
  auto it = kept_.find(key);
  if (it == kept_.end()) return std::nullopt;
  return it->second;
}

void KeptDescriptions::keep(const KeptKey& key, const KeptKey& after, std::int64_t now_ns, const FileMeta& meta) {
  if (key != after || key.size != meta.size || now_ns - key.mtime_ns < kSettledNs) return;
  const std::size_t hashes = meta.block_hashes.size();
  // Refusing a description that alone exceeds the digest limit means the eviction loop below ends,
  // at the latest, with just the new entry left.
  if (max_files_ == 0 || hashes > max_block_hashes_) return;
  std::lock_guard lock(mu_);
  auto [it, fresh] = kept_.try_emplace(key, meta);
  // A key already kept must not enter order_ twice or have its hashes counted twice.
  if (!fresh) return;
  order_.push_back(key);
  block_hashes_ += hashes;
  while (kept_.size() > max_files_ || block_hashes_ > max_block_hashes_) drop_oldest_locked();
}

std::size_t KeptDescriptions::size() const {
  std::lock_guard lock(mu_);
  return kept_.size();
}

void KeptDescriptions::drop_oldest_locked() {
  auto it = kept_.find(order_.front());
  order_.pop_front();
  if (it == kept_.end()) return;
  block_hashes_ -= it->second.block_hashes.size();
  kept_.erase(it);
}

KeptDescriptions& process_kept_descriptions() {
  static KeptDescriptions kept;
  return kept;
}

}  // namespace qv::transfer
