#include "core/domain/crypto/ed25519_point.h"

#include <openssl/bn.h>
#include <sodium.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "core/domain/crypto/sodium_internal.h"
#include "core/obs/fatal.h"

namespace qv::crypto {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;

Bn bn() {
  Bn b(BN_new());
  if (!b) fatal("out of memory in Ed25519 point arithmetic");
  return b;
}

void check(int ok) {
  if (ok != 1) fatal("Ed25519 point arithmetic failed");
}

// Field arithmetic modulo p = 2^255 - 19, enough to decode and double points.
class Field {
 public:
  Field() : ctx_(BN_CTX_new()) {
    if (!ctx_) fatal("out of memory in Ed25519 point arithmetic");
    check(BN_set_word(p_.get(), 1));
    check(BN_lshift(p_.get(), p_.get(), 255));
    check(BN_sub_word(p_.get(), 19));
    // d = -121665 / 121666
    Bn num = word(121665);
    check(BN_sub(num.get(), p_.get(), num.get()));
    check(BN_mod_mul(d_.get(), num.get(), inv(*word(121666)).get(), p_.get(), ctx_.get()));
  }

  const BIGNUM& p() const { return *p_; }
  Bn word(unsigned long w) const {
    Bn b = bn();
    check(BN_set_word(b.get(), w));
    return b;
  }
  Bn mul(const BIGNUM& a, const BIGNUM& b) {
    Bn r = bn();
    check(BN_mod_mul(r.get(), &a, &b, p_.get(), ctx_.get()));
    return r;
  }
  Bn add(const BIGNUM& a, const BIGNUM& b) {
    Bn r = bn();
    check(BN_mod_add(r.get(), &a, &b, p_.get(), ctx_.get()));
    return r;
  }
  Bn sub(const BIGNUM& a, const BIGNUM& b) {
    Bn r = bn();
    check(BN_mod_sub(r.get(), &a, &b, p_.get(), ctx_.get()));
    return r;
  }
  Bn inv(const BIGNUM& a) {
    Bn r = bn();
    if (!BN_mod_inverse(r.get(), &a, p_.get(), ctx_.get())) fatal("Ed25519 point arithmetic failed");
    return r;
  }
  // a^((p + add_to_p) >> shift).
  Bn pow_p(const BIGNUM& a, long add_to_p, unsigned shift) {
    Bn e = bn();
    check(BN_copy(e.get(), p_.get()) != nullptr ? 1 : 0);
    if (add_to_p >= 0)
      check(BN_add_word(e.get(), static_cast<unsigned long>(add_to_p)));
    else
      check(BN_sub_word(e.get(), static_cast<unsigned long>(-add_to_p)));
    check(BN_rshift(e.get(), e.get(), static_cast<int>(shift)));
    Bn r = bn();
    check(BN_mod_exp(r.get(), &a, e.get(), p_.get(), ctx_.get()));
    return r;
  }
  const BIGNUM& d() const { return *d_; }

 private:
  Ctx ctx_;
  Bn p_ = bn();
  Bn d_ = bn();
};

struct Point {
  Bn x;
  Bn y;
};

// RFC 8032 section 5.1.3.
std::optional<Point> decode(Field& f, const Ed25519PublicKey& key) {
  ByteArray<kPublicKeySize> be;
  std::reverse_copy(key.begin(), key.end(), be.begin());
  const bool sign = (be[0] & 0x80) != 0;
  be[0] &= 0x7f;
  Bn y = bn();
  if (!BN_bin2bn(be.data(), static_cast<int>(be.size()), y.get())) fatal("Ed25519 point arithmetic failed");
  if (BN_cmp(y.get(), &f.p()) >= 0) return std::nullopt;

  const Bn one = f.word(1);
  const Bn yy = f.mul(*y, *y);
  const Bn u = f.sub(*yy, *one);
  const Bn v = f.add(*f.mul(f.d(), *yy), *one);
  const Bn xx = f.mul(*u, *f.inv(*v));
  if (BN_is_zero(xx.get())) {
    if (sign) return std::nullopt;
    return Point{bn(), std::move(y)};
  }
  // p = 5 (mod 8): a candidate root is xx^((p+3)/8); when its square is -xx,
  // multiply by sqrt(-1) = 2^((p-1)/4); when it is neither, xx is no square.
  Bn x = f.pow_p(*xx, 3, 3);
  const Bn x2 = f.mul(*x, *x);
  if (BN_cmp(x2.get(), xx.get()) != 0) {
    const Bn neg = f.sub(*f.word(0), *xx);
    if (BN_cmp(x2.get(), neg.get()) != 0) return std::nullopt;
    x = f.mul(*x, *f.pow_p(*f.word(2), -1, 2));
  }
  if (BN_is_odd(x.get()) != sign) x = f.sub(*f.word(0), *x);
  return Point{std::move(x), std::move(y)};
}

// Affine doubling on -x^2 + y^2 = 1 + d x^2 y^2; the formulas are complete on
// this curve, so no denominator is zero.
Point twice(Field& f, const Point& pt) {
  const Bn xx = f.mul(*pt.x, *pt.x);
  const Bn yy = f.mul(*pt.y, *pt.y);
  const Bn xy = f.mul(*pt.x, *pt.y);
  Bn x = f.mul(*f.add(*xy, *xy), *f.inv(*f.sub(*yy, *xx)));
  Bn y = f.mul(*f.add(*yy, *xx), *f.inv(*f.sub(*f.add(*f.word(2), *xx), *yy)));
  return {std::move(x), std::move(y)};
}

// libsodium's check is fast and implies both answers for every honest key (a
// canonical point of prime order); only the rest take the slow exact path.
bool in_prime_order_subgroup(const Ed25519PublicKey& key) {
  detail::ensure_sodium();
  return crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

}  // namespace

bool ed25519_point_decodes(const Ed25519PublicKey& key) {
  if (in_prime_order_subgroup(key)) return true;
  Field f;
  return decode(f, key).has_value();
}

bool ed25519_point_has_small_order(const Ed25519PublicKey& key) { return ed25519_point_facts(key).small_order; }

Ed25519PointFacts ed25519_point_facts(const Ed25519PublicKey& key) {
  if (in_prime_order_subgroup(key)) return {true, false};
  Field f;
  auto pt = decode(f, key);
  if (!pt) return {false, false};
  // Order dividing 8: three doublings reach the identity (0, 1).
  Point q = twice(f, *pt);
  q = twice(f, q);
  q = twice(f, q);
  return {true, BN_is_zero(q.x.get()) && BN_is_one(q.y.get())};
}

}  // namespace qv::crypto
