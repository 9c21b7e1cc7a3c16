// The proof of a peer's "friend-ask": a certificate envelope.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/services/pair_state/friend_ask.h"
#include "fuzz/fuzz_check.h"

namespace {

// Stands in for the account server with fixed answers and no state, so a given input gives the
// same result on every run.
struct AnyChain final : qv::pair_state::FriendServerPort {
  qv::Result<std::string> resolve_handle_on_server(std::string_view) override { return std::string("a"); }
  qv::Status answer_friend_request(std::string_view, bool) override { return {}; }
  qv::Status request_friendship(std::string_view) override { return {}; }
  bool verify_account_key_chain(std::string_view account, const qv::crypto::Ed25519PublicKey&) override {
    // The key is ignored: the account name alone settles the chain check, so "chained" vouches for
    // whatever key the fuzzer puts in the proof, and "other" for none.
    return account == "chained";
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view proof(reinterpret_cast<const char*>(data), size);
  static const std::set<std::string, std::less<>> kWhys = {"proof malformed", "proof key is not the account's",
                                                           "proof signature invalid", "proof certifies another device"};
  AnyChain server;
  // The device key handed to the check is the same 3-filled array for every input.
  qv::crypto::Ed25519PublicKey expected{};
  expected.fill(3);
  for (std::string_view account : {"chained", "other"}) {
    auto why = qv::pair_state::check_friend_ask_proof(server, proof, account, expected);
    // A refusal must carry one of the four listed texts, so a new reason has to be added to kWhys.
    // No reason means accepted, which is allowed for "chained" but aborts for "other".
    QV_FUZZ_CHECK(why ? kWhys.contains(*why) : account == "chained");
  }
  return 0;
}
