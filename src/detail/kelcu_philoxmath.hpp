// The arithmetic of the Philox draws, written once over a policy M that
// supplies the types and the rounding operations: M::F (float or double, or
// a vector of them), M::U (the unsigned integer of the same width) and
// mul/add/sub/fma/div/sqrt, each rounded once to nearest. Every operation is
// spelled out, so no compiler contracts or reorders anything and the device,
// the scalar host code and the vector host code give the same bits.
//
// No include guard on purpose: kelcuphilox.hpp includes this inside its own
// namespace for the scalar policies, and kelcuphilox.cu includes it a second
// time inside another namespace compiled for AVX2. It includes nothing.
// KELCU_PHILOX_FN is the functions' qualifier set by the includer; M::splat
// makes a constant an M::F.

// f / d for d in [1.7, 2.5] (the log's 2 + f), by multiply-adds alone: a
// linear first guess of 1 / d, Newton steps, one correction of the
// quotient. Within an ulp; no division instruction (the device's is a call).
template <class M>
KELCU_PHILOX_FN typename M::F div_core(typename M::F f, typename M::F d) {
  using F = typename M::F;
  F y = M::fma(d, -0.23902010335415, 0.98507942);  // best linear 1 / d on [sqrt(1/2) + 1, sqrt(2) + 1]
  for (int j = 0; j < M::kRecipSteps; ++j) y = M::fma(y, M::fma(-d, y, 1), y);
  const F q = M::mul(f, y);
  return M::fma(M::fma(-q, d, f), y, q);
}

// sqrt(x) for x >= 0 finite, by multiply-adds alone: the integer first
// guess of 1 / sqrt(x), Newton steps, x y corrected once. sqrt(+-0) = +-0.
template <class M>
KELCU_PHILOX_FN typename M::F sqrt_core(typename M::F x) {
  using F = typename M::F;
  F y = M::from_bits(M::kRsqrtMagic - (M::bits(x) >> 1));
  for (int j = 0; j < M::kRsqrtSteps; ++j) y = M::fma(M::mul(y, 0.5), M::fma(-M::mul(x, y), y, 1), y);
  const F s = M::mul(x, y);
  return M::fma(M::fma(-s, s, x), M::mul(y, 0.5), s);
}

// Natural logarithm of x in (0, 1] (normal numbers): x = 2^k m with m in
// [sqrt(1/2), sqrt(2)), log m = 2 atanh(s), s = f / (2 + f), f = m - 1
// exact. The series terms past 2s are kept apart from f so that the
// rounding of s hardly matters.
template <class M>
KELCU_PHILOX_FN typename M::F log_core(typename M::F x) {
  using F = typename M::F;
  using U = typename M::U;
  const U ix = M::bits(x) - M::kSqrtHalfBits;
  const U k = M::srai(ix, M::kMantBits);
  const F m = M::from_bits((ix & M::kMantMask) + M::kSqrtHalfBits);
  const F f = M::sub(m, 1);
  const F s = div_core<M>(f, M::add(f, 2));
  const F z = M::mul(s, s);
  F r = M::splat(M::log_c(M::kLogTerms - 1));
  for (int j = M::kLogTerms - 2; j >= 0; --j) r = M::fma(r, z, M::log_c(j));
  r = M::mul(r, z);
  const F hfsq = M::mul(M::mul(f, 0.5), f);
  const F lp = M::sub(f, M::sub(hfsq, M::mul(s, M::add(hfsq, r))));
  const F kf = M::i2f(k);
  return M::add(M::mul(kf, M::kLn2Hi), M::add(M::mul(kf, M::kLn2Lo), lp));
}

// sin and cos of the reduced argument from its quadrant q: the quadrant
// swaps the two and flips their sign bits.
template <class M>
KELCU_PHILOX_FN void quadrant(typename M::U q, typename M::F sr, typename M::F cr, typename M::F* s, typename M::F* c) {
  using U = typename M::U;
  const U odd = -(q & 1u);
  const U sb = M::bits(sr), cb = M::bits(cr);
  U sv = (sb & ~odd) | (cb & odd);
  U cv = (cb & ~odd) | (sb & odd);
  sv ^= (q & 2u) << (M::kSignBit - 1);
  cv ^= ((q + 1u) & 2u) << (M::kSignBit - 1);
  *s = M::from_bits(sv);
  *c = M::from_bits(cv);
}

// sin and cos of v in radians, 0 <= v <= 8 (float only): v - k pi/2 in
// three parts (the first subtraction is exact), Taylor series on
// [-pi/4, pi/4].
template <class M>
KELCU_PHILOX_FN void sincos_core(typename M::F v, typename M::F* s, typename M::F* c) {
  using F = typename M::F;
  const F t = M::add(M::mul(v, M::kTwoOverPi), M::kRound);  // rounds v 2/pi to an integer
  const F kf = M::sub(t, M::kRound);
  F r = M::fma(kf, -M::pio2(0), v);
  r = M::fma(kf, -M::pio2(1), r);
  r = M::fma(kf, -M::pio2(2), r);
  const F r2 = M::mul(r, r);
  F ps = M::splat(M::sin_c(M::kSinTerms - 1));
  for (int j = M::kSinTerms - 2; j >= 0; --j) ps = M::fma(ps, r2, M::sin_c(j));
  F pc = M::splat(M::cos_c(M::kCosTerms - 1));
  for (int j = M::kCosTerms - 2; j >= 0; --j) pc = M::fma(pc, r2, M::cos_c(j));
  quadrant<M>(M::bits(t), M::fma(M::mul(r, r2), ps, r), M::fma(r2, pc, 1), s, c);
}

// sin(pi v) and cos(pi v) for 0 <= v <= 2 (double only): the reduction by
// half-turn quarters is exact; pi r is carried in two parts.
template <class M>
KELCU_PHILOX_FN void sincospi_core(typename M::F v, typename M::F* s, typename M::F* c) {
  using F = typename M::F;
  const F t = M::add(M::mul(v, 2), M::kRound);
  const F kf = M::sub(t, M::kRound);
  const F r = M::fma(kf, -0.5, v);
  const F r2 = M::mul(r, r);
  F ps = M::splat(M::sin_c(M::kSinTerms - 1));
  for (int j = M::kSinTerms - 2; j >= 0; --j) ps = M::fma(ps, r2, M::sin_c(j));
  F pc = M::splat(M::cos_c(M::kCosTerms - 1));
  for (int j = M::kCosTerms - 2; j >= 0; --j) pc = M::fma(pc, r2, M::cos_c(j));
  const F hi = M::mul(r, M::kPiHi);
  const F err = M::fma(r, M::kPiHi, -hi);
  const F sr = M::add(hi, M::add(err, M::fma(r, M::kPiLo, M::mul(M::mul(r, r2), ps))));
  quadrant<M>(M::bits(t), sr, M::fma(r2, pc, 1), s, c);
}

// A 32-bit word as a uniform float word 2^-32 + 2^-33, in (0, 1]. The
// product by 2^-32 is exact, so a fused multiply-add rounds only the sum,
// as the multiplication and addition do.
template <class M>
KELCU_PHILOX_FN typename M::F uniformf_core(typename M::U x) {
  return M::fma_exact(M::u2f(x), 0x1p-32f, 0x1p-33f);
}

// Box-Muller on two words: u from x as the uniform float, the angle from y
// as 2 pi (y + 1/2) 2^-32 in float; z0 = r sin, z1 = r cos.
template <class M>
KELCU_PHILOX_FN void boxmullerf_core(typename M::U x, typename M::U y, typename M::F* z0, typename M::F* z1) {
  using F = typename M::F;
  const F u = uniformf_core<M>(x);
  const F v = M::add(M::mul(M::u2f(y), M::kAngle), M::kAngleHalf);
  const F r = sqrt_core<M>(M::mul(log_core<M>(u), -2));
  F s, c;
  sincos_core<M>(v, &s, &c);
  *z0 = M::mul(r, s);
  *z1 = M::mul(r, c);
}
