// The offers' stores the core session holds, each behind its own lock.
#pragma once

#include "core/domain/named_mutex.h"
#include "core/services/offers/answered_offers.h"
#include "core/services/offers/pending_sends.h"

namespace qv::offers {

struct OfferStores {
  NamedMutex<PendingSends> pending{"pending sends lock"};
  NamedMutex<AnsweredOffers> answered{"answered offers lock"};
};

}  // namespace qv::offers
