// Inclusive prefix sum of a large int array with warp shuffles: each warp
// scans its 32 values with __shfl_up_sync, the warps' totals meet in shared
// memory and the first warp scans them; the blocks' totals are scanned the
// same way, level by level, and a second kernel adds them to the blocks
// after the first.
#include <cuda_runtime.h>

#include <vector>

#include "cuda_check.cuh"
#include "cuda_programs.hpp"

namespace {

constexpr int kThreads = 256;
constexpr int kWarps = kThreads / 32;

__device__ int warp_inclusive_scan(int v, int lane, int width) {
  for (int d = 1; d < width; d *= 2) {
    const int o = __shfl_up_sync(0xffffffffu, v, d);
    if (lane >= d) v += o;
  }
  return v;
}

// The inclusive scan of each block's kThreads elements; the block's total
// goes to sums[blockIdx.x] where sums is given.
__global__ void scan_blocks(const int* in, int* out, int* sums, int n) {
  __shared__ int warp_sums[kWarps];
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  const int lane = threadIdx.x % warpSize, warp = threadIdx.x / warpSize;
  int v = warp_inclusive_scan(i < n ? in[i] : 0, lane, warpSize);
  if (lane == warpSize - 1) warp_sums[warp] = v;
  __syncthreads();
  if (warp == 0) {
    const int s = warp_inclusive_scan(lane < kWarps ? warp_sums[lane] : 0, lane, kWarps);
    if (lane < kWarps) warp_sums[lane] = s;
  }
  __syncthreads();
  if (warp > 0) v += warp_sums[warp - 1];
  if (i < n) out[i] = v;
  if (sums != nullptr && threadIdx.x == blockDim.x - 1) sums[blockIdx.x] = v;
}

// Block b + 1 of out gets the scanned total of blocks 0 to b.
__global__ void add_block_sums(int* out, const int* scanned_sums, int n) {
  const int i = (blockIdx.x + 1) * blockDim.x + threadIdx.x;
  if (i < n) out[i] += scanned_sums[blockIdx.x];
}

void cpu_inclusive_scan(const int* in, int* out, int n) {
  int s = 0;
  for (int i = 0; i < n; ++i) {
    s += in[i];
    out[i] = s;
  }
}

int blocks_for(int n) { return (n + kThreads - 1) / kThreads; }

class shfl_scan final : public cuprog::program {
 public:
  explicit shfl_scan(cuprog::size s) : n_(s == cuprog::size::bench ? 1 << 22 : 3 * 12345), in_(n_), ref_(n_) {
    cuprog::input_rng rng(11);
    for (int& v : in_) v = static_cast<int>(rng.next() % 9) - 2;  // sums stay far from overflow
    CUPROG_CHECK(cudaMalloc(&d_in_, n_ * sizeof(int)));
    CUPROG_CHECK(cudaMalloc(&d_out_, n_ * sizeof(int)));
    CUPROG_CHECK(cudaMemcpy(d_in_, in_.data(), n_ * sizeof(int), cudaMemcpyHostToDevice));
    for (int m = blocks_for(n_); m > 1; m = blocks_for(m)) {
      int *sums = nullptr, *scanned = nullptr;
      CUPROG_CHECK(cudaMalloc(&sums, m * sizeof(int)));
      CUPROG_CHECK(cudaMalloc(&scanned, m * sizeof(int)));
      levels_.push_back({sums, scanned});
    }
  }
  ~shfl_scan() override {
    cudaFree(d_in_);
    cudaFree(d_out_);
    for (const level& l : levels_) {
      cudaFree(l.sums);
      cudaFree(l.scanned);
    }
  }

  void gpu() override {
    scan(d_in_, d_out_, n_, 0);
    CUPROG_LAUNCHED();
  }
  void cpu() override { cpu_inclusive_scan(in_.data(), ref_.data(), n_); }
  bool check() override {
    gpu();
    cpu();
    std::vector<int> got(n_);
    CUPROG_CHECK(cudaMemcpy(got.data(), d_out_, n_ * sizeof(int), cudaMemcpyDeviceToHost));
    for (int i = 0; i < n_; ++i)
      if (got[i] != ref_[i]) {
        std::fprintf(stderr, "shfl_scan: element %d of %d is %d, the CPU scan has %d\n", i, n_, got[i], ref_[i]);
        return false;
      }
    return true;
  }

 private:
  struct level {
    int *sums, *scanned;
  };
  void scan(const int* in, int* out, int n, std::size_t depth) {
    const int blocks = blocks_for(n);
    if (blocks == 1) {
      scan_blocks<<<1, kThreads>>>(in, out, nullptr, n);
      return;
    }
    const level& l = levels_[depth];
    scan_blocks<<<blocks, kThreads>>>(in, out, l.sums, n);
    scan(l.sums, l.scanned, blocks, depth + 1);
    add_block_sums<<<blocks - 1, kThreads>>>(out, l.scanned, n);
  }

  int n_;
  std::vector<int> in_, ref_;
  int *d_in_ = nullptr, *d_out_ = nullptr;
  std::vector<level> levels_;
};

}  // namespace

std::unique_ptr<cuprog::program> cuprog::make_shfl_scan(size s) { return std::make_unique<shfl_scan>(s); }
