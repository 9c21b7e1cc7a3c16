// Every bound of the friends service, on the core's clock: how fresh the
// friend graph and an accepted transfer stay, how long LAN addresses count,
// and the caps of the stores the service keeps. Tests inject their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qv::friends {

struct FriendTimings {
  // The friend graph counts as fresh this long after the last completed refresh.
  std::chrono::seconds graph_fresh_for{900};
  // A transfer accepted here skips the consent prompt this long.
  std::chrono::milliseconds transfer_accepted_for{600'000};
  // A LAN address is dialled without a new sighting this long after it was seen.
  std::chrono::milliseconds lan_address_fresh_for{120'000};
  // The same device's address is written again at most this often.
  std::chrono::milliseconds lan_address_rewrite_after{30'000};
  // An address older than this is dropped when the book is read.
  std::chrono::milliseconds lan_address_kept_for{std::chrono::days(30)};
  // The friend LAN mirror wakes this often while discovery runs.
  std::chrono::seconds lan_mirror_every{30};
  // Advert and friend dial tags rotate every epoch of this length.
  std::chrono::seconds advert_epoch{300};
  // A hidden device's own send dials the friend's device and proves the link
  // within this long; the anchor ladder follows either way.
  std::chrono::milliseconds hidden_dial_budget{6'000};
  // A friend dial waits this long for the answer at most, whatever its budget.
  std::chrono::milliseconds friend_dial_answer_wait{4'000};
  // A failed BLE link authentication holds the next dial to the peer this
  // long, doubled per earlier failure for the first five; then the ceiling.
  std::chrono::seconds dial_cooldown_first{60};
  std::chrono::seconds dial_cooldown_ceiling{1'800};
  std::size_t contacts_cap = 2048;
  // Tokens one advert carries, friends and devices a sighted tag is tried
  // against, and pairings whose tags a hidden advert is tried against.
  std::size_t advert_tokens_cap = 32;
  std::size_t tagged_friends_cap = 32;
  std::size_t tagged_devices_per_friend = 16;
  std::size_t paired_tags_cap = 64;
  // "friend_removed" pushes honoured per signalling connection.
  std::uint32_t friend_removed_push_budget = 3;
  std::size_t proven_devices_cap = 512;
  std::size_t lan_book_cap = 64;
  // The unified list grows by presence reports only below this many rows.
  std::size_t presence_rows_cap = 100;
  // Friends' devices seen on the LAN; a new one past this evicts the oldest.
  std::size_t lan_sightings_cap = 256;
  // Addresses the advert is also sent to, beside the multicast group.
  std::size_t lan_unicast_targets_cap = 8;
};

}  // namespace qv::friends
