// What the file provider's socket server serves: the files of the clip mounted
// for pasting, and a stream of one file's bytes. The desktop program's source
// reads the paste mount and the clipboard service; tests script one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace qv::desktop::fpipc {

// Every failure of the source is a message the extension shows as it is.
template <class T>
using FpResult = std::expected<T, std::string>;

struct FpListEntry {
  std::string id;
  std::string parent;  // empty at the top level
  std::string name;
  std::uint64_t size = 0;
  bool is_folder = false;
  friend bool operator==(const FpListEntry&, const FpListEntry&) = default;
};

class FpItemStream {
 public:
  virtual ~FpItemStream() = default;
  // Up to `max` bytes into `buf`: the count, 0 at the end of the file, or a
  // message. May wait for bytes that are still arriving.
  virtual FpResult<std::size_t> fp_stream_read(char* buf, std::size_t max) = 0;
};

class FpClipSource {
 public:
  virtual ~FpClipSource() = default;
  virtual FpResult<std::vector<FpListEntry>> fp_source_list() = 0;
  // Starts bringing the item's clip from the device it was copied on.
  virtual FpResult<void> fp_source_start(const std::string& id) = 0;
  virtual FpResult<std::unique_ptr<FpItemStream>> fp_source_open(const std::string& id, std::uint64_t offset) = 0;
};

}  // namespace qv::desktop::fpipc
