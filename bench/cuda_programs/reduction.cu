// The sum of a large float array in two launches of one kernel: each thread
// first adds many elements in a grid-stride loop (two per step), then the
// block halves its partial sums in shared memory with a barrier per level
// down to 64, and the first warp finishes with shuffles; the second launch,
// one block, adds the blocks' sums.
#include <cuda_runtime.h>

#include <cmath>
#include <vector>

#include "cuda_check.cuh"
#include "cuda_programs.hpp"

namespace {

constexpr unsigned kThreads = 256;
constexpr unsigned kBlocks = 64;

template <unsigned block>
__global__ void reduce_sum(const float* in, float* out, unsigned n) {
  __shared__ float s[block];
  const unsigned tid = threadIdx.x;
  const unsigned stride = 2 * block * gridDim.x;
  float sum = 0.0f;
  for (unsigned i = blockIdx.x * 2 * block + tid; i < n; i += stride) {
    sum += in[i];
    if (i + block < n) sum += in[i + block];
  }
  s[tid] = sum;
  __syncthreads();
  if (block >= 512 && tid < 256) s[tid] = sum = sum + s[tid + 256];
  if (block >= 512) __syncthreads();
  if (block >= 256 && tid < 128) s[tid] = sum = sum + s[tid + 128];
  if (block >= 256) __syncthreads();
  if (block >= 128 && tid < 64) s[tid] = sum = sum + s[tid + 64];
  if (block >= 128) __syncthreads();
  if (tid < 32) {
    if (block >= 64) sum += s[tid + 32];
    for (int o = warpSize / 2; o > 0; o /= 2) sum += __shfl_down_sync(0xffffffffu, sum, o);
  }
  if (tid == 0) out[blockIdx.x] = sum;
}

// In double: also the reference the float result is held to.
double cpu_sum(const float* x, unsigned n) {
  double s = 0;
  for (unsigned i = 0; i < n; ++i) s += x[i];
  return s;
}

class reduction_program final : public cuprog::program {
 public:
  explicit reduction_program(cuprog::size s) : n_(s == cuprog::size::bench ? 1u << 23 : 100003u), in_(n_) {
    cuprog::input_rng rng(15);
    for (float& v : in_) v = rng.uniform(-1, 3);
    CUPROG_CHECK(cudaMalloc(&d_in_, n_ * sizeof(float)));
    CUPROG_CHECK(cudaMalloc(&d_partial_, kBlocks * sizeof(float)));
    CUPROG_CHECK(cudaMalloc(&d_sum_, sizeof(float)));
    CUPROG_CHECK(cudaMemcpy(d_in_, in_.data(), n_ * sizeof(float), cudaMemcpyHostToDevice));
  }
  ~reduction_program() override {
    cudaFree(d_in_);
    cudaFree(d_partial_);
    cudaFree(d_sum_);
  }

  void gpu() override {
    reduce_sum<kThreads><<<kBlocks, kThreads>>>(d_in_, d_partial_, n_);
    reduce_sum<kThreads><<<1, kThreads>>>(d_partial_, d_sum_, kBlocks);
    CUPROG_LAUNCHED();
  }
  void cpu() override { ref_ = cpu_sum(in_.data(), n_); }
  bool check() override {
    gpu();
    cpu();
    float got = 0;
    CUPROG_CHECK(cudaMemcpy(&got, d_sum_, sizeof(float), cudaMemcpyDeviceToHost));
    // A thread's chain of ceil(n / (2 threads blocks)) steps of two adds,
    // log2(threads) levels in each launch.
    const double chain = 2.0 * std::ceil(static_cast<double>(n_) / (2.0 * kThreads * kBlocks));
    const double k = chain + 2 * std::log2(kThreads) + 1;
    double mag = 0;
    for (float v : in_) mag += std::fabs(v);
    const double tol = cuprog::float_sum_bound(k) * mag;
    if (!(std::fabs(got - ref_) <= tol)) {
      std::fprintf(stderr, "reduction: the sum of %u floats is %.9g, the double reference %.17g (bound %.3g)\n", n_,
                   got, ref_, tol);
      return false;
    }
    return true;
  }

 private:
  unsigned n_;
  std::vector<float> in_;
  double ref_ = 0;
  float *d_in_ = nullptr, *d_partial_ = nullptr, *d_sum_ = nullptr;
};

}  // namespace

std::unique_ptr<cuprog::program> cuprog::make_reduction(size s) { return std::make_unique<reduction_program>(s); }
