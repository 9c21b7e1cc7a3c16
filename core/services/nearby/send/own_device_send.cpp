#include "core/services/nearby/send/own_device_send.h"

#include "core/domain/crypto/hex.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/services/nearby/ladder/lane_heal.h"
#include "core/services/nearby/nearby_host.h"
#include "core/services/nearby/send/nearby_send.h"
#include "core/services/nearby/send/same_account_send.h"

namespace qv::nearby {

BlockOn host_block_on(const std::shared_ptr<NearbyHost>& host) {
  return [host](boost::asio::awaitable<Result<std::shared_ptr<ports::ControlTransport>>> a)
             -> Result<std::shared_ptr<ports::ControlTransport>> {
    SafeRuntime* rt = host->runtime();
    if (!rt) return fail(ErrorKind::Internal, "no runtime for the dial");
    return rt->block_on(std::move(a));
  };
}

Result<sessions::SendSessionHandle> run_send_ladder(const std::shared_ptr<NearbyHost>& host,
                                                    const LadderSessionId& session_id, const OwnDeviceSend& send) {
  auto first = std::make_shared<FirstAttempt>(session_id);
  const auto ladder = [&]() -> Result<sessions::SendSessionHandle> {
    LadderRun run;
    run.member = LadderMember::SameAccount;
    run.peer = send.peer;
    run.rungs = send.rungs;
    run.first_attempt = first;
    run.block_on = host_block_on(host);
    run.bounds = send.bounds;
    run.body = [&](LadderAttempt a) -> Result<sessions::SendSessionHandle> {
      SameAccountSendInputs in;
      in.host = host;
      in.peer = send.peer;
      in.anchor = a.anchor.transport;
      in.anchor_class = a.anchor.anchor_class;
      in.files = send.files;
      in.listener = send.listener;
      in.trust = KexTrust{OwnAccountTrust{}};
      in.session_id = *a.session_id;
      in.kex = send.kex;
      in.accept_wait = send.accept_wait;
      in.bend_kex_hello = send.bend_kex_hello;
      return run_same_account_send(std::move(in));
    };
    return walk_send_ladder(*host, std::move(run));
  };
  HealCooldowns fallback;
  HealCooldowns& cooldowns = host->heal_cooldowns() ? *host->heal_cooldowns() : fallback;
  return run_with_lane_heal(*host, cooldowns, send.peer, crypto::hex_lower(session_id), send.listener, ladder);
}

Result<sessions::SendSessionHandle> run_nearby_send_ladder(const std::shared_ptr<NearbyHost>& host, OwnDeviceSend send) {
  NearbySendLadder ladder;
  ladder.peer = send.peer;
  ladder.file_count = send.files.size();
  ladder.retry = send.retry;
  ladder.own_device_ladder = [&](LadderSessionId id) { return run_send_ladder(host, id, send); };
  ladder.body = [&](LadderAttempt a) -> Result<sessions::SendSessionHandle> {
    NearbySendInputs in;
    in.host = host;
    in.peer = send.peer;
    in.anchor = a.anchor.transport;
    in.anchor_class = a.anchor.anchor_class;
    in.files = send.files;
    in.listener = send.listener;
    return run_nearby_send(std::move(in));
  };
  ladder.block_on = host_block_on(host);
  ladder.bounds = send.bounds;
  return run_nearby_send_ladder(*host, std::move(ladder));
}

}  // namespace qv::nearby
