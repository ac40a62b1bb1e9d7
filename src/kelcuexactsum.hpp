/// @file kelcuexactsum.hpp
/// Exact sums: the correctly rounded value (nearest, ties to even) of the
/// true sum of any number of floats or doubles, whatever the order of the
/// additions. The result has the same bits for every launch geometry, host
/// worker count, split of the data, backend and device count.
///
/// exact_accumulator<T> holds the sum as a fixed-point integer wide enough
/// for every finite T, kept in 32-bit digits with carry room (a small
/// superaccumulator after R. M. Neal, 2015): adding a value touches two
/// digits, and carries move only every few thousand additions. The record
/// is trivially copyable and has no pointers, so it can be copied between
/// host and device, sent as bytes, and merged in any order.
///
/// IEEE values: any NaN addend gives NaN; +inf and -inf together give NaN;
/// otherwise an infinite addend gives that infinity, and a finite exact sum
/// beyond the largest finite value rounds to infinity as a single addition
/// would. A zero sum is -0 only when there is at least one addend and every
/// addend is -0; an empty sum is +0.
#pragma once

#include <cstring>
#include <type_traits>

#include "kelcu_cudafunctions.hpp"

// Loops over the digits stay rolled on the device, where unrolled they
// would hold every digit in registers (the host pass of nvcc sees no pragma).
#ifdef __CUDA_ARCH__
#define KELCU_EXACT_ROLLED _Pragma("unroll 1")
#else
#define KELCU_EXACT_ROLLED
#endif

namespace kelcuda {

namespace exact_detail {

template <typename T>
struct format;
// Units of the fixed point: the least subnormal. A value with biased
// exponent e (1 for subnormals) and integer significand m is m * 2^(e - 1)
// units; digit k holds bits 32k .. 32k + 31 of the sum in those units.
template <>
struct format<double> {
  using bits = unsigned long long;
  static constexpr int kMantBits = 52;
  static constexpr int kExpMax = 0x7FF;
  // Digits 0..64 take additions; the rest is room for carries of up to
  // 2^64 addends of the largest magnitude (the top digit is signed).
  static constexpr int kDigits = 67;
  // A digit receives less than 2^52 per addition and starts below 2^32.
  static constexpr unsigned kCarryEvery = 2047;
};
template <>
struct format<float> {
  using bits = unsigned int;
  static constexpr int kMantBits = 23;
  static constexpr int kExpMax = 0xFF;
  static constexpr int kDigits = 10;
  // Less than 2^32 per addition.
  static constexpr unsigned kCarryEvery = 1u << 30;
};

template <typename To, typename From>
__host__ __device__ inline To bit_cast(From f) {
  static_assert(sizeof(To) == sizeof(From), "same size");
  To t;
  std::memcpy(&t, &f, sizeof t);
  return t;
}

__host__ __device__ inline int bit_length(unsigned long long x) {
#ifdef __CUDA_ARCH__
  return 64 - __clzll(static_cast<long long>(x));
#else
  return x == 0 ? 0 : 64 - __builtin_clzll(x);
#endif
}

constexpr unsigned kNaN = 1u, kPosInf = 2u, kNegInf = 4u;
constexpr unsigned kAddend = 8u;       // at least one addend
constexpr unsigned kNotNegZero = 16u;  // an addend other than -0

}  // namespace exact_detail

/// The exact sum of the values added so far. Default-constructed: the empty
/// sum. A __shared__ or otherwise raw instance is made empty with clear().
template <typename T>
struct exact_accumulator {
  static_assert(std::is_same<T, float>::value || std::is_same<T, double>::value, "float or double");
  using format = exact_detail::format<T>;
  using bits = typename format::bits;
  static constexpr int kDigits = format::kDigits;

  long long digit[kDigits] = {};
  unsigned pending = 0;  ///< additions since the last carry pass
  unsigned flags = 0;

  __host__ __device__ void clear() {
    KELCU_EXACT_ROLLED
    for (int k = 0; k < kDigits; ++k) digit[k] = 0;
    pending = 0;
    flags = 0;
  }

  /// Adds x exactly.
  __host__ __device__ void add(T x) {
    const bits b = exact_detail::bit_cast<bits>(x);
    if (!add_finite(b)) {
      add_special(b);
      return;
    }
    flags |= b == sign_bit() ? exact_detail::kAddend : exact_detail::kAddend | exact_detail::kNotNegZero;
    if (++pending >= format::kCarryEvery) carry();
  }

  /// Adds the sum of another accumulator (any order of merges gives the
  /// same sum).
  __host__ __device__ void merge(const exact_accumulator& other) {
    exact_accumulator o = other;
    o.carry();
    carry();
    KELCU_EXACT_ROLLED
    for (int k = 0; k < kDigits; ++k) digit[k] += o.digit[k];
    flags |= o.flags;
    carry();
  }

  /// The sum rounded to the nearest T, ties to even.
  __host__ __device__ T round() const;

  /// Moves carries up so every digit but the top one lies in [0, 2^32).
  __host__ __device__ void carry() {
    KELCU_EXACT_ROLLED
    for (int k = 0; k + 1 < kDigits; ++k) {
      const long long c = digit[k] >> 32;  // arithmetic: floor division
      digit[k] -= static_cast<long long>(static_cast<unsigned long long>(c) << 32);
      digit[k + 1] += c;
    }
    pending = 0;
  }

  /// The digits of a finite x (false, nothing added, for inf and NaN). No
  /// flags, no carry: for loops that count additions themselves.
  __host__ __device__ bool add_finite(bits b) {
    int e = static_cast<int>(b >> format::kMantBits) & format::kExpMax;
    if (e == format::kExpMax) return false;
    unsigned long long m = b & ((bits(1) << format::kMantBits) - 1);
    if (e != 0)
      m |= 1ull << format::kMantBits;
    else
      e = 1;
    const int s = e - 1;
    const int k = s >> 5, sh = s & 31;
    const long long neg = -static_cast<long long>(b >> (8 * sizeof(bits) - 1));  // 0 or -1
    const long long lo = static_cast<long long>((m << sh) & 0xFFFFFFFFull);
    const long long hi = static_cast<long long>(m >> (32 - sh));
    digit[k] += (lo ^ neg) - neg;
    digit[k + 1] += (hi ^ neg) - neg;
    return true;
  }

  __host__ __device__ void add_special(bits b) {
    flags |= exact_detail::kAddend | exact_detail::kNotNegZero;
    if ((b & ((bits(1) << format::kMantBits) - 1)) != 0)
      flags |= exact_detail::kNaN;
    else
      flags |= (b >> (8 * sizeof(bits) - 1)) ? exact_detail::kNegInf : exact_detail::kPosInf;
  }

  __host__ __device__ static constexpr bits sign_bit() { return bits(1) << (8 * sizeof(bits) - 1); }
};

static_assert(std::is_trivially_copyable<exact_accumulator<double>>::value, "sent as bytes");
static_assert(std::is_standard_layout<exact_accumulator<double>>::value, "sent as bytes");
static_assert(std::is_trivially_copyable<exact_accumulator<float>>::value, "sent as bytes");
static_assert(std::is_standard_layout<exact_accumulator<float>>::value, "sent as bytes");

template <typename T>
__host__ __device__ T exact_accumulator<T>::round() const {
  using exact_detail::bit_cast;
  constexpr int P = format::kMantBits + 1;  // significand bits
  if (flags & exact_detail::kNaN) return bit_cast<T>(static_cast<bits>(~bits(0) >> 1));
  if ((flags & exact_detail::kPosInf) && (flags & exact_detail::kNegInf))
    return bit_cast<T>(static_cast<bits>(~bits(0) >> 1));
  if (flags & exact_detail::kPosInf) return bit_cast<T>(static_cast<bits>(bits(format::kExpMax) << format::kMantBits));
  if (flags & exact_detail::kNegInf)
    return bit_cast<T>(static_cast<bits>(sign_bit() | (bits(format::kExpMax) << format::kMantBits)));

  exact_accumulator a = *this;
  a.carry();
  bits sign = 0;
  if (a.digit[kDigits - 1] < 0) {
    for (int k = 0; k < kDigits; ++k) a.digit[k] = -a.digit[k];
    a.carry();
    sign = sign_bit();
  }
  int j = kDigits - 1;
  while (j >= 0 && a.digit[j] == 0) --j;
  if (j < 0) {
    const bool negzero = (flags & exact_detail::kAddend) && !(flags & exact_detail::kNotNegZero);
    return bit_cast<T>(negzero ? sign_bit() : bits(0));
  }
  const int L = 32 * j + exact_detail::bit_length(static_cast<unsigned long long>(a.digit[j]));
  if (L <= P) {
    // Below 2^P units: exact, and the bits of the sum in units are its
    // encoding (subnormal, or the least binade with exponent field 1).
    unsigned long long M = static_cast<unsigned long long>(a.digit[0]);
    if (j >= 1) M |= static_cast<unsigned long long>(a.digit[1]) << 32;
    return bit_cast<T>(static_cast<bits>(sign | static_cast<bits>(M)));
  }
  // Bits [pos, pos + 64) of the magnitude (digits below the top are 32 bits
  // wide, the top one up to 63).
  auto window = [&a](int pos) {
    const int k = pos >> 5, off = pos & 31;
    unsigned long long w = static_cast<unsigned long long>(a.digit[k]) >> off;
    if (k + 1 < kDigits) w |= static_cast<unsigned long long>(a.digit[k + 1]) << (32 - off);
    if (off != 0 && k + 2 < kDigits) w |= static_cast<unsigned long long>(a.digit[k + 2]) << (64 - off);
    return w;
  };
  int shift = L - P;
  unsigned long long q = window(shift) & ((1ull << P) - 1);
  const bool half = (window(shift - 1) & 1ull) != 0;
  bool sticky = false;
  {
    const int below = shift - 1;  // bits [0, below) decide the sticky bit
    const int kb = below >> 5, ob = below & 31;
    for (int k = 0; k < kb; ++k) sticky |= a.digit[k] != 0;
    if (ob != 0) sticky |= (static_cast<unsigned long long>(a.digit[kb]) & ((1ull << ob) - 1)) != 0;
  }
  if (half && (sticky || (q & 1ull))) ++q;
  if (q >> P) {
    q >>= 1;
    ++shift;
  }
  const int e = shift + 1;
  if (e >= format::kExpMax) return bit_cast<T>(static_cast<bits>(sign | (bits(format::kExpMax) << format::kMantBits)));
  return bit_cast<T>(static_cast<bits>(sign | (static_cast<bits>(e) << format::kMantBits) |
                                       (static_cast<bits>(q) & ((bits(1) << format::kMantBits) - 1))));
}

/// Adds the N elements of a device buffer to *acc. The launch geometry is
/// the call's own. kelcu_success; kelcu_failure for a null acc, a null
/// buffer with N >= 1 or N < 0 (acc unchanged), and when the call's own
/// allocation, launch or copy failed (acc unchanged; the line
/// "kelcu::dbuff_sum_exact error: <description>" is printed). N = 0
/// succeeds and changes nothing.
template <typename T>
int dbuff_accumulate_exact(exact_accumulator<T>* acc, const T* dbuff, long long N);

/// The correctly rounded sum of a device buffer; +0 for a null buffer or
/// N < 1, and when the call failed.
template <typename T>
T dbuff_sum_exact(const T* dbuff, long long N);

/// Host buffers, on the library's thread pool (its size,
/// kelcuda::get_pool_threads, is the number of workers). Same status
/// values as the device forms.
template <typename T>
int hbuff_accumulate_exact(exact_accumulator<T>* acc, const T* buffer, long long N);
template <typename T>
T hbuff_sum_exact(const T* buffer, long long N);

#if KELCU_DEVICE_CODE
/// Adds this thread's grid-stride elements of dbuff to *a, which may hold
/// a sum already (carried on return): the per-thread part of
/// dbuff_sum_exact_kf, for callers' kernels.
template <typename T>
__device__ inline void exact_thread_sum(const T* dbuff, long long N, exact_accumulator<T>* a) {
  using A = exact_accumulator<T>;
  using bits = typename A::bits;
  bits others = 0;
  unsigned count = 0;
  const long long stride = detail::grid_size();
  const long long first = detail::global_index();
  a->carry();  // room for the additions below, whatever *a held
  auto one = [&](bits b) {
    others |= b ^ A::sign_bit();
    if (!a->add_finite(b)) a->add_special(b);
  };
  // Two loads in flight per thread.
  long long i = first;
  KELCU_NO_UNROLL
  for (; i + stride < N; i += 2 * stride) {
    const bits b0 = exact_detail::bit_cast<bits>(dbuff[i]);
    const bits b1 = exact_detail::bit_cast<bits>(dbuff[i + stride]);
    one(b0);
    one(b1);
    if ((count += 2) >= A::format::kCarryEvery - 2) {
      a->carry();
      count = 0;
    }
  }
  if (i < N) one(exact_detail::bit_cast<bits>(dbuff[i]));
  a->carry();
  if (first < N) a->flags |= exact_detail::kAddend | (others != 0 ? exact_detail::kNotNegZero : 0u);
}

/// The device kernel: each block adds its share of the buffer into
/// blocks[blockIdx.x] (each thread a grid-stride range, merged in shared
/// memory). Needs sizeof(exact_accumulator<T>) bytes of dynamic shared
/// memory. Defined here, so a caller's translation unit that launches it
/// has its instantiation (nvcc makes the launch stubs of template kernels
/// local to their unit).
template <typename T>
__global__ void dbuff_sum_exact_kf(const T* dbuff, long long N, exact_accumulator<T>* blocks) {
  using A = exact_accumulator<T>;
  KELCU_DYNAMIC_SHARED(unsigned long long, shared_words);
  A* block = reinterpret_cast<A*>(shared_words);
  if (threadIdx.x == 0) block->clear();
  __syncthreads();

  // The thread's own sum lives in local memory: two digits per element.
  A a;
  exact_thread_sum(dbuff, N, &a);
  // Integer additions: the block's digits do not depend on the order the
  // threads arrive in. Carried digits are below 2^32, so 2^31 of them fit.
  KELCU_EXACT_ROLLED
  for (int k = 0; k < A::kDigits; ++k)
    if (a.digit[k] != 0)
      atomicAdd(reinterpret_cast<unsigned long long*>(&block->digit[k]), static_cast<unsigned long long>(a.digit[k]));
  if (a.flags != 0) atomicOr(&block->flags, a.flags);
  __syncthreads();
  if (threadIdx.x == 0) {
    block->carry();
    blocks[blockIdx.x] = *block;
  }
}
#endif

}  // namespace kelcuda
