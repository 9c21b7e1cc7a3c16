/*
 * Starts the stores with a new OfferBook, whose full definition is included here because
 * make_shared needs it.
 */
#include "core/services/offers/offer_stores.h"

#include "core/services/offers/offer_book.h"

namespace qv::offers {

OfferStores::OfferStores() : book(std::make_shared<OfferBook>()) {}
OfferStores::~OfferStores() = default;

}  // namespace qv::offers
