// A float image convolved with a separable filter of radius 8, a row
// filter and a column filter in constant memory, rows first: each kernel
// loads its block's tile and the halo of 8 on both sides of the filtered
// direction into shared memory, meets at one barrier, then each thread
// computes four outputs from it. Borders clamp to the edge.
#include <cuda_runtime.h>

#include <cmath>
#include <vector>

#include "cuda_check.cuh"
#include "cuda_programs.hpp"

namespace {

constexpr int kRadius = 8, kTaps = 2 * kRadius + 1;
// Rows: a block of 32 x 8 threads, each thread kRowSteps outputs 32 apart.
constexpr int kRowX = 32, kRowY = 8, kRowSteps = 4, kRowSpan = kRowX * kRowSteps;
// Columns: a block of 32 x 8 threads, each thread kColSteps outputs 8 apart.
constexpr int kColX = 32, kColY = 8, kColSteps = 4, kColSpan = kColY * kColSteps;

__constant__ float c_row[kTaps];
__constant__ float c_col[kTaps];

__host__ __device__ int clamp_index(int i, int n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

// out[y][x] = sum over j of c_row[kRadius + j] in[y][x + j].
__global__ void convolve_rows(float* out, const float* in, int w, int h) {
  __shared__ float s[kRowY][kRowSpan + 2 * kRadius];
  const int x0 = blockIdx.x * kRowSpan;
  // Rows past the image load its last row, so that every thread reaches the
  // barrier with nothing out of bounds.
  const int y = blockIdx.y * kRowY + threadIdx.y;
  const float* row = in + static_cast<long long>(clamp_index(y, h)) * w;
  for (int j = threadIdx.x; j < kRowSpan + 2 * kRadius; j += kRowX)
    s[threadIdx.y][j] = row[clamp_index(x0 - kRadius + j, w)];
  __syncthreads();
  if (y >= h) return;
  for (int k = 0; k < kRowSteps; ++k) {
    const int c = threadIdx.x + k * kRowX;
    if (x0 + c >= w) break;
    float sum = 0.0f;
    for (int j = -kRadius; j <= kRadius; ++j) sum += c_row[kRadius + j] * s[threadIdx.y][kRadius + c + j];
    out[static_cast<long long>(y) * w + x0 + c] = sum;
  }
}

// out[y][x] = sum over j of c_col[kRadius + j] in[y + j][x].
__global__ void convolve_columns(float* out, const float* in, int w, int h) {
  __shared__ float s[kColSpan + 2 * kRadius][kColX];
  const int y0 = blockIdx.y * kColSpan;
  const int x = blockIdx.x * kColX + threadIdx.x;
  const int xc = clamp_index(x, w);
  for (int j = threadIdx.y; j < kColSpan + 2 * kRadius; j += kColY)
    s[j][threadIdx.x] = in[static_cast<long long>(clamp_index(y0 - kRadius + j, h)) * w + xc];
  __syncthreads();
  if (x >= w) return;
  for (int k = 0; k < kColSteps; ++k) {
    const int r = threadIdx.y + k * kColY;
    if (y0 + r >= h) break;
    float sum = 0.0f;
    for (int j = -kRadius; j <= kRadius; ++j) sum += c_col[kRadius + j] * s[kRadius + r + j][threadIdx.x];
    out[static_cast<long long>(y0 + r) * w + x] = sum;
  }
}

// Rows, then columns, in double: also the reference the float results are
// held to. tmp is the rows stage.
void cpu_convolve(double* out, double* tmp, const float* in, const float* krow, const float* kcol, int w, int h) {
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double sum = 0;
      for (int j = -kRadius; j <= kRadius; ++j)
        sum += static_cast<double>(krow[kRadius + j]) * in[static_cast<std::size_t>(y) * w + clamp_index(x + j, w)];
      tmp[static_cast<std::size_t>(y) * w + x] = sum;
    }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double sum = 0;
      for (int j = -kRadius; j <= kRadius; ++j)
        sum += kcol[kRadius + j] * tmp[static_cast<std::size_t>(clamp_index(y + j, h)) * w + x];
      out[static_cast<std::size_t>(y) * w + x] = sum;
    }
}

class convolution_separable_program final : public cuprog::program {
 public:
  explicit convolution_separable_program(cuprog::size s)
      : w_(s == cuprog::size::bench ? 3072 : 200),
        h_(s == cuprog::size::bench ? 3072 : 77),
        in_(static_cast<std::size_t>(w_) * h_),
        tmp_(in_.size()),
        ref_(in_.size()) {
    cuprog::input_rng rng(19);
    for (float& v : in_) v = rng.uniform(-1, 1);
    // Signed taps, neither symmetric nor alike, so that a swapped filter or
    // a reversed one shows.
    for (float& v : krow_) v = rng.uniform(-1, 1);
    for (float& v : kcol_) v = rng.uniform(-1, 1);
    CUPROG_CHECK(cudaMemcpyToSymbol(c_row, krow_, sizeof(krow_)));
    CUPROG_CHECK(cudaMemcpyToSymbol(c_col, kcol_, sizeof(kcol_)));
    CUPROG_CHECK(cudaMalloc(&d_in_, in_.size() * sizeof(float)));
    CUPROG_CHECK(cudaMalloc(&d_tmp_, in_.size() * sizeof(float)));
    CUPROG_CHECK(cudaMalloc(&d_out_, in_.size() * sizeof(float)));
    CUPROG_CHECK(cudaMemcpy(d_in_, in_.data(), in_.size() * sizeof(float), cudaMemcpyHostToDevice));
  }
  ~convolution_separable_program() override {
    cudaFree(d_in_);
    cudaFree(d_tmp_);
    cudaFree(d_out_);
  }

  void gpu() override {
    const dim3 row_grid((w_ + kRowSpan - 1) / kRowSpan, (h_ + kRowY - 1) / kRowY);
    convolve_rows<<<row_grid, dim3(kRowX, kRowY)>>>(d_tmp_, d_in_, w_, h_);
    CUPROG_LAUNCHED();
    const dim3 col_grid((w_ + kColX - 1) / kColX, (h_ + kColSpan - 1) / kColSpan);
    convolve_columns<<<col_grid, dim3(kColX, kColY)>>>(d_out_, d_tmp_, w_, h_);
    CUPROG_LAUNCHED();
  }
  void cpu() override { cpu_convolve(ref_.data(), tmp_.data(), in_.data(), krow_, kcol_, w_, h_); }
  bool check() override {
    gpu();
    cpu();
    std::vector<float> got(in_.size());
    CUPROG_CHECK(cudaMemcpy(got.data(), d_out_, got.size() * sizeof(float), cudaMemcpyDeviceToHost));
    // Each stage is a sum of kTaps products, each rounded once and added in
    // a chain: gamma_(kTaps + 1) of the sum of absolute values per stage.
    // The columns stage adds its own to the rows stage's error carried
    // through it, at most gamma_(2 kTaps + 2) of the two-stage sum of
    // absolute values, which is the same convolution of |in| by |filters|.
    std::vector<float> abs_in(in_.size());
    float abs_row[kTaps], abs_col[kTaps];
    for (std::size_t i = 0; i < in_.size(); ++i) abs_in[i] = std::fabs(in_[i]);
    for (int j = 0; j < kTaps; ++j) {
      abs_row[j] = std::fabs(krow_[j]);
      abs_col[j] = std::fabs(kcol_[j]);
    }
    std::vector<double> mag(in_.size()), mag_tmp(in_.size());
    cpu_convolve(mag.data(), mag_tmp.data(), abs_in.data(), abs_row, abs_col, w_, h_);
    const double bound = cuprog::float_sum_bound(2 * kTaps + 2);
    for (std::size_t i = 0; i < got.size(); ++i) {
      const double tol = bound * mag[i];
      if (!(std::fabs(got[i] - ref_[i]) <= tol)) {
        std::fprintf(stderr,
                     "convolution_separable: out[%zu] (row %zu, column %zu) is %.9g, the double reference "
                     "%.17g (bound %.3g)\n",
                     i, i / w_, i % w_, got[i], ref_[i], tol);
        return false;
      }
    }
    return true;
  }

 private:
  int w_, h_;
  std::vector<float> in_;
  std::vector<double> tmp_, ref_;
  float krow_[kTaps], kcol_[kTaps];
  float *d_in_ = nullptr, *d_tmp_ = nullptr, *d_out_ = nullptr;
};

}  // namespace

std::unique_ptr<cuprog::program> cuprog::make_convolution_separable(size s) {
  return std::make_unique<convolution_separable_program>(s);
}
