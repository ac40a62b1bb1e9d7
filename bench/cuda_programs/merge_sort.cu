// Sort of key/value pairs by key (ties by value, so the order is unique):
// each block sorts a chunk of 1024 pairs in shared memory with a bitonic
// network, one barrier per step; then merge passes double the sorted runs,
// each thread placing one pair by its rank in the other run of its pair of
// runs, found by binary search.
#include <cuda_runtime.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "cuda_check.cuh"
#include "cuda_programs.hpp"

namespace {

constexpr unsigned kChunk = 1024;
constexpr unsigned kSortThreads = kChunk / 2;
constexpr unsigned kMergeThreads = 256;

__device__ __host__ inline bool before(unsigned ka, unsigned va, unsigned kb, unsigned vb) {
  return ka < kb || (ka == kb && va < vb);
}

__global__ void sort_chunks(unsigned* keys, unsigned* vals) {
  __shared__ unsigned sk[kChunk];
  __shared__ unsigned sv[kChunk];
  const unsigned base = blockIdx.x * kChunk;
  for (unsigned i = threadIdx.x; i < kChunk; i += blockDim.x) {
    sk[i] = keys[base + i];
    sv[i] = vals[base + i];
  }
  for (unsigned size = 2; size <= kChunk; size *= 2) {
    for (unsigned stride = size / 2; stride > 0; stride /= 2) {
      __syncthreads();
      const unsigned a = 2 * threadIdx.x - (threadIdx.x & (stride - 1)), b = a + stride;
      const bool ascending = (a & size) == 0;
      if (before(sk[b], sv[b], sk[a], sv[a]) == ascending) {
        const unsigned k = sk[a], v = sv[a];
        sk[a] = sk[b];
        sv[a] = sv[b];
        sk[b] = k;
        sv[b] = v;
      }
    }
  }
  __syncthreads();
  for (unsigned i = threadIdx.x; i < kChunk; i += blockDim.x) {
    keys[base + i] = sk[i];
    vals[base + i] = sv[i];
  }
}

// Pairs [r, r + run) and [r + run, r + 2 run) are sorted runs; each pair goes
// to r + its place in its run + the number of pairs of the other run before it.
__global__ void merge_runs(unsigned* ok, unsigned* ov, const unsigned* ik, const unsigned* iv, unsigned run,
                           unsigned n) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const unsigned r = i & ~(2 * run - 1), own = i - r;
  const bool second = own >= run;
  const unsigned other = second ? r : r + run;
  const unsigned k = ik[i], v = iv[i];
  unsigned lo = 0, hi = run;  // pairs of the other run before (k, v)
  while (lo < hi) {
    const unsigned mid = (lo + hi) / 2;
    if (before(ik[other + mid], iv[other + mid], k, v))
      lo = mid + 1;
    else
      hi = mid;
  }
  const unsigned at = r + (second ? own - run : own) + lo;
  ok[at] = k;
  ov[at] = v;
}

class merge_sort_program final : public cuprog::program {
 public:
  explicit merge_sort_program(cuprog::size s)
      : n_(s == cuprog::size::bench ? 1u << 19 : 8 * kChunk), keys_(n_), pairs_(n_) {
    cuprog::input_rng rng(16);
    // Keys from a small range, so that many are equal.
    for (unsigned& k : keys_) k = static_cast<unsigned>(rng.next() % (n_ / 4));
    std::vector<unsigned> vals(n_);
    for (unsigned i = 0; i < n_; ++i) vals[i] = i;
    for (int b = 0; b < 2; ++b) {
      CUPROG_CHECK(cudaMalloc(&d_keys_[b], n_ * sizeof(unsigned)));
      CUPROG_CHECK(cudaMalloc(&d_vals_[b], n_ * sizeof(unsigned)));
    }
    CUPROG_CHECK(cudaMalloc(&d_in_keys_, n_ * sizeof(unsigned)));
    CUPROG_CHECK(cudaMalloc(&d_in_vals_, n_ * sizeof(unsigned)));
    CUPROG_CHECK(cudaMemcpy(d_in_keys_, keys_.data(), n_ * sizeof(unsigned), cudaMemcpyHostToDevice));
    CUPROG_CHECK(cudaMemcpy(d_in_vals_, vals.data(), n_ * sizeof(unsigned), cudaMemcpyHostToDevice));
  }
  ~merge_sort_program() override {
    for (int b = 0; b < 2; ++b) {
      cudaFree(d_keys_[b]);
      cudaFree(d_vals_[b]);
    }
    cudaFree(d_in_keys_);
    cudaFree(d_in_vals_);
  }

  void gpu() override {
    // The input stays; the sort works on a copy.
    CUPROG_CHECK(cudaMemcpy(d_keys_[0], d_in_keys_, n_ * sizeof(unsigned), cudaMemcpyDeviceToDevice));
    CUPROG_CHECK(cudaMemcpy(d_vals_[0], d_in_vals_, n_ * sizeof(unsigned), cudaMemcpyDeviceToDevice));
    sort_chunks<<<n_ / kChunk, kSortThreads>>>(d_keys_[0], d_vals_[0]);
    int cur = 0;
    for (unsigned run = kChunk; run < n_; run *= 2, cur ^= 1)
      merge_runs<<<(n_ + kMergeThreads - 1) / kMergeThreads, kMergeThreads>>>(
          d_keys_[cur ^ 1], d_vals_[cur ^ 1], d_keys_[cur], d_vals_[cur], run, n_);
    CUPROG_LAUNCHED();
    result_ = cur;
  }
  void cpu() override {
    for (unsigned i = 0; i < n_; ++i) pairs_[i] = {keys_[i], i};
    std::sort(pairs_.begin(), pairs_.end());
  }
  bool check() override {
    gpu();
    cpu();
    std::vector<unsigned> k(n_), v(n_);
    CUPROG_CHECK(cudaMemcpy(k.data(), d_keys_[result_], n_ * sizeof(unsigned), cudaMemcpyDeviceToHost));
    CUPROG_CHECK(cudaMemcpy(v.data(), d_vals_[result_], n_ * sizeof(unsigned), cudaMemcpyDeviceToHost));
    for (unsigned i = 0; i < n_; ++i)
      if (k[i] != pairs_[i].first || v[i] != pairs_[i].second) {
        std::fprintf(stderr, "merge_sort: pair %u of %u is (%u, %u), the CPU sort has (%u, %u)\n", i, n_, k[i], v[i],
                     pairs_[i].first, pairs_[i].second);
        return false;
      }
    return true;
  }

 private:
  unsigned n_;
  std::vector<unsigned> keys_;
  std::vector<std::pair<unsigned, unsigned>> pairs_;
  unsigned *d_keys_[2] = {}, *d_vals_[2] = {};
  unsigned *d_in_keys_ = nullptr, *d_in_vals_ = nullptr;
  int result_ = 0;
};

}  // namespace

std::unique_ptr<cuprog::program> cuprog::make_merge_sort(size s) { return std::make_unique<merge_sort_program>(s); }
