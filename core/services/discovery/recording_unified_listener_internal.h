// Private to the discovery tests: a UnifiedListener that records what it got,
// in order, as "A key", "U key", "L key", with the rows of A and U.
#pragma once

#include <string>
#include <vector>

#include "core/services/discovery/unified_device_row.h"

namespace qv::discovery {

struct RecordingUnifiedListener : UnifiedListener {
  std::vector<std::string> seen;
  std::vector<UnifiedDeviceRow> rows;
  void on_device_appeared(const UnifiedDeviceRow& r) override {
    seen.push_back("A " + r.key);
    rows.push_back(r);
  }
  void on_device_updated(const UnifiedDeviceRow& r) override {
    seen.push_back("U " + r.key);
    rows.push_back(r);
  }
  void on_device_lost(const std::string& key) override { seen.push_back("L " + key); }
};

}  // namespace qv::discovery
