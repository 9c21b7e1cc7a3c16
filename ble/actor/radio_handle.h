// The radio actor behind the core's BleRadio port, over a GATT platform:
// every operation posts its command to the radio's serial queue and returns
// at once; connect and disconnect arm their watchdogs on the radio clock.
// Made once per core by the program's platform wiring (or a test harness).
//
// Thread-safe. Dropping the handle leaves posted commands and armed
// watchdogs to run: they hold the delegate.
#pragma once

#include <memory>

#include "ble/actor/radio_delegate.h"

namespace qv::ble::actor {

class RadioHandle final : public ports::BleRadio {
 public:
  // The delegate runs on a new strand of `executor`; the platform is bound
  // to it. `clock` must outlive the radio and everything it posts.
  static std::shared_ptr<RadioHandle> create(std::shared_ptr<gatt::GattPlatform> platform,
                                             boost::asio::any_io_executor executor, const WaitClock& clock,
                                             std::weak_ptr<ports::BleRadioReports> reports, RadioOptions options = {});
  explicit RadioHandle(std::shared_ptr<RadioDelegate> delegate);

  // Where reports go from now on (posted).
  void set_reports(std::weak_ptr<ports::BleRadioReports> reports);
  std::uint64_t dial_generation() const { return delegate_->dial_generation.load(); }
  bool adapter_disabled() const { return delegate_->adapter_disabled(); }
  // Runs `fn` on the radio queue with the delegate (tests read its state).
  void on_queue(std::function<void(RadioDelegate&)> fn);

  ports::RadioCaps capabilities() override { return {}; }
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
  std::optional<std::size_t> link_limit() override { return std::nullopt; }
  std::optional<std::size_t> served_centrals_ceiling() override;
  ports::RadioAvail phase() override;

 private:
  void post(ports::RadioCommand cmd);
  void post_after(std::uint64_t delay_ms, ports::RadioCommand cmd);
  const std::shared_ptr<RadioDelegate> delegate_;
};

}  // namespace qv::ble::actor
