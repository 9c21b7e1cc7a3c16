// The BLE control-plane commands through the built qv-invoke, on a machine
// with no radio: what each answers before the core, without a radio, and
// before a start, and the pairing start's refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/child_process.h"
#include "testing/qv-invoke/invoke_process.h"
#include "testing/temp_dir.h"

namespace qv::testing {
namespace detail_invoke_ble_test {

nlohmann::json last_answer(const std::vector<std::string>& lines) { return nlohmann::json::parse(lines.back()); }

TEST(InvokeBle, ControlPlaneWithoutARadio) {
  TempDir home;
  auto made = run_command_with_timeout(
      {sibling_program("qv-fixture"), "provision", (home.path() / "com.quorvane.app").string(), "Alpha"}, {}, 60'000);
  ASSERT_TRUE(made.exited_ok()) << made.err;
  InvokeOptions options;
  options.stderr_file = home.path() / "stderr.txt";
  InvokeProcess p(home.path(), {sibling_program("qv-invoke")}, options);
  // The mode is kept by the shell: no core needed, exact texts only.
  EXPECT_EQ(last_answer(p.call(1, "set_ble_visible", R"({"mode":"Everyone"})"))["err"]["message"],
            "unknown ble visibility mode: Everyone");
  EXPECT_EQ(last_answer(p.call(2, "set_ble_visible", R"({"mode":"contacts_only"})"))["err"]["code"], "InvalidArgument");
  EXPECT_EQ(last_answer(p.call(3, "set_ble_visible", R"({"mode":"off"})"))["ok"], nullptr);
  EXPECT_EQ(last_answer(p.call(4, "start_ble_control"))["err"]["message"], "core not initialised (call new_core first)");
  ASSERT_EQ(last_answer(p.call(5, "new_core"))["ok"], nullptr);
  // This device's nearby identity as the beacon and the pairing show it.
  const auto device_id = last_answer(p.call(50, "get_nearby_device_id"))["ok"].get<std::string>();
  EXPECT_EQ(device_id.size(), 64u);
  EXPECT_EQ(last_answer(p.call(51, "get_nearby_tls_fingerprint"))["ok"].get<std::string>().size(), 64u);
  EXPECT_EQ(last_answer(p.call(52, "local_visible_code"))["ok"].get<std::string>().size(), 16u);
  EXPECT_EQ(last_answer(p.call(6, "ble_plane_state"))["ok"],
            nlohmann::json::parse(R"({"started":false,"advertising":null,"scanning":null})"));
  EXPECT_EQ(last_answer(p.call(7, "start_ble_control"))["ok"],
            nlohmann::json::parse(R"({"running":false,"canAdvertise":false})"));
  EXPECT_EQ(last_answer(p.call(8, "ble_begin_connect", R"({"deviceId":"AA"})"))["err"]["message"],
            "ble not started (no radio); set_ble_radio + start first");
  EXPECT_EQ(last_answer(p.call(9, "stop_ble_control"))["ok"], nullptr);
  EXPECT_EQ(last_answer(p.call(10, "begin_pairing_over_ble", R"({"deviceId":"0011223344556677"})"))["err"]["message"],
            "nearby pairing: set_pairing_listener not called");
  ASSERT_EQ(last_answer(p.call(11, "register_nearby_listeners"))["ok"], nullptr);
  EXPECT_EQ(last_answer(p.call(12, "begin_pairing_over_ble", R"({"deviceId":"0011223344556677"})"))["err"]["message"],
            "BLE device 0011223344556677 is not in range (no fresh sighting within 30s); rescan and retry");
  EXPECT_EQ(p.finish(), 0);
  EXPECT_NE(p.log_text().find("[quorvane/ble] no BLE radio registered — control plane stays off (LAN/server "
                              "transports unaffected)"),
            std::string::npos);
}

}  // namespace detail_invoke_ble_test
}  // namespace qv::testing
