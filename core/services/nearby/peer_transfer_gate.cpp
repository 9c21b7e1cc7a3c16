#include "core/services/nearby/peer_transfer_gate.h"

#include <algorithm>

namespace qv::nearby {

bool mask_admits(ClassMask mask, std::uint8_t device_class) {
  const unsigned byte = std::min<unsigned>(device_class, kClassOther);
  return ((mask >> (8 * byte)) & 1u) != 0;
}

Result<std::uint8_t> is_known_device(DeviceClassifier& classifier, std::string_view device_id) {
  auto cls = classifier.classify_device(device_id);
  if (cls && *cls == kClassOwnAccount) return kClassOwnAccount;
  if (!device_id.empty() && classifier.friend_contact_of_device(device_id)) return kClassFriend;
  return cls;
}

Admission peer_transfer_step(sm::PeerTransferTable& table, std::string_view device_id, bool classifier_failed,
                             std::uint8_t device_class, ClassMask mask, const sm::PeerTransferEvent& event) {
  if (sm::transfer_still_running(table.apply(device_id, event))) return Admission::Terminal;
  return mask_admits(mask, classifier_failed ? kClassOther : device_class) ? Admission::Admit : Admission::Refuse;
}

}  // namespace qv::nearby
