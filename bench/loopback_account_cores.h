// Core sessions of fresh devices beside a loopback test account server
// (plain HTTP), each in a data folder of its own under one temporary folder,
// with a host key store of the bench's own: what the account benches start
// from.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "core/session/core_session.h"
#include "testing/account_server.h"
#include "testing/fake_host_key_store.h"
#include "testing/temp_dir.h"

namespace qv::bench {

class LoopbackAccountCores {
 public:
  LoopbackAccountCores() {
    qv::testing::TestAccountServer::Options options;
    options.plain = true;
    auto started = qv::testing::TestAccountServer::start(options);
    if (started) server = std::move(*started);
    else error = started.error();
  }
  // Why no server started; empty when one did.
  std::string error;
  // True, with the bench skipped for the reason, when no server started.
  bool skips(benchmark::State& state) const {
    if (server) return false;
    state.SkipWithError(error.c_str());
    return true;
  }
  std::unique_ptr<qv::testing::TestAccountServer> server;

  // A fresh device's session pointed at the server; null when it does not open.
  std::shared_ptr<session::CoreSession> open() {
    session::CoreSessionOptions o;
    o.scratch_parent = dir_.path() / "scratch";
    auto core = session::open_core_session(dir_.path() / ("d" + std::to_string(opened_++)), o);
    if (!core) return nullptr;
    (*core)->signal_url_slot().with([&](std::optional<std::string>& u) { u = server->signal_url(); });
    return *core;
  }

 private:
  qv::testing::ScopedHostKeyStore keys_{std::make_shared<qv::testing::FakeHostKeyStore>()};
  qv::testing::TempDir dir_;
  int opened_ = 0;
};

}  // namespace qv::bench
