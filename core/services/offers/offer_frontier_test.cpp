/*
 * Drives one file id through many offers and reads the result back with `at`, which gives 0 for an
 * offer or a file that is not held.
 */
#include "core/services/offers/offer_frontier.h"

#include <string>

#include <gtest/gtest.h>

namespace qv::offers {
namespace {

const std::string kFile(32, 'a');

std::uint64_t at(const OfferFrontier& f, const std::string& offer, const std::string& file = kFile) {
  const auto* files = f.find(offer);
  if (!files) return 0;
  const auto it = files->find(file);
  return it == files->end() ? 0 : it->second;
}

TEST(OfferFrontier, AnOfferGrowsOnlyForwardAndASixtyFifthEvictsTheFirstToEnter) {
  OfferFrontier f(kOfferFrontierCap);
  EXPECT_TRUE(note_offer_progress(f, "offer-0", kFile, 100));
  EXPECT_FALSE(note_offer_progress(f, "offer-0", kFile, 50));
  EXPECT_EQ(at(f, "offer-0"), 100u);
  // offer-1 to offer-63 join offer-0: the frontier is full at 64, with offer-0 the oldest.
  for (int i = 1; i < 64; ++i) note_offer_progress(f, "offer-" + std::to_string(i), kFile, 1);
  // Growing an offer held keeps its place in line.
  EXPECT_TRUE(note_offer_progress(f, "offer-0", kFile, 200));
  EXPECT_EQ(f.size(), 64u);
  // The 65th offer pushes out offer-0 although it grew last: order of entry counts, not of growth.
  note_offer_progress(f, "offer-64", kFile, 1);
  EXPECT_EQ(f.size(), 64u);
  EXPECT_FALSE(f.contains("offer-0"));
  EXPECT_TRUE(f.contains("offer-1"));
  EXPECT_TRUE(f.contains("offer-64"));
}

TEST(OfferFrontier, AFileIdOfAnyOtherFormLeavesTheFrontierAsItWas) {
  // Too short, too long, upper case, a letter past f, and empty.
  for (const std::string bad : {std::string(31, 'a'), std::string(33, 'a'), std::string(32, 'A'),
                                std::string(31, 'a') + "g", std::string()}) {
    SCOPED_TRACE(bad);
    OfferFrontier f(kOfferFrontierCap);
    EXPECT_FALSE(note_offer_progress(f, "offer", bad, 10));
    EXPECT_EQ(f.size(), 0u);
  }
}

}  // namespace
}  // namespace qv::offers
