// Complex arithmetic on the host and in a kernel: the n-th roots of unity
// exp(2 pi i k / n) sum to zero, each to the n-th power is one, and
// exp(i pi) + 1 is zero up to rounding.
#include <cstdio>
#include <duverovo3/kelcu_comp128.hpp>

using kelcuda::cmp::cucomp128;

__global__ void roots_kf(int n, cucomp128* sum, double* worst) {
  cucomp128 s;
  double w = 0.0;
  for (int k = 0; k < n; ++k) {
    const cucomp128 z = kelcuda::cmp::exp(cucomp128(0.0, 2.0 * kelcuda::pi * k / n));
    s += z;
    const cucomp128 p = kelcuda::cmp::pow(z, cucomp128(static_cast<double>(n)));
    const double d = (p - cucomp128(1.0)).mag();
    w = d > w ? d : w;
  }
  *sum = s;
  *worst = w;
}

int main() {
  // Host: the operators and the elementary functions.
  const cucomp128 a(1, 1), b(1, -1);
  const cucomp128 q = a / b, e = kelcuda::cmp::exp(cucomp128(0.0, kelcuda::pi)) + 1.0;
  std::printf("complex: (1+i)/(1-i) = %.1f%+.1fi, |exp(i pi) + 1| < 1e-15: %s\n", q.re + 0.0, q.im,
              e.mag() < 1e-15 ? "yes" : "no");

  cucomp128* dsum = nullptr;
  double* dworst = nullptr;
  cudaMalloc(&dsum, sizeof(cucomp128));
  cudaMalloc(&dworst, sizeof(double));
  KELCU_LAUNCH(roots_kf, 1, 1)(12, dsum, dworst);
  cucomp128 sum;
  double worst = 1.0;
  cudaMemcpy(&sum, dsum, sizeof sum, cudaMemcpyDeviceToHost);
  cudaMemcpy(&worst, dworst, sizeof worst, cudaMemcpyDeviceToHost);
  cudaFree(dsum);
  cudaFree(dworst);
  if (kelcuda::cuda_errortrap("complex")) return 1;
  std::printf("complex: 12 roots of unity sum to %s, each^12 is 1 to %s\n", sum.mag() < 1e-14 ? "zero" : "NONZERO",
              worst < 1e-12 ? "1e-12" : "WORSE");
  return 0;
}
