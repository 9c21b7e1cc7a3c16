/*
 * Checks which report wins a radio's row, what a radio without a report answers, and how the lane
 * check refreshes rows. The tests drive local tables with hand-picked times and compare captured
 * log lines, whose held times show when a row entered its state.
 */
#include "core/domain/sm/radio_avail_table.h"

#include <gtest/gtest.h>

#include "core/domain/sm/sm_test_util.h"

namespace qv::sm {
namespace detail_radio_avail_table_test {

using S = RadioState;
using Lines = std::vector<std::string>;

TEST(RadioAvailTable, CapabilityReportsNeverOverridePhaseReports) {
  RadioAvailTable t;
  qv::testing::LogCapture cap;
  t.apply(Radio::Ble, S::Available, false, 100, kCauseBleRadioPhase);
  t.apply(Radio::Ble, S::Off, true, 200, kCauseBleCaps);
  EXPECT_EQ(t.state(Radio::Ble), std::nullopt);
  t.apply(Radio::Ble, S::Denied, false, 300, kCauseBleRadioPhase);
  EXPECT_EQ(t.state(Radio::Ble), S::Denied);
  // The held time is 300 - 100 = 200: the capability report dropped at 200 neither logged a line
  // nor restarted the clock.
  EXPECT_EQ(test::transitions(cap),
            (Lines{test::line("radio_avail", "ble", "", "", "None", "Some(Available)", 0, "ble-radio-phase"),
                   test::line("radio_avail", "ble", "", "", "Some(Available)", "Some(Denied)", 200,
                              "ble-radio-phase")}));
}

TEST(RadioAvailTable, CapabilityReportsReplaceEachOther) {
  RadioAvailTable t;
  // No phase report has written the row yet, so its flag is true and the second capability report
  // may replace the first.
  t.apply(Radio::Ble, S::NoApi, true, 0, kCauseBleCaps);
  t.apply(Radio::Ble, S::Available, true, 10, kCauseBleCaps);
  EXPECT_EQ(t.state(Radio::Ble), std::nullopt);
  // A phase report with the same state takes the row over without a log line,
  // and from then on capability reports are ignored.
  qv::testing::LogCapture cap;
  t.apply(Radio::Ble, S::Available, false, 20, kCauseBleRadioPhase);
  t.apply(Radio::Ble, S::Off, true, 30, kCauseBleCaps);
  EXPECT_EQ(t.state(Radio::Ble), std::nullopt);
  EXPECT_TRUE(test::transitions(cap).empty());
}

TEST(RadioAvailTable, UnreportedRadiosHaveNoApi) {
  RadioAvailTable t;
  EXPECT_EQ(t.state(Radio::Awdl), S::NoApi);
}

TEST(RadioAvailTable, AnyDirectRadioOffRefreshesTheLanesFirst) {
  struct Case {
    DirectLaneStates lanes;
    bool want;
  };
  const Case cases[] = {
      {{S::Denied, S::Denied, S::Denied}, false},
      {{S::Available, S::Available, S::Off}, true},
      {{S::Off, S::Available, S::Available}, true},
      {{S::NoApi, S::NoApi, S::NoApi}, false},
  };
  // A fresh table per case keeps one case's rows from reaching the next; Denied and NoApi are not
  // Off, so those cases want false.
  for (const auto& c : cases) {
    RadioAvailTable t;
    EXPECT_EQ(t.any_direct_radio_off(c.lanes, 0), c.want);
  }
  RadioAvailTable t;
  t.apply(Radio::Awdl, S::Off, false, 0, kCausePeerWifiLanes);
  qv::testing::LogCapture cap;
  EXPECT_FALSE(t.any_direct_radio_off({S::Available, S::Available, S::Available}, 50));
  // Lanes are applied in the order wifi-ap, wifi-sta, awdl, so the last line is awdl's, and it
  // held Off from 0 to 50.
  EXPECT_EQ(test::transitions(cap).back(),
            test::line("radio_avail", "awdl", "", "", "Some(Off)", "Some(Available)", 50, "peer-wifi-lanes"));
}

}  // namespace detail_radio_avail_table_test
}  // namespace qv::sm
