// Dot products of many pairs of float vectors: the blocks take the pairs in
// a grid-stride loop, each thread sums a strided share of the products, and
// a tree in shared memory with a barrier per level adds the shares.
#include <cuda_runtime.h>

#include <cmath>
#include <vector>

#include "cuda_check.cuh"
#include "cuda_programs.hpp"

namespace {

constexpr int kThreads = 256;
constexpr int kBlocks = 128;

__global__ void scalar_prod(float* out, const float* a, const float* b, int pairs, int len) {
  __shared__ float acc[kThreads];
  for (int p = blockIdx.x; p < pairs; p += gridDim.x) {
    const float* x = a + static_cast<long long>(p) * len;
    const float* y = b + static_cast<long long>(p) * len;
    float s = 0.0f;
    for (int i = threadIdx.x; i < len; i += blockDim.x) s += x[i] * y[i];
    // The last pair's tree may still read what this one writes.
    __syncthreads();
    acc[threadIdx.x] = s;
    for (unsigned h = blockDim.x / 2; h > 0; h /= 2) {
      __syncthreads();
      if (threadIdx.x < h) acc[threadIdx.x] += acc[threadIdx.x + h];
    }
    if (threadIdx.x == 0) out[p] = acc[0];
  }
}

// In double: also the reference the float results are held to.
void cpu_scalar_prod(double* out, const float* a, const float* b, int pairs, int len) {
  for (int p = 0; p < pairs; ++p) {
    const float* x = a + static_cast<long long>(p) * len;
    const float* y = b + static_cast<long long>(p) * len;
    double s = 0;
    for (int i = 0; i < len; ++i) s += static_cast<double>(x[i]) * y[i];
    out[p] = s;
  }
}

class scalar_prod_program final : public cuprog::program {
 public:
  explicit scalar_prod_program(cuprog::size s)
      : pairs_(s == cuprog::size::bench ? 512 : 37),
        len_(s == cuprog::size::bench ? 8192 : 1000),
        a_(static_cast<std::size_t>(pairs_) * len_),
        b_(a_.size()),
        ref_(pairs_) {
    cuprog::input_rng rng(12);
    for (float& v : a_) v = rng.uniform(-1, 1);
    for (float& v : b_) v = rng.uniform(-1, 1);
    CUPROG_CHECK(cudaMalloc(&d_a_, a_.size() * sizeof(float)));
    CUPROG_CHECK(cudaMalloc(&d_b_, b_.size() * sizeof(float)));
    CUPROG_CHECK(cudaMalloc(&d_out_, pairs_ * sizeof(float)));
    CUPROG_CHECK(cudaMemcpy(d_a_, a_.data(), a_.size() * sizeof(float), cudaMemcpyHostToDevice));
    CUPROG_CHECK(cudaMemcpy(d_b_, b_.data(), b_.size() * sizeof(float), cudaMemcpyHostToDevice));
  }
  ~scalar_prod_program() override {
    cudaFree(d_a_);
    cudaFree(d_b_);
    cudaFree(d_out_);
  }

  void gpu() override {
    scalar_prod<<<kBlocks, kThreads>>>(d_out_, d_a_, d_b_, pairs_, len_);
    CUPROG_LAUNCHED();
  }
  void cpu() override { cpu_scalar_prod(ref_.data(), a_.data(), b_.data(), pairs_, len_); }
  bool check() override {
    gpu();
    cpu();
    std::vector<float> got(pairs_);
    CUPROG_CHECK(cudaMemcpy(got.data(), d_out_, pairs_ * sizeof(float), cudaMemcpyDeviceToHost));
    // Each product is rounded once, summed in a chain of ceil(len / threads)
    // and then through log2(threads) levels.
    const double k = 1 + (len_ + kThreads - 1) / kThreads + std::log2(kThreads);
    for (int p = 0; p < pairs_; ++p) {
      double mag = 0;
      for (int i = 0; i < len_; ++i)
        mag += std::fabs(static_cast<double>(a_[static_cast<std::size_t>(p) * len_ + i]) *
                         b_[static_cast<std::size_t>(p) * len_ + i]);
      const double tol = cuprog::float_sum_bound(k) * mag;
      if (!(std::fabs(got[p] - ref_[p]) <= tol)) {
        std::fprintf(stderr, "scalar_prod: pair %d is %.9g, the double reference %.17g (bound %.3g)\n", p, got[p],
                     ref_[p], tol);
        return false;
      }
    }
    return true;
  }

 private:
  int pairs_, len_;
  std::vector<float> a_, b_;
  std::vector<double> ref_;
  float *d_a_ = nullptr, *d_b_ = nullptr, *d_out_ = nullptr;
};

}  // namespace

std::unique_ptr<cuprog::program> cuprog::make_scalar_prod(size s) { return std::make_unique<scalar_prod_program>(s); }
