// European call and put prices by the Black-Scholes formula for many
// options, one kernel with a grid-stride loop over them; the normal
// distribution function is the five-term polynomial approximation of
// Abramowitz and Stegun (26.2.17), error below 7.5e-8.
#include <cuda_runtime.h>

#include <cmath>
#include <vector>

#include "cuda_check.cuh"
#include "cuda_programs.hpp"

namespace {

constexpr int kThreads = 128;
constexpr int kBlocks = 480;
// Riskless rate and volatility, the same for every option.
constexpr float kRate = 0.02f, kVol = 0.30f;

constexpr double kP = 0.2316419, kA1 = 0.319381530, kA2 = -0.356563782, kA3 = 1.781477937, kA4 = -1.821255978,
                 kA5 = 1.330274429, kRsqrt2Pi = 0.39894228040143267794;

__device__ float cnd(float d) {
  const float k = 1.0f / (1.0f + static_cast<float>(kP) * fabsf(d));
  const float poly =
      k * (static_cast<float>(kA1) +
           k * (static_cast<float>(kA2) +
                k * (static_cast<float>(kA3) + k * (static_cast<float>(kA4) + k * static_cast<float>(kA5)))));
  const float c = static_cast<float>(kRsqrt2Pi) * expf(-0.5f * d * d) * poly;
  return d > 0 ? 1.0f - c : c;
}

__global__ void black_scholes(float* call, float* put, const float* stock, const float* strike, const float* years,
                              int n, float r, float v) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x) {
    const float s = stock[i], x = strike[i], t = years[i];
    const float vsqrt = v * sqrtf(t);
    const float d1 = (logf(s / x) + (r + 0.5f * v * v) * t) / vsqrt;
    const float d2 = d1 - vsqrt;
    const float nd1 = cnd(d1), nd2 = cnd(d2);
    const float xr = x * expf(-r * t);
    call[i] = s * nd1 - xr * nd2;
    put[i] = xr * (1.0f - nd2) - s * (1.0f - nd1);
  }
}

double cpu_cnd(double d) {
  const double k = 1 / (1 + kP * std::fabs(d));
  const double c = kRsqrt2Pi * std::exp(-0.5 * d * d) * k * (kA1 + k * (kA2 + k * (kA3 + k * (kA4 + k * kA5))));
  return d > 0 ? 1 - c : c;
}

// In double: also the reference the float results are held to.
void cpu_black_scholes(double* call, double* put, const float* stock, const float* strike, const float* years, int n,
                       double r, double v) {
  for (int i = 0; i < n; ++i) {
    const double s = stock[i], x = strike[i], t = years[i];
    const double vsqrt = v * std::sqrt(t);
    const double d1 = (std::log(s / x) + (r + 0.5 * v * v) * t) / vsqrt;
    const double d2 = d1 - vsqrt;
    const double nd1 = cpu_cnd(d1), nd2 = cpu_cnd(d2);
    const double xr = x * std::exp(-r * t);
    call[i] = s * nd1 - xr * nd2;
    put[i] = xr * (1 - nd2) - s * (1 - nd1);
  }
}

class black_scholes_program final : public cuprog::program {
 public:
  explicit black_scholes_program(cuprog::size s)
      : n_(s == cuprog::size::bench ? 1 << 22 : 5003), stock_(n_), strike_(n_), years_(n_), call_(n_), put_(n_) {
    cuprog::input_rng rng(18);
    for (float& v : stock_) v = rng.uniform(5, 30);
    for (float& v : strike_) v = rng.uniform(1, 100);
    for (float& v : years_) v = rng.uniform(0.25f, 10);
    for (float** p : {&d_stock_, &d_strike_, &d_years_, &d_call_, &d_put_})
      CUPROG_CHECK(cudaMalloc(p, n_ * sizeof(float)));
    CUPROG_CHECK(cudaMemcpy(d_stock_, stock_.data(), n_ * sizeof(float), cudaMemcpyHostToDevice));
    CUPROG_CHECK(cudaMemcpy(d_strike_, strike_.data(), n_ * sizeof(float), cudaMemcpyHostToDevice));
    CUPROG_CHECK(cudaMemcpy(d_years_, years_.data(), n_ * sizeof(float), cudaMemcpyHostToDevice));
  }
  ~black_scholes_program() override {
    for (float* p : {d_stock_, d_strike_, d_years_, d_call_, d_put_}) cudaFree(p);
  }

  void gpu() override {
    black_scholes<<<kBlocks, kThreads>>>(d_call_, d_put_, d_stock_, d_strike_, d_years_, n_, kRate, kVol);
    CUPROG_LAUNCHED();
  }
  void cpu() override {
    cpu_black_scholes(call_.data(), put_.data(), stock_.data(), strike_.data(), years_.data(), n_, kRate, kVol);
  }
  bool check() override {
    gpu();
    cpu();
    std::vector<float> call(n_), put(n_);
    CUPROG_CHECK(cudaMemcpy(call.data(), d_call_, n_ * sizeof(float), cudaMemcpyDeviceToHost));
    CUPROG_CHECK(cudaMemcpy(put.data(), d_put_, n_ * sizeof(float), cudaMemcpyDeviceToHost));
    // Both sides evaluate the same approximation, so they differ by float
    // rounding alone, counted in u = 2^-24 of s + x. The numerator
    // of d1 has terms below 5 and some 15 u of error; over v sqrt(t) >= 0.15
    // that is 100 u in d1 and d2, which reach the price through s phi(d1)
    // and x e^(-rt) phi(d2), phi <= 0.4: 40 u. The polynomial (|k| <= 1,
    // sum of |a_i| 5.6, k itself 3 u off) and exp add at most 50 u to N(d),
    // the last products a few: about 100 u of s + x in all, hence 256.
    const double ulp = 0x1p-24;
    for (int i = 0; i < n_; ++i) {
      const double tol = 256 * ulp * (static_cast<double>(stock_[i]) + strike_[i]);
      for (int which = 0; which < 2; ++which) {
        const float got = which == 0 ? call[i] : put[i];
        const double ref = which == 0 ? call_[i] : put_[i];
        if (!(std::fabs(got - ref) <= tol)) {
          std::fprintf(stderr,
                       "black_scholes: the %s of option %d (s %g, x %g, t %g) is %.9g, the double reference %.17g "
                       "(bound %.3g)\n",
                       which == 0 ? "call" : "put", i, stock_[i], strike_[i], years_[i], got, ref, tol);
          return false;
        }
      }
    }
    return true;
  }

 private:
  int n_;
  std::vector<float> stock_, strike_, years_;
  std::vector<double> call_, put_;
  float *d_stock_ = nullptr, *d_strike_ = nullptr, *d_years_ = nullptr, *d_call_ = nullptr, *d_put_ = nullptr;
};

}  // namespace

std::unique_ptr<cuprog::program> cuprog::make_black_scholes(size s) {
  return std::make_unique<black_scholes_program>(s);
}
