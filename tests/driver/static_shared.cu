// Static __shared__ variables as CUDA programs declare them: a padded 2-D
// tile (a transpose), a template-sized array, a counter, several names in
// one declaration. Each block has its own; the results are checked on the
// host. With the argument "overflow", one write past the end of an array
// follows: a GPU may not notice, the host backend stops the kernel and
// names the variable (not under a bounds sanitizer, which stops it first).
#include <cuda_runtime.h>

#include <cstdio>
#include <string>
#include <vector>

constexpr int kTile = 16;

__global__ void transpose(const float* in, float* out, int n) {
  __shared__ float tile[kTile][kTile + 1];
  const int x = blockIdx.x * kTile + threadIdx.x, y = blockIdx.y * kTile + threadIdx.y;
  if (x < n && y < n) tile[threadIdx.y][threadIdx.x] = in[y * n + x];
  __syncthreads();
  const int tx = blockIdx.y * kTile + threadIdx.x, ty = blockIdx.x * kTile + threadIdx.y;
  if (tx < n && ty < n) out[ty * n + tx] = tile[threadIdx.x][threadIdx.y];
}

template <typename T, int N>
__global__ void block_count(const T* in, int* counts, T threshold) {
  __shared__ T vals[N];
  __shared__ int above, below;
  if (threadIdx.x == 0) above = below = 0;
  vals[threadIdx.x] = in[blockIdx.x * N + threadIdx.x];
  __syncthreads();
  atomicAdd(vals[threadIdx.x] > threshold ? &above : &below, 1);
  __syncthreads();
  if (threadIdx.x == 0) counts[2 * blockIdx.x] = above, counts[2 * blockIdx.x + 1] = below;
}

__global__ void write_at(int* out, int k) {
  __shared__ int s[100];
  s[k] = 1;
  *out = s[k];
}

int main(int argc, char** argv) {
  const int n = 40;
  std::vector<float> h(n * n);
  for (int i = 0; i < n * n; ++i) h[i] = float(i);
  float *din, *dout;
  cudaMalloc(&din, n * n * sizeof(float));
  cudaMalloc(&dout, n * n * sizeof(float));
  cudaMemcpy(din, h.data(), n * n * sizeof(float), cudaMemcpyHostToDevice);
  const dim3 grid((n + kTile - 1) / kTile, (n + kTile - 1) / kTile), block(kTile, kTile);
  transpose<<<grid, block>>>(din, dout, n);
  std::vector<float> t(n * n);
  cudaMemcpy(t.data(), dout, n * n * sizeof(float), cudaMemcpyDeviceToHost);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      if (t[y * n + x] != h[x * n + y]) return std::printf("transpose: (%d, %d) is %g\n", x, y, t[y * n + x]), 1;

  const int blocks = 5, per = 64;
  int* dc;
  cudaMalloc(&dc, 2 * blocks * sizeof(int));
  block_count<float, per><<<blocks, per>>>(din, dc, 100.5f);
  std::vector<int> c(2 * blocks);
  cudaMemcpy(c.data(), dc, 2 * blocks * sizeof(int), cudaMemcpyDeviceToHost);
  for (int b = 0; b < blocks; ++b) {
    int above = 0;
    for (int i = 0; i < per; ++i) above += h[b * per + i] > 100.5f;
    if (c[2 * b] != above || c[2 * b + 1] != per - above)
      return std::printf("block_count: block %d counted %d/%d\n", b, c[2 * b], c[2 * b + 1]), 1;
  }

  int* dw;
  cudaMalloc(&dw, sizeof(int));
  write_at<<<1, 1>>>(dw, 99);
  if (cudaError_t e = cudaDeviceSynchronize()) return std::printf("write_at(99): %s\n", cudaGetErrorString(e)), 1;
  if (argc < 2 || std::string(argv[1]) != "overflow") {
    std::printf("static_shared: tiles and counters right\n");
    return 0;
  }
  write_at<<<1, 1>>>(dw, 100);
  const cudaError_t e = cudaDeviceSynchronize();
  if (e != cudaErrorIllegalAddress) return std::printf("write_at(100) gave %s\n", cudaGetErrorName(e)), 1;
  std::printf("static_shared: tiles and counters right, the write past s stopped\n");
  return 0;
}
