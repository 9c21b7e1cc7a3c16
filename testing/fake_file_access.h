// An in-memory FileAccessPort: files are byte strings under path names, and any
// call can be made to fail. Set it up before use; the calls themselves only
// read it (and count reads), so they may come from several threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <string>

#include "core/ports/file_access_port.h"

namespace qv::testing {

class FakeFileAccess final : public FileAccessPort {
 public:
  void put(const std::filesystem::path& path, crypto::Bytes content) { files_[path].content = std::move(content); }
  void put_dir(const std::filesystem::path& path) { files_[path].is_dir = true; }
  // stat reports `size` whatever the content (a file that changes between stat and read).
  void set_stat_size(const std::filesystem::path& path, std::uint64_t size) { files_[path].stat_size = size; }
  void fail_stat(const std::filesystem::path& path, std::string text) { files_[path].stat_error = std::move(text); }
  void fail_read(const std::filesystem::path& path, std::string text) { files_[path].read_error = std::move(text); }

  int read_calls() const { return read_calls_.load(); }

  Result<FileStat> stat(const std::filesystem::path& path) const override {
    const auto it = files_.find(path);
    if (it == files_.end()) return fail(ErrorKind::Io, "No such file or directory");
    const Entry& e = it->second;
    if (e.stat_error) return fail(ErrorKind::Io, *e.stat_error);
    FileStat st;
    st.path = path;
    st.is_dir = e.is_dir;
    st.size = e.stat_size ? *e.stat_size : (e.is_dir ? 0 : e.content.size());
    return st;
  }

  Result<crypto::Bytes> read(const std::filesystem::path& path) const override {
    ++read_calls_;
    const auto it = files_.find(path);
    if (it == files_.end()) return fail(ErrorKind::Io, "No such file or directory");
    const Entry& e = it->second;
    if (e.read_error) return fail(ErrorKind::Io, *e.read_error);
    if (e.is_dir) return fail(ErrorKind::Io, "not a regular file");
    return e.content;
  }

  Result<std::size_t> read_at(const std::filesystem::path& path, std::uint64_t offset,
                              std::span<std::uint8_t> out) const override {
    auto whole = read(path);
    if (!whole) return std::unexpected(whole.error());
    if (offset >= whole->size()) return std::size_t{0};
    const std::size_t n = std::min<std::size_t>(out.size(), whole->size() - static_cast<std::size_t>(offset));
    std::copy_n(whole->begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
    return n;
  }

 private:
  struct Entry {
    crypto::Bytes content;
    bool is_dir = false;
    std::optional<std::uint64_t> stat_size;
    std::optional<std::string> stat_error;
    std::optional<std::string> read_error;
  };
  std::map<std::filesystem::path, Entry> files_;
  mutable std::atomic<int> read_calls_{0};
};

}  // namespace qv::testing
