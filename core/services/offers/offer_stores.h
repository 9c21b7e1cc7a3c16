// The offers' stores the core session holds, each behind its own lock.
#pragma once

#include <memory>

#include "core/domain/named_mutex.h"
#include "core/services/offers/answered_offers.h"
#include "core/services/offers/pending_sends.h"

namespace qv::offers {

struct OfferBook;

struct OfferStores {
  OfferStores();
  ~OfferStores();
  NamedMutex<PendingSends> pending{"pending sends lock"};
  NamedMutex<AnsweredOffers> answered{"answered offers lock"};
  // The in-memory side of the offers (offer_book.h); never null.
  std::shared_ptr<OfferBook> book;
};

}  // namespace qv::offers
