// Launch forms a host compiler cannot parse, each checked against values
// computed on the host: template arguments with commas, a parenthesised
// kernel, a template deduced from the arguments, default arguments, NULL
// and 0 for pointers, a launch inside a macro, a stream.
#include <cuda_runtime.h>

#include <cmath>
#include <cstdio>
#include <vector>

#define CHECK(call)                                                             \
  do {                                                                          \
    cudaError_t err_ = (call);                                                  \
    if (err_ != cudaSuccess) {                                                  \
      std::printf("%s:%d: %s\n", __FILE__, __LINE__, cudaGetErrorString(err_)); \
      return 1;                                                                 \
    }                                                                           \
  } while (0)

template <typename T, int K>
__global__ void scale(T* out, const T* in, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = in[i] * T(K);
}

// Deduced from the arguments, as nvcc deduces it.
template <typename T>
__global__ void axpy(int n, T a, const T* x, T* y) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x) y[i] = a * x[i] + y[i];
}

// A default argument and a pointer that may be null.
__global__ void fill(int* out, int n, const int* offset = nullptr, int value = 7) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = value + (offset != NULL ? offset[i] : 0);
}

// Overloads are resolved by the arguments.
__global__ void tag(int* out) { out[threadIdx.x] = 1; }
__global__ void tag(int* out, int v) { out[threadIdx.x] = v; }

#define LAUNCH_FILL(out, n, val) fill<<<((n) + 31) / 32, 32>>>(out, n, 0, val)
#define LAUNCH_ON(k, g, b, s, ...) k<<<g, b, 0, s>>>(__VA_ARGS__)

int main() {
  const int n = 1000;
  std::vector<float> h(n);
  for (int i = 0; i < n; ++i) h[i] = 0.5f * i;
  float *din = nullptr, *dout = nullptr;
  CHECK(cudaMalloc(&din, n * sizeof(float)));
  CHECK(cudaMalloc(&dout, n * sizeof(float)));
  CHECK(cudaMemcpy(din, h.data(), n * sizeof(float), cudaMemcpyHostToDevice));

  scale<float, 3><<<(n + 127) / 128, 128>>>(dout, din, n);
  CHECK(cudaGetLastError());
  std::vector<float> r(n);
  CHECK(cudaMemcpy(r.data(), dout, n * sizeof(float), cudaMemcpyDeviceToHost));
  for (int i = 0; i < n; ++i)
    if (r[i] != 1.5f * i) return std::printf("scale<float, 3>: element %d is %g\n", i, r[i]), 1;

  (scale<float, 2>)<<<dim3((n + 63) / 64), dim3(64)>>>(dout, din, n);
  CHECK(cudaMemcpy(r.data(), dout, n * sizeof(float), cudaMemcpyDeviceToHost));
  for (int i = 0; i < n; ++i)
    if (r[i] != 1.0f * i) return std::printf("(scale<float, 2>): element %d is %g\n", i, r[i]), 1;

  // y = 2 x + y with y = x: 3 x
  CHECK(cudaMemcpy(dout, din, n * sizeof(float), cudaMemcpyDeviceToDevice));
  axpy<<<4, 64>>>(n, 2.0f, din, dout);
  CHECK(cudaMemcpy(r.data(), dout, n * sizeof(float), cudaMemcpyDeviceToHost));
  for (int i = 0; i < n; ++i)
    if (r[i] != 1.5f * i) return std::printf("axpy: element %d is %g\n", i, r[i]), 1;

  int* di = nullptr;
  CHECK(cudaMalloc(&di, n * sizeof(int)));
  std::vector<int> ri(n);
  fill<<<(n + 255) / 256, 256>>>(di, n);  // both defaults
  CHECK(cudaMemcpy(ri.data(), di, n * sizeof(int), cudaMemcpyDeviceToHost));
  for (int i = 0; i < n; ++i)
    if (ri[i] != 7) return std::printf("fill with defaults: element %d is %d\n", i, ri[i]), 1;
  fill<<<(n + 255) / 256, 256>>>(di, n, NULL, 5);
  CHECK(cudaMemcpy(ri.data(), di, n * sizeof(int), cudaMemcpyDeviceToHost));
  for (int i = 0; i < n; ++i)
    if (ri[i] != 5) return std::printf("fill with NULL: element %d is %d\n", i, ri[i]), 1;
  LAUNCH_FILL(di, n, 9);
  CHECK(cudaMemcpy(ri.data(), di, n * sizeof(int), cudaMemcpyDeviceToHost));
  for (int i = 0; i < n; ++i)
    if (ri[i] != 9) return std::printf("fill in a macro: element %d is %d\n", i, ri[i]), 1;

  cudaStream_t s;
  CHECK(cudaStreamCreate(&s));
  int* doff = nullptr;
  CHECK(cudaMalloc(&doff, n * sizeof(int)));
  for (int i = 0; i < n; ++i) ri[i] = i;
  CHECK(cudaMemcpyAsync(doff, ri.data(), n * sizeof(int), cudaMemcpyHostToDevice, s));
  LAUNCH_ON(fill, (n + 99) / 100, 100, s, di, n, doff, 0);
  CHECK(cudaStreamSynchronize(s));
  CHECK(cudaMemcpy(ri.data(), di, n * sizeof(int), cudaMemcpyDeviceToHost));
  for (int i = 0; i < n; ++i)
    if (ri[i] != i) return std::printf("fill on a stream: element %d is %d\n", i, ri[i]), 1;

  tag<<<1, 4>>>(di);
  tag<<<1, 4, 0, 0>>>(di + 4, 3);
  CHECK(cudaMemcpy(ri.data(), di, 8 * sizeof(int), cudaMemcpyDeviceToHost));
  for (int i = 0; i < 8; ++i)
    if (ri[i] != (i < 4 ? 1 : 3)) return std::printf("overloads: element %d is %d\n", i, ri[i]), 1;

  CHECK(cudaStreamDestroy(s));
  CHECK(cudaFree(doff));
  CHECK(cudaFree(di));
  CHECK(cudaFree(din));
  CHECK(cudaFree(dout));
  std::printf("launches: all forms ran\n");
  return 0;
}
