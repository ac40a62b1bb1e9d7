// The toolkit's own headers beside host-backend kernels in one file, where
// the build found the toolkit: complex numbers, half precision, libcu++ and
// cuRAND's device API inside kernels, its words checked against cuRAND's
// host generator. Without the toolkit, the emulation's half type.
#include <cuda_fp16.h>
#ifdef KELCU_HOSTEMU_TOOLKIT
#include <cuComplex.h>
#include <curand.h>
#include <curand_kernel.h>

#include <cuda/std/cstdint>
#include <cuda/std/limits>
#include <cuda/std/type_traits>
#endif
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

template <typename... P, typename... A>
cudaError_t launch(void (*k)(P...), dim3 grid, dim3 block, A... a) {
  void* args[] = {&a...};
  return cudaLaunchKernel(k, grid, block, args, 0, nullptr);
}

template <typename T>
std::vector<T> from_device(const T* d, size_t n) {
  std::vector<T> h(n);
  EXPECT_EQ(cudaMemcpy(h.data(), d, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
  return h;
}

__global__ void half_k(unsigned short* bits, const float* in, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const __half a = __float2half(in[i]);
  const __half2 p = __floats2half2_rn(in[i], 2.0f);
  const __half s = __hadd(a, __low2half(p));                        // a + a
  const __half m = __hmul(__high2half(p), a);                       // 2a
  const float back = __half2float(__hsub(s, m)) + __half2float(a);  // a
  const __half r = __float2half(back);
  std::memcpy(&bits[3 * i], &a, 2);
  std::memcpy(&bits[3 * i + 1], &s, 2);
  std::memcpy(&bits[3 * i + 2], &r, 2);
}

}  // namespace

TEST(hostemu_toolkit, half_precision_in_a_kernel) {
  // binary16 bit patterns, worked out from the format: sign, 5 exponent
  // bits biased by 15, 10 fraction bits, round to nearest even.
  const struct {
    float in;
    unsigned short half, twice;
  } cases[] = {
      {1.0f, 0x3c00, 0x4000},           {1.5f, 0x3e00, 0x4200},     {-2.0f, 0xc000, 0xc400},
      {0.1f, 0x2e66, 0x3266},           {65504.0f, 0x7bff, 0x7c00},  // the largest half; twice overflows
      {6.1035156e-05f, 0x0400, 0x0800},                              // the smallest normal
      {5.9604645e-08f, 0x0001, 0x0002},                              // the smallest subnormal
      {1.00048828125f, 0x3c00, 0x4000},                              // a tie: to even
      {1.00146484375f, 0x3c02, 0x4002},                              // a tie: to even, upwards
      {0.0f, 0x0000, 0x0000},
  };
  const int n = sizeof cases / sizeof cases[0];
  std::vector<float> in;
  for (const auto& c : cases) in.push_back(c.in);
  float* din = nullptr;
  unsigned short* dbits = nullptr;
  ASSERT_EQ(cudaMalloc(&din, n * sizeof(float)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&dbits, 3 * n * sizeof(unsigned short)), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(din, in.data(), n * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(launch(half_k, dim3(1), dim3(32), dbits, static_cast<const float*>(din), n), cudaSuccess);
  const std::vector<unsigned short> bits = from_device(dbits, 3 * n);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(bits[3 * i], cases[i].half) << cases[i].in;
    EXPECT_EQ(bits[3 * i + 1], cases[i].twice) << cases[i].in;
    if (cases[i].twice != 0x7c00) {
      EXPECT_EQ(bits[3 * i + 2], cases[i].half) << cases[i].in;
    }
  }
  EXPECT_EQ(cudaFree(din), cudaSuccess);
  EXPECT_EQ(cudaFree(dbits), cudaSuccess);
}

#ifdef KELCU_HOSTEMU_TOOLKIT

namespace {

__global__ void complex_k(cuDoubleComplex* out, cuFloatComplex* outf) {
  const cuDoubleComplex a = make_cuDoubleComplex(1.0, 2.0), b = make_cuDoubleComplex(3.0, -1.0);
  out[0] = cuCmul(a, b);
  out[1] = cuCdiv(a, b);
  out[2] = make_cuDoubleComplex(cuCabs(b), cuCreal(cuConj(a)) + cuCimag(cuConj(a)));
  outf[0] = cuCaddf(make_cuFloatComplex(0.5f, 0.25f), cuComplexDoubleToFloat(a));
}

__global__ void libcu_k(unsigned long long* out) {
  static_assert(cuda::std::is_same<cuda::std::uint32_t, unsigned int>::value, "32-bit words");
  out[0] = cuda::std::numeric_limits<cuda::std::uint32_t>::max();
  out[1] = static_cast<unsigned long long>(cuda::std::numeric_limits<cuda::std::int64_t>::min());
  out[2] = cuda::std::numeric_limits<float>::digits;
}

template <typename State>
__global__ void words_k(unsigned* out, unsigned long long seed, int per_thread) {
  const unsigned t = blockIdx.x * blockDim.x + threadIdx.x;
  State s;
  curand_init(seed, t, 0, &s);
  for (int i = 0; i < per_thread; ++i) out[t * per_thread + i] = curand(&s);
}

template <typename State>
__global__ void draws_k(float* u, float* g, unsigned long long seed) {
  const unsigned t = blockIdx.x * blockDim.x + threadIdx.x;
  State s;
  curand_init(seed, t, 0, &s);
  u[t] = curand_uniform(&s);
  g[t] = curand_normal(&s);
}

}  // namespace

TEST(hostemu_toolkit, cucomplex_in_a_kernel) {
  cuDoubleComplex* d = nullptr;
  cuFloatComplex* f = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 3 * sizeof(cuDoubleComplex)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&f, sizeof(cuFloatComplex)), cudaSuccess);
  ASSERT_EQ(launch(complex_k, dim3(1), dim3(1), d, f), cudaSuccess);
  const auto r = from_device(d, 3);
  const auto rf = from_device(f, 1);
  // (1+2i)(3-i) = 5+5i; (1+2i)/(3-i) = (1+7i)/10; |3-i| = sqrt(10).
  EXPECT_EQ(cuCreal(r[0]), 5.0);
  EXPECT_EQ(cuCimag(r[0]), 5.0);
  EXPECT_NEAR(cuCreal(r[1]), 0.1, 1e-15);
  EXPECT_NEAR(cuCimag(r[1]), 0.7, 1e-15);
  EXPECT_NEAR(cuCreal(r[2]), 3.1622776601683795, 1e-15);
  EXPECT_EQ(cuCimag(r[2]), -1.0);
  EXPECT_EQ(cuCrealf(rf[0]), 1.5f);
  EXPECT_EQ(cuCimagf(rf[0]), 2.25f);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  EXPECT_EQ(cudaFree(f), cudaSuccess);
}

TEST(hostemu_toolkit, libcudacxx_in_a_kernel) {
  unsigned long long* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 3 * sizeof(unsigned long long)), cudaSuccess);
  ASSERT_EQ(launch(libcu_k, dim3(1), dim3(1), d), cudaSuccess);
  const auto r = from_device(d, 3);
  EXPECT_EQ(r[0], 4294967295ull);
  EXPECT_EQ(r[1], 1ull << 63);
  EXPECT_EQ(r[2], 24u);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
}

#ifdef KELCU_HAVE_CURAND
namespace {
// cuRAND's host generator on the CPU: n words of rng with the seed.
std::vector<unsigned> host_words(curandRngType_t rng, unsigned long long seed, size_t n) {
  std::vector<unsigned> w(n);
  curandGenerator_t g;
  EXPECT_EQ(curandCreateGeneratorHost(&g, rng), CURAND_STATUS_SUCCESS);
  EXPECT_EQ(curandSetPseudoRandomGeneratorSeed(g, seed), CURAND_STATUS_SUCCESS);
  EXPECT_EQ(curandGenerate(g, w.data(), n), CURAND_STATUS_SUCCESS);
  EXPECT_EQ(curandDestroyGenerator(g), CURAND_STATUS_SUCCESS);
  return w;
}
}  // namespace

TEST(hostemu_toolkit, curand_kernel_words_equal_the_host_generator) {
  // The host generator's Philox block b is block b / 2^16 of device
  // subsequence b mod 2^16: thread t's first four words are its block t,
  // the next four its block 2^16 + t.
  const int threads = 256, per = 8;
  const size_t host_n = 4 * (65536 + threads);
  for (unsigned long long seed : {0ull, 1234ull, 0x0123456789abcdefull}) {
    unsigned* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, threads * per * sizeof(unsigned)), cudaSuccess);
    ASSERT_EQ(launch(words_k<curandStatePhilox4_32_10_t>, dim3(threads / 64), dim3(64), d, seed, per), cudaSuccess);
    const std::vector<unsigned> got = from_device(d, threads * per);
    const std::vector<unsigned> want = host_words(CURAND_RNG_PSEUDO_PHILOX4_32_10, seed, host_n);
    int bad = 0;
    for (int t = 0; t < threads; ++t)
      for (int i = 0; i < per; ++i) {
        const size_t w = i < 4 ? 4 * t + i : 4 * (65536 + t) + (i - 4);
        bad += got[t * per + i] != want[w];
      }
    EXPECT_EQ(bad, 0) << "seed " << seed;
    EXPECT_EQ(cudaFree(d), cudaSuccess);
  }
}

TEST(hostemu_toolkit, curand_kernel_xorwow_words_equal_the_host_generator) {
  // XORWOW: the host generator interleaves 4096 subsequences, word k of
  // subsequence t at k * 4096 + t.
  const int threads = 4096, per = 3;
  for (unsigned long long seed : {0ull, 1234ull}) {
    unsigned* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, threads * per * sizeof(unsigned)), cudaSuccess);
    ASSERT_EQ(launch(words_k<curandStateXORWOW_t>, dim3(threads / 128), dim3(128), d, seed, per), cudaSuccess);
    const std::vector<unsigned> got = from_device(d, threads * per);
    const std::vector<unsigned> want = host_words(CURAND_RNG_PSEUDO_XORWOW, seed, threads * per);
    int bad = 0;
    for (int t = 0; t < threads; ++t)
      for (int k = 0; k < per; ++k) bad += got[t * per + k] != want[k * threads + t];
    EXPECT_EQ(bad, 0) << "seed " << seed;
    EXPECT_EQ(cudaFree(d), cudaSuccess);
  }
}
#endif

TEST(hostemu_toolkit, curand_kernel_draws_in_many_threads) {
  // Each thread's subsequence is its own: uniform draws in (0, 1], normal
  // draws of a plausible spread, no two threads alike.
  const int blocks = 16, threads = 128, n = blocks * threads;
  float *u = nullptr, *g = nullptr;
  ASSERT_EQ(cudaMalloc(&u, n * sizeof(float)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&g, n * sizeof(float)), cudaSuccess);
  ASSERT_EQ(launch(draws_k<curandState>, dim3(blocks), dim3(threads), u, g, 42ull), cudaSuccess);
  const auto hu = from_device(u, n);
  const auto hg = from_device(g, n);
  double su = 0, sg = 0, sg2 = 0;
  for (int i = 0; i < n; ++i) {
    ASSERT_GT(hu[i], 0.0f);
    ASSERT_LE(hu[i], 1.0f);
    su += hu[i];
    sg += hg[i];
    sg2 += 1.0 * hg[i] * hg[i];
  }
  // Means within about five standard errors.
  EXPECT_NEAR(su / n, 0.5, 5 * 0.2887 / std::sqrt(n));
  EXPECT_NEAR(sg / n, 0.0, 5 / std::sqrt(n));
  EXPECT_NEAR(sg2 / n, 1.0, 5 * std::sqrt(2.0 / n));
  EXPECT_EQ(cudaFree(u), cudaSuccess);
  EXPECT_EQ(cudaFree(g), cudaSuccess);
}

#endif  // KELCU_HOSTEMU_TOOLKIT
