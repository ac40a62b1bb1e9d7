// A 256-bin histogram of bytes: each block counts its grid-stride share of
// the data (four bytes to a word) into a sub-histogram in shared memory
// with atomicAdd, and writes it out; a second kernel merges the blocks'
// sub-histograms, one block per bin with a shared-memory tree.
#include <cuda_runtime.h>

#include <cstdint>
#include <vector>

#include "cuda_check.cuh"
#include "cuda_programs.hpp"

namespace {

constexpr int kBins = 256;
constexpr int kThreads = 192;
constexpr int kMergeThreads = 256;

__global__ void block_histograms(unsigned* partial, const unsigned* words, int nwords) {
  __shared__ unsigned hist[kBins];
  for (int b = threadIdx.x; b < kBins; b += blockDim.x) hist[b] = 0;
  __syncthreads();
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < nwords; i += blockDim.x * gridDim.x) {
    const unsigned w = words[i];
    atomicAdd(&hist[w & 0xffu], 1u);
    atomicAdd(&hist[(w >> 8) & 0xffu], 1u);
    atomicAdd(&hist[(w >> 16) & 0xffu], 1u);
    atomicAdd(&hist[w >> 24], 1u);
  }
  __syncthreads();
  for (int b = threadIdx.x; b < kBins; b += blockDim.x) partial[blockIdx.x * kBins + b] = hist[b];
}

// Block b sums bin b over the nparts sub-histograms.
__global__ void merge_histograms(unsigned* hist, const unsigned* partial, int nparts) {
  __shared__ unsigned s[kMergeThreads];
  unsigned sum = 0;
  for (int p = threadIdx.x; p < nparts; p += blockDim.x) sum += partial[p * kBins + blockIdx.x];
  s[threadIdx.x] = sum;
  for (unsigned h = blockDim.x / 2; h > 0; h /= 2) {
    __syncthreads();
    if (threadIdx.x < h) s[threadIdx.x] += s[threadIdx.x + h];
  }
  if (threadIdx.x == 0) hist[blockIdx.x] = s[0];
}

void cpu_histogram(unsigned* hist, const unsigned char* bytes, std::size_t n) {
  for (int b = 0; b < kBins; ++b) hist[b] = 0;
  for (std::size_t i = 0; i < n; ++i) ++hist[bytes[i]];
}

class histogram_program final : public cuprog::program {
 public:
  explicit histogram_program(cuprog::size s)
      : nwords_(s == cuprog::size::bench ? 1 << 21 : 40000),
        blocks_(s == cuprog::size::bench ? 240 : 13),
        words_(nwords_),
        ref_(kBins) {
    cuprog::input_rng rng(14);
    // Skewed bytes: some bins are hit far more often than others.
    for (unsigned& w : words_) {
      const std::uint64_t r = rng.next();
      w = 0;
      for (int k = 0; k < 4; ++k) {
        const unsigned byte = static_cast<unsigned>(r >> (16 * k)) & 0xffu;
        w |= (((r >> (16 * k + 8)) & 3u) == 0 ? byte & 0x0fu : byte) << (8 * k);
      }
    }
    CUPROG_CHECK(cudaMalloc(&d_words_, nwords_ * sizeof(unsigned)));
    CUPROG_CHECK(cudaMalloc(&d_partial_, static_cast<std::size_t>(blocks_) * kBins * sizeof(unsigned)));
    CUPROG_CHECK(cudaMalloc(&d_hist_, kBins * sizeof(unsigned)));
    CUPROG_CHECK(cudaMemcpy(d_words_, words_.data(), nwords_ * sizeof(unsigned), cudaMemcpyHostToDevice));
  }
  ~histogram_program() override {
    cudaFree(d_words_);
    cudaFree(d_partial_);
    cudaFree(d_hist_);
  }

  void gpu() override {
    block_histograms<<<blocks_, kThreads>>>(d_partial_, d_words_, nwords_);
    merge_histograms<<<kBins, kMergeThreads>>>(d_hist_, d_partial_, blocks_);
    CUPROG_LAUNCHED();
  }
  void cpu() override {
    cpu_histogram(ref_.data(), reinterpret_cast<const unsigned char*>(words_.data()), words_.size() * 4);
  }
  bool check() override {
    gpu();
    cpu();
    std::vector<unsigned> got(kBins);
    CUPROG_CHECK(cudaMemcpy(got.data(), d_hist_, kBins * sizeof(unsigned), cudaMemcpyDeviceToHost));
    for (int b = 0; b < kBins; ++b)
      if (got[b] != ref_[b]) {
        std::fprintf(stderr, "histogram: bin %d has %u, the CPU count is %u\n", b, got[b], ref_[b]);
        return false;
      }
    return true;
  }

 private:
  int nwords_, blocks_;
  std::vector<unsigned> words_, ref_;
  unsigned *d_words_ = nullptr, *d_partial_ = nullptr, *d_hist_ = nullptr;
};

}  // namespace

std::unique_ptr<cuprog::program> cuprog::make_histogram(size s) { return std::make_unique<histogram_program>(s); }
