// Any bytes as one of the friends' files the core reads at open (the first
// byte picks which): contacts.json, a friend devices file, friend_labels.json,
// proven_devices.json or lan_addr_book.json. What decodes is written back by
// the store's own writer and reads again as the same thing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/services/friends/contact_store.h"
#include "core/services/friends/friend_labels.h"
#include "core/services/friends/friend_stores.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace qv::friends;
  switch (data[0] % 5) {
    case 0:
      if (auto s = decode_contact_store(text)) {
        auto back = decode_contact_store(encode_contact_store(*s));
        QV_FUZZ_CHECK(back.has_value() && back->fields == s->fields);
      }
      break;
    case 1:
      if (auto ids = decode_friend_device_ids(text)) {
        auto back = decode_friend_device_ids(encode_friend_device_ids(*ids));
        QV_FUZZ_CHECK(back.has_value() && *back == *ids);
      }
      break;
    case 2:
      if (auto labels = decode_label_store(text)) {
        auto back = decode_label_store(encode_label_store(*labels));
        QV_FUZZ_CHECK(back.has_value() && *back == *labels);
      }
      break;
    case 3:
      if (auto proven = decode_proven_devices(text)) QV_FUZZ_CHECK(proven->devices.size() <= 1'000'000);
      break;
    default:
      if (auto book = decode_lan_address_book(text)) {
        for (const auto& [device, target] : *book) QV_FUZZ_CHECK(!target.ip.empty());
      }
      break;
  }
  return 0;
}
