// The optimal ate pairing of BLS12-381 as a product check: add pairs of a G1
// and a G2 point, then ask whether the product of their pairings is one.
// Each G2 point's Miller-loop lines are computed in homogeneous projective
// coordinates; one Miller loop and one final exponentiation serve all pairs.
//
// The engine keeps copies of the points it is given (AddPair brings the
// caller's points into affine form in place first), so the caller's storage
// may change or go away after AddPair. Points are not validated here: callers
// check the curve and the subgroup before adding them. An engine serves one
// thread at a time. Not constant-time (see fp.h).
#pragma once

#include <array>
#include <vector>

#include "crypto/bls12381/fp12.h"
#include "crypto/bls12381/g2.h"

namespace quenbar::bls12381 {

class Engine {
 public:
  G1 g1;
  G2 g2;

  // Leaves the pair out when either point is at infinity (its pairing is
  // one); otherwise makes both points affine in place and keeps copies.
  Engine& AddPair(PointG1& p1, PointG2& p2);
  // True when the product of the pairings of all added pairs is one (also
  // when there are none).
  [[nodiscard]] bool Check();
  // The product of the pairings, raised to 3 (prime to the group order, so
  // the answer of Check is unchanged); one for no pairs.
  [[nodiscard]] fe12 calculate();

 private:
  using Line = std::array<fe2, 3>;
  struct pair {
    PointG1 g1;
    PointG2 g2;
  };
  static void preCompute(std::vector<Line>& lines, const PointG2& q);
  static void doublingStep(Line& coeff, PointG2& r);
  static void additionStep(Line& coeff, PointG2& r, const PointG2& q);
  void millerLoop(fe12& f);
  static void finalExp(fe12& f);

  std::vector<pair> pairs_;
};

[[nodiscard]] inline Engine NewPairingEngine() { return Engine{}; }

}  // namespace quenbar::bls12381
