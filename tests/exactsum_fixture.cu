// Writes the inputs and the library's exact sums that
// python/tests/check_exactsum_fixture.py compares with math.fsum: for each
// case <name>_x.npy (the elements) and <name>_sums.npy (the host sum, the
// device sum, and the sum of two halves merged, in the elements' type).
#include <cmath>
#include <cstdio>
#include <duverovo3/kelcuarray.hpp>
#include <duverovo3/kelcuexactsum.hpp>
#include <limits>
#include <string>
#include <vector>

using kelcuda::cuarray;

namespace {

unsigned long long splitmix64(unsigned long long* x) {
  unsigned long long z = (*x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

template <typename T>
bool write(const std::string& path, const std::vector<T>& v) {
  cuarray<T> a;
  a.resize(static_cast<int>(v.size()));
  for (std::size_t i = 0; i < v.size(); ++i) a.data[i] = v[i];
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = kelcuda::fwrite_npy<T>(f, nullptr, &a) == kelcuda::kelcu_success;
  return std::fclose(f) == 0 && ok;
}

template <typename T>
bool sums(const std::string& dir, const std::string& name, const std::vector<T>& x) {
  const long long n = static_cast<long long>(x.size());
  T* d = nullptr;
  if (cudaMalloc(&d, sizeof(T) * x.size()) != cudaSuccess ||
      cudaMemcpy(d, x.data(), sizeof(T) * x.size(), cudaMemcpyHostToDevice) != cudaSuccess)
    return false;
  kelcuda::exact_accumulator<T> head, tail;
  const bool ok = kelcuda::hbuff_accumulate_exact(&head, x.data(), n / 3) == kelcuda::kelcu_success &&
                  kelcuda::dbuff_accumulate_exact(&tail, d + n / 3, n - n / 3) == kelcuda::kelcu_success;
  head.merge(tail);
  const std::vector<T> s = {kelcuda::hbuff_sum_exact(x.data(), n), kelcuda::dbuff_sum_exact(d, n), head.round()};
  cudaFree(d);
  return ok && write(dir + "/" + name + "_x.npy", x) && write(dir + "/" + name + "_sums.npy", s);
}

// Elements with random signs and exponents in [lo, hi) (of the binade).
template <typename T>
std::vector<T> random(unsigned long long seed, int n, int lo, int hi) {
  std::vector<T> v;
  for (int i = 0; i < n; ++i) {
    const unsigned long long r = splitmix64(&seed);
    const T m = static_cast<T>(1.0 + std::ldexp(static_cast<double>(r >> 40), -24));  // exact in float
    const int e = lo + static_cast<int>((r >> 8) % static_cast<unsigned>(hi - lo));
    v.push_back(std::ldexp((r & 1) ? -m : m, e));
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  const double dmax = std::numeric_limits<double>::max(), dinf = std::numeric_limits<double>::infinity();
  const float fmax = std::numeric_limits<float>::max();
  bool ok = true;
  ok &= sums<double>(dir, "f64_narrow", random<double>(1, 100000, -3, 3));
  ok &= sums<double>(dir, "f64_wide", random<double>(2, 100000, -1074, 1000));
  std::vector<double> cancel = random<double>(3, 60000, 20, 40), small = random<double>(4, 30000, -60, -40);
  std::vector<double> c3;
  for (int i = 0; i < 30000; ++i) c3.insert(c3.end(), {cancel[i], small[i], -cancel[i]});
  ok &= sums<double>(dir, "f64_cancel", c3);
  std::vector<double> alt;
  for (int k = 1; k <= 200000; ++k) alt.push_back((k % 2 ? 1.0 : -1.0) / k);
  ok &= sums<double>(dir, "f64_alternating", alt);
  std::vector<double> back(20000, dmax);
  back.insert(back.end(), 19999, -dmax);
  ok &= sums<double>(dir, "f64_overflow_and_back", back);
  std::vector<double> negz(50000, -0.0);
  ok &= sums<double>(dir, "f64_minus_zeros", negz);
  std::vector<double> inf = random<double>(5, 30000, -10, 10);
  inf[12345] = -dinf;
  ok &= sums<double>(dir, "f64_minus_inf", inf);
  ok &= sums<float>(dir, "f32_narrow", random<float>(6, 100000, -3, 3));
  ok &= sums<float>(dir, "f32_wide", random<float>(7, 100000, -149, 100));
  std::vector<float> fback(20000, fmax);
  fback.insert(fback.end(), 19999, -fmax);
  ok &= sums<float>(dir, "f32_overflow_and_back", fback);
  return ok ? 0 : 1;
}
