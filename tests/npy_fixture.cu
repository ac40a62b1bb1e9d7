// Writes the .npy files that tests/check_npy.py loads with numpy: from host
// arrays, from a kernel's output in a device buffer, and from a device copy
// of a cuarray.
#include <cstdio>
#include <duverovo3/kelcuarray.hpp>
#include <string>

using kelcuda::cuarray;

namespace {

template <typename T>
cuarray<T> array_of(std::initializer_list<T> v) {
  cuarray<T> a;
  a.resize(static_cast<int>(v.size()));
  int i = 0;
  for (T x : v) a.data[i++] = x;
  return a;
}

template <typename T>
cuarray<T> ramp(int n, T scale, T offset) {
  cuarray<T> a;
  a.resize(n);
  for (int i = 0; i < n; ++i) a.data[i] = static_cast<T>(i) * scale + offset;
  return a;
}

__global__ void square_kf(float* out, long long n) {
  kelcuda::detail::grid_stride(n, [&](long long i) { out[i] = static_cast<float>(i) * static_cast<float>(i); });
}

template <typename F>
bool with_file(const std::string& path, F write) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = write(f) == kelcuda::kelcu_success;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  bool ok = true;
  cuarray<int> s23 = array_of({2, 3}), s222 = array_of({2, 2, 2}), s40 = array_of({4, 0}), s0, s35 = array_of({3, 5});
  cuarray<float> f6 = ramp(6, 0.5f, -1.0f), none;
  cuarray<double> d5 = ramp(5, 0.1, 1.0), one = array_of({3.25});
  cuarray<int> i8 = ramp(8, -3, 7);
  cuarray<unsigned long long> u3 = array_of<unsigned long long>({0ull, 1ull << 40, ~0ull});
  ok &= with_file(dir + "/f32_2x3.npy", [&](std::FILE* f) { return kelcuda::fwrite_npy(f, &s23, &f6); });
  ok &= with_file(dir + "/f64_flat.npy", [&](std::FILE* f) { return kelcuda::fwrite_npy<double>(f, nullptr, &d5); });
  ok &= with_file(dir + "/i32_2x2x2.npy", [&](std::FILE* f) { return kelcuda::fwrite_npy(f, &s222, &i8); });
  ok &= with_file(dir + "/f64_scalar.npy", [&](std::FILE* f) { return kelcuda::fwrite_npy(f, &s0, &one); });
  ok &= with_file(dir + "/f32_4x0.npy", [&](std::FILE* f) { return kelcuda::fwrite_npy(f, &s40, &none); });
  ok &= with_file(dir + "/u64_flat.npy", [&](std::FILE* f) { return kelcuda::fwrite_npy(f, nullptr, &u3); });

  // A kernel's output, written straight from device memory.
  const long long n = 15;
  float* dsq = nullptr;
  if (cudaMalloc(&dsq, n * sizeof(float)) != cudaSuccess) return 1;
  KELCU_LAUNCH(square_kf, 2, 4)(dsq, n);
  ok &= cudaDeviceSynchronize() == cudaSuccess;
  ok &= with_file(dir + "/dev_3x5.npy", [&](std::FILE* f) { return kelcuda::dbuff_fwrite_npy(f, &s35, dsq, n); });
  cudaFree(dsq);

  // A device copy of a cuarray, as device_send makes it.
  cuarray<int>* dq = nullptr;
  cuarray<int> i8copy = i8;
  ok &= i8copy.device_send(&dq) == kelcuda::kelcu_success;
  ok &= with_file(dir + "/devarr_flat.npy", [&](std::FILE* f) { return kelcuda::cuarray_fwrite_npy(f, nullptr, dq); });
  i8copy.device_free(&dq);
  return ok ? 0 : 1;
}
