// The shell's listener for clipboard sharing: a text that arrived from
// another device of the account, a file clip announced or staged, a fetch
// that failed, and a change of the clipboard history. The core calls it with
// no lock held, from whichever thread made the change; an implementation
// returns quickly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "core/transfer/file_meta.h"

namespace qv {

namespace clipboard_events {

struct Text {
  std::string clip_id;
  std::string origin_device;
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};
struct FilesPending {
  std::string clip_id;
  std::string origin_device;
  std::vector<transfer::FileMeta> files;
  friend bool operator==(const FilesPending&, const FilesPending&) = default;
};
struct FilesReady {
  std::string clip_id;
  std::vector<std::filesystem::path> paths;
  friend bool operator==(const FilesReady&, const FilesReady&) = default;
};
struct Failed {
  std::string clip_id;
  std::string error;  // a kebab-case code ("clip-timed-out", …)
  friend bool operator==(const Failed&, const Failed&) = default;
};
struct HistoryChanged {
  friend bool operator==(const HistoryChanged&, const HistoryChanged&) = default;
};

}  // namespace clipboard_events

using ClipboardEvent = std::variant<clipboard_events::Text, clipboard_events::FilesPending,
                                    clipboard_events::FilesReady, clipboard_events::Failed,
                                    clipboard_events::HistoryChanged>;

class ClipboardListener {
 public:
  virtual ~ClipboardListener() = default;
  virtual void on_clipboard_event(const ClipboardEvent& event) = 0;
};

}  // namespace qv
