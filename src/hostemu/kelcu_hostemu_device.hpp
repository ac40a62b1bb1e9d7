/// \file kelcu_hostemu_device.hpp
/// The device side of the CUDA kernel language on the host: barriers, warp
/// operations, atomics and the integer and float intrinsics. Barriers and
/// warp operations switch between the emulated threads of a block; every
/// other function here is plain inline code.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <type_traits>

#include "kelcu_hostemu_jump.hpp"

constexpr int warpSize = 32;

namespace kelcuda {
namespace hostemu {
namespace detail {
void syncthreads_call(const char* file, int line);
[[noreturn]] void barrier_aborted();
#if defined(KELCU_HOSTEMU_JUMP_OWN)
// From the running thread i of the block to thread j, which has started
// and may run; back when some thread switches to i again.
inline void switch_inline(barrier_head* B, unsigned i, unsigned j) {
  B->cur = j;
  *B->tidx = B->coords[j];
  KELCU_HOSTEMU_JUMP(&B->ctxs[i], &B->ctxs[j]);
  if (__builtin_expect(B->aborted, 0)) barrier_aborted();
}
#endif
}  // namespace detail
}  // namespace hostemu
}  // namespace kelcuda

// Barriers. Outside a launch (host code, as_thread) they return at once.
// Each knows the line that called it: the threads of one barrier must all
// wait at the same __syncthreads of the source.
inline void __syncthreads(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
#if defined(KELCU_HOSTEMU_JUMP_OWN)
  namespace d = ::kelcuda::hostemu::detail;
  // The common case, inline: a barrier in progress at the same site, and
  // the next thread in order may run (the last barrier released it, so it
  // has not arrived here: this thread is not the last). Anything else (the
  // first or last thread of a barrier, another site, a thread to start or
  // to look for) takes the call.
  d::barrier_head* const B = d::t_barrier_head;  // never null: a head no site matches
  if (__builtin_expect(line == B->site_line && file == B->site_file, 1)) {
    const unsigned i = B->cur;
    if (__builtin_expect(B->st[i + 1] == d::ts_run, 1)) {
      --B->left;
      B->st[i] = d::ts_wait_block;
      d::switch_inline(B, i, i + 1);
      return;
    }
  }
#endif
  ::kelcuda::hostemu::detail::syncthreads_call(file, line);
}
int __syncthreads_count(int predicate, const char* file = __builtin_FILE(), int line = __builtin_LINE());
int __syncthreads_and(int predicate, const char* file = __builtin_FILE(), int line = __builtin_LINE());
int __syncthreads_or(int predicate, const char* file = __builtin_FILE(), int line = __builtin_LINE());
// Warp operations meet the running lanes of their mask, which must name
// the calling lane; lanes that returned do not take part.
inline void __syncwarp(unsigned mask = 0xffffffffu);
void __threadfence();
void __threadfence_block();
void __threadfence_system();

namespace kelcuda {
namespace hostemu {
namespace detail {

enum shfl_kind { shfl_idx, shfl_up, shfl_down, shfl_xor };
// The value (as bits) of the source lane; the caller's own when the source
// is outside its segment of `width` lanes. A source in the segment that
// did not take part (outside the mask, returned) is a reported fault.
unsigned long long warp_shuffle(unsigned mask, unsigned long long bits, shfl_kind kind, int arg, int width);
// The predicates of the lanes taking part, as a ballot; *members gets the
// lanes that took part.
unsigned warp_vote(unsigned mask, int predicate, unsigned* members);
unsigned active_mask();
// The fault of a shuffle whose source lane took no part in meeting M.
[[noreturn]] void shuffle_absent(const meeting& M, unsigned src);

// The lane a shuffle of lane l reads: its own outside its segment of
// `width` lanes (widths other than a power of two up to 32 mean 32).
inline unsigned shuffle_source(unsigned l, shfl_kind kind, int arg, int width) {
  if (width < 1 || width > 32 || (width & (width - 1)) != 0) width = 32;
  const int li = static_cast<int>(l), start = li & ~(width - 1), last = start + width - 1;
  int src = li;
  switch (kind) {
    case shfl_idx: src = start + (arg & (width - 1)); break;
    case shfl_up: src = li - arg < start ? li : li - arg; break;
    case shfl_down: src = li + arg > last ? li : li + arg; break;
    case shfl_xor: src = (li ^ arg) > last ? li : (li ^ arg); break;
  }
  return static_cast<unsigned>(src);
}

// A lane's place in a meeting that meet_inline gave it.
struct met {
  meeting* m;
  unsigned* used;  // the warp's meetings not yet read by all
  unsigned lane, slot;
};

// The common case of a warp operation, inline: the warp's lowest open
// meeting has this mask, names this lane and waits for more lanes than
// this one, and the next lane of the warp may run (with turns left when
// it wraps to lane 0). The lane passes its value and switches to that
// lane; when it runs again the meeting is complete, and true is returned
// with the lane's place in *r. False, with nothing changed, when the call
// must do it all: the first or last lane of a meeting, another mask, a
// lane to start or to look for, or a block not on contexts of the jump.
inline bool meet_inline(unsigned mask, unsigned long long bits, met* r) {
#if defined(KELCU_HOSTEMU_JUMP_OWN)
  barrier_head* const B = t_barrier_head;
  const unsigned i = B->cur, l = i & 31, bit = 1u << l;
  // Opaque to the optimiser, which would otherwise address every field of
  // the meeting from the head through a chain of multiplications.
  warp_rec* Wp = &B->warps[i >> 5];
  __asm__("" : "+r"(Wp));
  warp_rec& W = *Wp;
  if (W.open == 0) return false;
  const unsigned k = static_cast<unsigned>(__builtin_ctz(W.open));
  meeting* Mp = &W.m[k];
  __asm__("" : "+r"(Mp));
  meeting& M = *Mp;
  const unsigned arrived = M.arrived | bit;
  unsigned j;
  if (M.mask != mask || !(mask & bit) || arrived == M.expected || !warp_turn(*B, i, &j)) return false;
  M.vals[l] = bits;
  M.arrived = arrived;
  M.ones |= static_cast<unsigned>(bits != 0) << l;
  B->st[i] = ts_wait_warp;
  *r = met{&M, &W.used, l, k};
  switch_inline(B, i, j);
  return true;
#else
  (void)mask, (void)bits, (void)r;
  return false;
#endif
}

// The lane has read the meeting meet_inline gave it.
inline void met_read(const met& r) {
  r.m->unread &= ~(1u << r.lane);
  if (r.m->unread == 0) *r.used &= ~(1u << r.slot);
}

template <typename T>
inline T shuffle(unsigned mask, T v, shfl_kind kind, int arg, int width) {
  static_assert(std::is_trivially_copyable<T>::value && sizeof(T) <= 8, "shuffles move values of up to 8 bytes");
  unsigned long long bits = 0;
  std::memcpy(&bits, &v, sizeof(T));
  met r;
  if (meet_inline(mask, bits, &r)) {
    const unsigned src = shuffle_source(r.lane, kind, arg, width);
    if (__builtin_expect(!((r.m->arrived >> src) & 1u), 0)) shuffle_absent(*r.m, src);
    bits = r.m->vals[src];
    met_read(r);
  } else {
    bits = warp_shuffle(mask, bits, kind, arg, width);
  }
  T out;
  std::memcpy(&out, &bits, sizeof(T));
  return out;
}

inline unsigned vote(unsigned mask, int predicate, unsigned* members) {
  met r;
  if (meet_inline(mask, predicate != 0, &r)) {
    const unsigned ballot = r.m->ones;
    *members = r.m->arrived;
    met_read(r);
    return ballot;
  }
  return warp_vote(mask, predicate, members);
}

void warp_sync(unsigned mask);

}  // namespace detail
}  // namespace hostemu
}  // namespace kelcuda

inline void __syncwarp(unsigned mask) {
  kelcuda::hostemu::detail::met r;
  if (kelcuda::hostemu::detail::meet_inline(mask, 0, &r))
    kelcuda::hostemu::detail::met_read(r);
  else
    kelcuda::hostemu::detail::warp_sync(mask);
}

namespace kelcuda {
namespace hostemu {
namespace detail {

// The bits of f read as a To of the same width.
template <typename To, typename From>
inline To bits_as(From f) {
  static_assert(sizeof(To) == sizeof(From) && std::is_trivially_copyable<From>::value, "same width");
  To t;
  std::memcpy(&t, &f, sizeof(To));
  return t;
}

// The host thread's shared memory: the running block's, whose threads run
// one at a time on this host thread, so an atomic there needs no locked
// instruction. Under the race detector every atomic stays one: it orders
// the threads of a block.
extern __thread char* t_shared_span_lo;
extern __thread char* t_shared_span_hi;
template <typename T>
inline bool block_shared(const T* p) {
#ifdef KELCU_HOSTEMU_TSAN
  (void)p;
  return false;
#else
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  return a >= reinterpret_cast<std::uintptr_t>(t_shared_span_lo) &&
         a < reinterpret_cast<std::uintptr_t>(t_shared_span_hi);
#endif
}
// *p = f(*p) in shared memory; returns the old value.
template <typename T, typename F>
inline T shared_update(T* p, F f) {
  const T old = *p;
  *p = f(old);
  return old;
}
// Integer arithmetic wraps, as the GPU's atomics do.
template <typename T>
inline T wrap_add(T a, T b) {
  using U = typename std::make_unsigned<T>::type;
  return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
}
template <typename T>
inline T wrap_sub(T a, T b) {
  using U = typename std::make_unsigned<T>::type;
  return static_cast<T>(static_cast<U>(a) - static_cast<U>(b));
}

template <typename T, typename F>
inline T atomic_update(T* p, F f) {
  if (block_shared(p)) return shared_update(p, f);
  T old = __atomic_load_n(p, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(p, &old, f(old), true, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
  }
  return old;
}

template <typename F, typename U, typename Op>
inline F atomic_float_update(F* p, Op op) {
  static_assert(sizeof(F) == sizeof(U), "same width");
  if (block_shared(p)) return shared_update(p, op);
  U* u = reinterpret_cast<U*>(p);
  U old = __atomic_load_n(u, __ATOMIC_RELAXED);
  for (;;) {
    const F fo = bits_as<F>(old);
    if (__atomic_compare_exchange_n(u, &old, bits_as<U>(op(fo)), true, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) return fo;
  }
}

}  // namespace detail
}  // namespace hostemu
}  // namespace kelcuda

// Warp operations on warps of 32 consecutive threads of the block (in the
// order x, then y, then z).
template <typename T>
inline T __shfl_sync(unsigned mask, T var, int src_lane, int width = warpSize) {
  return kelcuda::hostemu::detail::shuffle(mask, var, kelcuda::hostemu::detail::shfl_idx, src_lane, width);
}
template <typename T>
inline T __shfl_up_sync(unsigned mask, T var, unsigned delta, int width = warpSize) {
  return kelcuda::hostemu::detail::shuffle(mask, var, kelcuda::hostemu::detail::shfl_up, static_cast<int>(delta),
                                           width);
}
template <typename T>
inline T __shfl_down_sync(unsigned mask, T var, unsigned delta, int width = warpSize) {
  return kelcuda::hostemu::detail::shuffle(mask, var, kelcuda::hostemu::detail::shfl_down, static_cast<int>(delta),
                                           width);
}
template <typename T>
inline T __shfl_xor_sync(unsigned mask, T var, int lane_mask, int width = warpSize) {
  return kelcuda::hostemu::detail::shuffle(mask, var, kelcuda::hostemu::detail::shfl_xor, lane_mask, width);
}
inline unsigned __ballot_sync(unsigned mask, int predicate) {
  unsigned members;
  return kelcuda::hostemu::detail::vote(mask, predicate, &members);
}
inline int __all_sync(unsigned mask, int predicate) {
  unsigned members;
  return kelcuda::hostemu::detail::vote(mask, predicate, &members) == members;
}
inline int __any_sync(unsigned mask, int predicate) {
  unsigned members;
  return kelcuda::hostemu::detail::vote(mask, predicate, &members) != 0;
}
inline unsigned __activemask() { return kelcuda::hostemu::detail::active_mask(); }

// Atomics: relaxed on a GPU; here read-modify-write operations of the host,
// correct between blocks running on different host threads.
// On the block's shared memory they are plain updates (block_shared).
#define KELCU_ATOMIC_ARITH(T)                                                                             \
  inline T atomicAdd(T* p, T v) {                                                                         \
    namespace kd = kelcuda::hostemu::detail;                                                              \
    if (kd::block_shared(p)) return kd::shared_update(p, [v](T o) { return kd::wrap_add(o, v); });        \
    return __atomic_fetch_add(p, v, __ATOMIC_ACQ_REL);                                                    \
  }                                                                                                       \
  inline T atomicSub(T* p, T v) {                                                                         \
    namespace kd = kelcuda::hostemu::detail;                                                              \
    if (kd::block_shared(p)) return kd::shared_update(p, [v](T o) { return kd::wrap_sub(o, v); });        \
    return __atomic_fetch_sub(p, v, __ATOMIC_ACQ_REL);                                                    \
  }                                                                                                       \
  inline T atomicExch(T* p, T v) {                                                                        \
    namespace kd = kelcuda::hostemu::detail;                                                              \
    if (kd::block_shared(p)) return kd::shared_update(p, [v](T) { return v; });                           \
    return __atomic_exchange_n(p, v, __ATOMIC_ACQ_REL);                                                   \
  }                                                                                                       \
  inline T atomicAnd(T* p, T v) {                                                                         \
    namespace kd = kelcuda::hostemu::detail;                                                              \
    if (kd::block_shared(p)) return kd::shared_update(p, [v](T o) { return static_cast<T>(o & v); });    \
    return __atomic_fetch_and(p, v, __ATOMIC_ACQ_REL);                                                    \
  }                                                                                                       \
  inline T atomicOr(T* p, T v) {                                                                          \
    namespace kd = kelcuda::hostemu::detail;                                                              \
    if (kd::block_shared(p)) return kd::shared_update(p, [v](T o) { return static_cast<T>(o | v); });    \
    return __atomic_fetch_or(p, v, __ATOMIC_ACQ_REL);                                                     \
  }                                                                                                       \
  inline T atomicXor(T* p, T v) {                                                                         \
    namespace kd = kelcuda::hostemu::detail;                                                              \
    if (kd::block_shared(p)) return kd::shared_update(p, [v](T o) { return static_cast<T>(o ^ v); });    \
    return __atomic_fetch_xor(p, v, __ATOMIC_ACQ_REL);                                                    \
  }                                                                                                       \
  inline T atomicMin(T* p, T v) {                                                                         \
    return kelcuda::hostemu::detail::atomic_update(p, [v](T o) { return v < o ? v : o; });                \
  }                                                                                                       \
  inline T atomicMax(T* p, T v) {                                                                         \
    return kelcuda::hostemu::detail::atomic_update(p, [v](T o) { return v > o ? v : o; });                \
  }                                                                                                       \
  inline T atomicCAS(T* p, T compare, T v) {                                                              \
    if (kelcuda::hostemu::detail::block_shared(p))                                                        \
      return kelcuda::hostemu::detail::shared_update(p, [compare, v](T o) { return o == compare ? v : o; }); \
    __atomic_compare_exchange_n(p, &compare, v, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);               \
    return compare;                                                                                       \
  }
KELCU_ATOMIC_ARITH(int)
KELCU_ATOMIC_ARITH(unsigned int)
KELCU_ATOMIC_ARITH(unsigned long long)
#undef KELCU_ATOMIC_ARITH
inline long long atomicMin(long long* p, long long v) {
  return kelcuda::hostemu::detail::atomic_update(p, [v](long long o) { return v < o ? v : o; });
}
inline long long atomicMax(long long* p, long long v) {
  return kelcuda::hostemu::detail::atomic_update(p, [v](long long o) { return v > o ? v : o; });
}
inline unsigned short atomicCAS(unsigned short* p, unsigned short compare, unsigned short v) {
  if (kelcuda::hostemu::detail::block_shared(p))
    return kelcuda::hostemu::detail::shared_update(
        p, [compare, v](unsigned short o) { return o == compare ? v : o; });
  __atomic_compare_exchange_n(p, &compare, v, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  return compare;
}
inline float atomicAdd(float* p, float v) {
  return kelcuda::hostemu::detail::atomic_float_update<float, std::uint32_t>(p, [v](float o) { return o + v; });
}
inline double atomicAdd(double* p, double v) {
  return kelcuda::hostemu::detail::atomic_float_update<double, std::uint64_t>(p, [v](double o) { return o + v; });
}
inline float atomicExch(float* p, float v) {
  return kelcuda::hostemu::detail::atomic_float_update<float, std::uint32_t>(p, [v](float) { return v; });
}
// ((old >= v) ? 0 : old + 1) and (((old == 0) || (old > v)) ? v : old - 1).
inline unsigned atomicInc(unsigned* p, unsigned v) {
  return kelcuda::hostemu::detail::atomic_update(p, [v](unsigned o) { return o >= v ? 0u : o + 1u; });
}
inline unsigned atomicDec(unsigned* p, unsigned v) {
  return kelcuda::hostemu::detail::atomic_update(p, [v](unsigned o) { return (o == 0 || o > v) ? v : o - 1u; });
}

// Integer intrinsics.
inline int __popc(unsigned x) { return __builtin_popcount(x); }
inline int __popcll(unsigned long long x) { return __builtin_popcountll(x); }
inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz(static_cast<unsigned>(x)); }
inline int __clzll(long long x) { return x == 0 ? 64 : __builtin_clzll(static_cast<unsigned long long>(x)); }
inline int __ffs(int x) { return __builtin_ffs(x); }
inline int __ffsll(long long x) { return __builtin_ffsll(x); }
inline unsigned __brev(unsigned x) {
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0f0f0f0fu) | ((x & 0x0f0f0f0fu) << 4);
  return __builtin_bswap32(x);
}
inline unsigned long long __brevll(unsigned long long x) {
  return (static_cast<unsigned long long>(__brev(static_cast<unsigned>(x))) << 32) |
         __brev(static_cast<unsigned>(x >> 32));
}
// The low 24 bits of each operand (signed for __mul24), low 32 bits of the
// product.
inline int __mul24(int x, int y) {
  const long long a = static_cast<int>(static_cast<unsigned>(x) << 8) >> 8;
  const long long b = static_cast<int>(static_cast<unsigned>(y) << 8) >> 8;
  return static_cast<int>(static_cast<unsigned>(static_cast<unsigned long long>(a * b)));
}
inline unsigned __umul24(unsigned x, unsigned y) { return (x & 0xffffffu) * (y & 0xffffffu); }
inline unsigned __umulhi(unsigned x, unsigned y) { return static_cast<unsigned>((1ull * x * y) >> 32); }
inline int __mulhi(int x, int y) { return static_cast<int>((1ll * x * y) >> 32); }
inline unsigned long long __umul64hi(unsigned long long x, unsigned long long y) {
  return static_cast<unsigned long long>((static_cast<unsigned __int128>(x) * y) >> 64);
}
inline long long __mul64hi(long long x, long long y) {
  return static_cast<long long>((static_cast<__int128>(x) * y) >> 64);
}

// Reinterpretations and conversions.
inline float __int_as_float(int x) { return kelcuda::hostemu::detail::bits_as<float>(x); }
inline float __uint_as_float(unsigned x) { return kelcuda::hostemu::detail::bits_as<float>(x); }
inline int __float_as_int(float f) { return kelcuda::hostemu::detail::bits_as<int>(f); }
inline unsigned __float_as_uint(float f) { return kelcuda::hostemu::detail::bits_as<unsigned>(f); }
inline double __longlong_as_double(long long x) { return kelcuda::hostemu::detail::bits_as<double>(x); }
inline long long __double_as_longlong(double d) { return kelcuda::hostemu::detail::bits_as<long long>(d); }
namespace kelcuda {
namespace hostemu {
namespace detail {
// Saturating float-to-int conversion as the GPU's (NaN gives 0).
inline int sat_int(double r) {
  if (r != r) return 0;
  if (r >= 2147483647.0) return 2147483647;
  if (r <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int>(r);
}
}  // namespace detail
}  // namespace hostemu
}  // namespace kelcuda
inline int __float2int_rn(float x) { return kelcuda::hostemu::detail::sat_int(::nearbyint(static_cast<double>(x))); }
inline int __float2int_rz(float x) { return kelcuda::hostemu::detail::sat_int(::trunc(static_cast<double>(x))); }
inline int __float2int_rd(float x) { return kelcuda::hostemu::detail::sat_int(::floor(static_cast<double>(x))); }
inline int __float2int_ru(float x) { return kelcuda::hostemu::detail::sat_int(::ceil(static_cast<double>(x))); }
inline int __double2int_rn(double x) { return kelcuda::hostemu::detail::sat_int(::nearbyint(x)); }
inline int __double2int_rz(double x) { return kelcuda::hostemu::detail::sat_int(::trunc(x)); }
inline float __int2float_rn(int x) { return static_cast<float>(x); }
inline float __double2float_rn(double x) { return static_cast<float>(x); }

// Float intrinsics. The host target compiles without contraction, so the
// _rn forms are single correctly rounded operations as on a GPU; the fast
// approximations (__expf, __fdividef, ...) are the accurate functions here.
inline float __fadd_rn(float a, float b) { return a + b; }
inline float __fsub_rn(float a, float b) { return a - b; }
inline float __fmul_rn(float a, float b) { return a * b; }
inline float __fdiv_rn(float a, float b) { return a / b; }
inline float __frcp_rn(float a) { return 1.0f / a; }
inline float __fsqrt_rn(float a) { return ::sqrtf(a); }
inline float __fmaf_rn(float a, float b, float c) { return ::fmaf(a, b, c); }
inline float __fdividef(float a, float b) { return a / b; }
inline float rsqrtf(float a) { return 1.0f / ::sqrtf(a); }
inline float __expf(float a) { return ::expf(a); }
inline float __exp10f(float a) { return ::exp10f(a); }
inline float __logf(float a) { return ::logf(a); }
inline float __log2f(float a) { return ::log2f(a); }
inline float __log10f(float a) { return ::log10f(a); }
inline float __powf(float a, float b) { return ::powf(a, b); }
inline float __sinf(float a) { return ::sinf(a); }
inline float __cosf(float a) { return ::cosf(a); }
inline float __tanf(float a) { return ::tanf(a); }
inline void __sincosf(float a, float* s, float* c) {
  *s = ::sinf(a);
  *c = ::cosf(a);
}
inline float __saturatef(float a) { return a > 0.0f ? (a < 1.0f ? a : 1.0f) : 0.0f; }  // NaN gives 0
inline double __dadd_rn(double a, double b) { return a + b; }
inline double __dsub_rn(double a, double b) { return a - b; }
inline double __dmul_rn(double a, double b) { return a * b; }
inline double __ddiv_rn(double a, double b) { return a / b; }
inline double __drcp_rn(double a) { return 1.0 / a; }
inline double __dsqrt_rn(double a) { return ::sqrt(a); }
inline double __fma_rn(double a, double b, double c) { return ::fma(a, b, c); }
inline double rsqrt(double a) { return 1.0 / ::sqrt(a); }

namespace kelcuda {
namespace hostemu {
namespace detail {
// sin(pi x) and cos(pi x) with x reduced exactly to [-1, 1] first, so large
// arguments keep their accuracy.
inline void sincospi_d(double x, double* s, double* c) {
  if (!std::isfinite(x)) {
    *s = *c = x - x;
    return;
  }
  double r = ::fmod(x, 2.0);  // exact
  if (r > 1.0) r -= 2.0;
  if (r < -1.0) r += 2.0;
  constexpr double pi = 3.141592653589793238462643383279502884;
  // Exact zeros and signs where sin or cos vanish.
  if (r == 0.0) {
    *s = x < 0 ? -0.0 : 0.0;
    *c = 1.0;
  } else if (r == 0.5 || r == -1.5) {
    *s = 1.0;
    *c = 0.0;
  } else if (r == -0.5 || r == 1.5) {
    *s = -1.0;
    *c = 0.0;
  } else if (r == 1.0 || r == -1.0) {
    *s = x < 0 ? -0.0 : 0.0;
    *c = -1.0;
  } else {
    *s = ::sin(pi * r);
    *c = ::cos(pi * r);
  }
}
}  // namespace detail
}  // namespace hostemu
}  // namespace kelcuda
inline void sincospi(double x, double* s, double* c) { kelcuda::hostemu::detail::sincospi_d(x, s, c); }
inline void sincospif(float x, float* s, float* c) {
  double sd, cd;
  kelcuda::hostemu::detail::sincospi_d(x, &sd, &cd);
  *s = static_cast<float>(sd);
  *c = static_cast<float>(cd);
}
// Read-only cached loads are plain loads here.
template <typename T>
inline T __ldg(const T* p) {
  return *p;
}

// The min and max overloads of device code, for the types kernels mix most.
inline int min(int a, int b) { return a < b ? a : b; }
inline int max(int a, int b) { return a > b ? a : b; }
inline unsigned min(unsigned a, unsigned b) { return a < b ? a : b; }
inline unsigned max(unsigned a, unsigned b) { return a > b ? a : b; }
inline long long min(long long a, long long b) { return a < b ? a : b; }
inline long long max(long long a, long long b) { return a > b ? a : b; }
inline unsigned long long min(unsigned long long a, unsigned long long b) { return a < b ? a : b; }
inline unsigned long long max(unsigned long long a, unsigned long long b) { return a > b ? a : b; }
inline float min(float a, float b) { return ::fminf(a, b); }
inline float max(float a, float b) { return ::fmaxf(a, b); }
inline double min(double a, double b) { return ::fmin(a, b); }
inline double max(double a, double b) { return ::fmax(a, b); }

// The named integer min and max of device code.
inline unsigned umin(unsigned a, unsigned b) { return a < b ? a : b; }
inline unsigned umax(unsigned a, unsigned b) { return a > b ? a : b; }
inline long long llmin(long long a, long long b) { return a < b ? a : b; }
inline long long llmax(long long a, long long b) { return a > b ? a : b; }
inline unsigned long long ullmin(unsigned long long a, unsigned long long b) { return a < b ? a : b; }
inline unsigned long long ullmax(unsigned long long a, unsigned long long b) { return a > b ? a : b; }

// More integer intrinsics: halving adds without overflow, sums of absolute
// differences, byte selection and funnel shifts as the GPU's.
inline int __hadd(int a, int b) { return static_cast<int>((static_cast<long long>(a) + b) >> 1); }
inline int __rhadd(int a, int b) { return static_cast<int>((static_cast<long long>(a) + b + 1) >> 1); }
inline unsigned __uhadd(unsigned a, unsigned b) { return static_cast<unsigned>((1ull * a + b) >> 1); }
inline unsigned __urhadd(unsigned a, unsigned b) { return static_cast<unsigned>((1ull * a + b + 1) >> 1); }
inline unsigned __sad(int a, int b, unsigned c) {
  return c + static_cast<unsigned>(a > b ? static_cast<long long>(a) - b : static_cast<long long>(b) - a);
}
inline unsigned __usad(unsigned a, unsigned b, unsigned c) { return c + (a > b ? a - b : b - a); }
// Byte i of the result is byte (s >> 4i) & 7 of the eight bytes {y:x}.
inline unsigned __byte_perm(unsigned x, unsigned y, unsigned s) {
  const unsigned long long v = (static_cast<unsigned long long>(y) << 32) | x;
  unsigned r = 0;
  for (int i = 0; i < 4; ++i) r |= static_cast<unsigned>((v >> (8 * ((s >> (4 * i)) & 7))) & 0xff) << (8 * i);
  return r;
}
// The shift is taken modulo 32 (the _c forms clamp it to 32).
inline unsigned __funnelshift_l(unsigned lo, unsigned hi, unsigned shift) {
  const unsigned long long v = (static_cast<unsigned long long>(hi) << 32) | lo;
  return static_cast<unsigned>((v << (shift & 31)) >> 32);
}
inline unsigned __funnelshift_r(unsigned lo, unsigned hi, unsigned shift) {
  const unsigned long long v = (static_cast<unsigned long long>(hi) << 32) | lo;
  return static_cast<unsigned>(v >> (shift & 31));
}
inline unsigned __funnelshift_lc(unsigned lo, unsigned hi, unsigned shift) {
  const unsigned long long v = (static_cast<unsigned long long>(hi) << 32) | lo;
  return static_cast<unsigned>((v << (shift < 32 ? shift : 32)) >> 32);
}
inline unsigned __funnelshift_rc(unsigned lo, unsigned hi, unsigned shift) {
  const unsigned long long v = (static_cast<unsigned long long>(hi) << 32) | lo;
  return static_cast<unsigned>(v >> (shift < 32 ? shift : 32));
}
inline float __uint2float_rn(unsigned x) { return static_cast<float>(x); }
inline float __ll2float_rn(long long x) { return static_cast<float>(x); }
inline double __int2double_rn(int x) { return static_cast<double>(x); }
inline unsigned __float2uint_rz(float x) {
  if (!(x > 0.0f)) return 0;  // NaN and negatives give 0
  return x >= 4294967296.0f ? 0xffffffffu : static_cast<unsigned>(x);
}

// A thread's clock: the host's monotonic clock in nanoseconds, so it never
// runs backwards within a thread (clock() is the C library's, also
// monotonic). Sleeping is not emulated.
inline long long clock64() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000ll + t.tv_nsec;
}
inline void __nanosleep(unsigned) {}
