// Transpose of a float matrix through shared memory: a block of 32 x 8
// threads reads a 32 x 32 tile in rows, each thread four of them, and
// writes it transposed in rows; the tile is 32 x 33 so that the column
// reads of a warp fall into different banks.
#include <cuda_runtime.h>

#include <vector>

#include "cuda_check.cuh"
#include "cuda_programs.hpp"

namespace {

constexpr int kTile = 32, kRows = 8;

// in is h rows of w; out is w rows of h. Both multiples of kTile.
__global__ void transpose_tiled(float* out, const float* in, int w, int h) {
  __shared__ float tile[kTile][kTile + 1];
  int x = blockIdx.x * kTile + threadIdx.x;
  int y = blockIdx.y * kTile + threadIdx.y;
  for (int j = 0; j < kTile; j += kRows) tile[threadIdx.y + j][threadIdx.x] = in[(y + j) * w + x];
  __syncthreads();
  x = blockIdx.y * kTile + threadIdx.x;
  y = blockIdx.x * kTile + threadIdx.y;
  for (int j = 0; j < kTile; j += kRows) out[(y + j) * h + x] = tile[threadIdx.x][threadIdx.y + j];
}

void cpu_transpose(float* out, const float* in, int w, int h) {
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) out[x * h + y] = in[y * w + x];
}

class transpose_program final : public cuprog::program {
 public:
  explicit transpose_program(cuprog::size s)
      : w_(s == cuprog::size::bench ? 2048 : 96),
        h_(s == cuprog::size::bench ? 1536 : 160),
        in_(static_cast<std::size_t>(w_) * h_),
        ref_(in_.size()) {
    cuprog::input_rng rng(13);
    for (float& v : in_) v = rng.uniform(-100, 100);
    CUPROG_CHECK(cudaMalloc(&d_in_, in_.size() * sizeof(float)));
    CUPROG_CHECK(cudaMalloc(&d_out_, in_.size() * sizeof(float)));
    CUPROG_CHECK(cudaMemcpy(d_in_, in_.data(), in_.size() * sizeof(float), cudaMemcpyHostToDevice));
  }
  ~transpose_program() override {
    cudaFree(d_in_);
    cudaFree(d_out_);
  }

  void gpu() override {
    transpose_tiled<<<dim3(w_ / kTile, h_ / kTile), dim3(kTile, kRows)>>>(d_out_, d_in_, w_, h_);
    CUPROG_LAUNCHED();
  }
  void cpu() override { cpu_transpose(ref_.data(), in_.data(), w_, h_); }
  bool check() override {
    gpu();
    cpu();
    std::vector<float> got(in_.size());
    CUPROG_CHECK(cudaMemcpy(got.data(), d_out_, got.size() * sizeof(float), cudaMemcpyDeviceToHost));
    for (std::size_t i = 0; i < got.size(); ++i)
      if (got[i] != ref_[i]) {
        std::fprintf(stderr, "transpose: out[%zu] (row %zu, column %zu) is %g, the CPU transpose has %g\n", i,
                     i / h_, i % h_, got[i], ref_[i]);
        return false;
      }
    return true;
  }

 private:
  int w_, h_;
  std::vector<float> in_, ref_;
  float *d_in_ = nullptr, *d_out_ = nullptr;
};

}  // namespace

std::unique_ptr<cuprog::program> cuprog::make_transpose(size s) { return std::make_unique<transpose_program>(s); }
