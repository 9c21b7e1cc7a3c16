// ShareListener: what the shell is told while a share link uploads. Calls
// may come from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace qv {

class ShareListener {
 public:
  virtual ~ShareListener() = default;
  // Encrypted bytes sent of the share's total: first 0, last the total.
  virtual void on_upload_progress(std::string_view share_id, std::uint64_t sent, std::uint64_t total) = 0;
};

}  // namespace qv
