// One radio on a simulated medium, behind the core's BleRadio port. Every
// operation returns at once and posts its command to the radio's own serial
// queue (a strand); what reaches another radio is posted to that radio's
// queue, never called into. Reports to the core run on the queue.
//
// Made by SimMedium::add_radio; the core holds it as its BleRadio. Dropping
// the last handle leaves posted commands and armed watchdogs to run.
// Thread-safe.
#pragma once

#include <memory>
#include <string>

#include "core/ports/ble/ble_radio.h"
#include "core/ports/ble/ble_radio_reports.h"

namespace qv::ble::sim {

struct RadioActor;

class SimRadio final : public ports::BleRadio {
 public:
  explicit SimRadio(std::shared_ptr<RadioActor> actor);
  ~SimRadio() override;

  const std::string& address() const;
  // Where reports go from now on (posted: reports already queued still go to
  // the previous one).
  void set_reports(std::weak_ptr<ports::BleRadioReports> reports);
  // The dial generation of the last connect (0 before any).
  std::uint64_t dial_generation() const;
  // Whether the adapter is kept off the air (fixed when the radio was made).
  bool adapter_disabled() const;

  ports::RadioCaps capabilities() override;
  Status start_advertising(ports::BleBytes beacon) override;
  Status stop_advertising() override;
  Status start_scan() override;
  Status stop_scan() override;
  Status connect(std::string peer_key) override;
  Status disconnect(std::string peer_key) override;
  Status release_peripheral(std::string conn_id) override;
  Status release_central(std::string peer_key) override;
  Status send(std::string conn_id, ports::BleBytes frame) override;
  bool flag_query() override { return true; }
  std::optional<std::vector<std::string>> probe_idle_links() override;
  std::optional<std::size_t> link_limit() override;
  std::optional<std::size_t> served_centrals_ceiling() override;
  ports::RadioAvail phase() override;

 private:
  std::shared_ptr<RadioActor> actor_;
};

}  // namespace qv::ble::sim
