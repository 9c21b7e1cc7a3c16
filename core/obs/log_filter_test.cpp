#include "core/obs/log_filter.h"

#include <gtest/gtest.h>

#include "core/obs/log_setup.h"

namespace qv::obs {
namespace {

using log::Level;

struct Probe {
  Level level;
  const char* target;
  bool shown;
};

struct FilterCase {
  const char* name;
  const char* env;  // nullptr: unset
  std::vector<Probe> probes;
};

TEST(LogFilter, DirectiveTable) {
  const std::vector<FilterCase> cases = {
      {"unset uses the built-in directives",
       nullptr,
       {{Level::Info, "qv::svc::x", true},
        {Level::Debug, "qv::svc::x", false},
        {Level::Warn, "tokio::net", true},
        {Level::Info, "tokio::net", false},
        {Level::Info, "qv_core::identity", true},
        {Level::Info, "quorvane_desktop::app", false},  // only the bare "warn" applies
        {Level::Warn, "quorvane_desktop::app", true},
        {Level::Info, "qvx", false}}},
      {"valid list",
       "qv::svc=debug,warn",
       {{Level::Debug, "qv::svc::transfer", true},
        {Level::Debug, "qv::svc", true},
        {Level::Debug, "qv::svcx", false},
        {Level::Info, "qv::wire::ble", false},
        {Level::Warn, "qv::wire::ble", true}}},
      {"most specific directive wins over a broader one",
       "qv=debug,qv::sm=error",
       {{Level::Debug, "qv::svc", true}, {Level::Warn, "qv::sm", false}, {Level::Error, "qv::sm", true}}},
      {"bare target enables every level; off silences",
       "qv::sm,qv::svc=off",
       {{Level::Debug, "qv::sm", true}, {Level::Error, "qv::svc::a", false}, {Level::Error, "other", false}}},
      {"level names ignore case and spaces",
       " qv = DEBUG , Warn ",
       {{Level::Debug, "qv::a", true}, {Level::Warn, "x", true}}},
      {"one malformed directive brings back the built-in list",
       "qv=debug,qv=loud",
       {{Level::Debug, "qv::svc::x", false}, {Level::Info, "qv::svc::x", true}, {Level::Warn, "foreign", true}}},
      {"a malformed target too", "qv[span]=debug", {{Level::Debug, "qv::a", false}, {Level::Info, "qv::a", true}}},
      {"set but empty writes nothing", "", {{Level::Error, "qv::svc::x", false}, {Level::Error, "foreign", false}}},
      {"only commas is empty too", " , ,", {{Level::Error, "qv::svc::x", false}}},
      {"not UTF-8 brings back the built-in list", "qv=debug\xff", {{Level::Info, "qv::a", true}, {Level::Debug, "qv::a", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogFilter f = LogFilter::from_env_value(c.env);
    for (const auto& p : c.probes) {
      SCOPED_TRACE(p.target);
      EXPECT_EQ(f.enabled(p.level, p.target), p.shown) << "level " << static_cast<int>(p.level);
    }
  }
}

TEST(LogFilter, ParseRejectsMalformed) {
  for (const char* bad : {"qv=", "=info", "qv=info=debug", "qv==info", "q v=info", "qv=verbose", "{qv}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(LogFilter::parse(bad));
  }
}

TEST(OwnLogTarget, IsAPlainPrefixTest) {
  const std::pair<const char*, bool> cases[] = {
      {"qv::svc::x", true},      {"qv", true},        {"qvx", true},  {"qv_core::keystore", true},
      {"quorvane_desktop", true}, {"q", false},        {"", false},    {"tokio::qv", false},
      {"Qv::svc", false},        {"quorvane", false},
  };
  for (const auto& [target, own] : cases) {
    SCOPED_TRACE(target);
    EXPECT_EQ(is_own_log_target(target), own);
  }
}

}  // namespace
}  // namespace qv::obs
