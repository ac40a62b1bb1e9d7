// A grid-wide sum as CUDA programs write it: a cooperative launch through
// cudaLaunchCooperativeKernel with the kernel cast to void* and its
// arguments as an array, one grid barrier between the partial sums and
// the total.
#include <cooperative_groups.h>

#include <cstdio>
namespace cg = cooperative_groups;
__global__ void grid_sum(const int* in, int* partial, int* out, int n) {
  cg::grid_group grid = cg::this_grid();
  int s = 0;
  for (int i = grid.thread_rank(); i < n; i += grid.size()) s += in[i];
  atomicAdd(&partial[blockIdx.x], s);
  grid.sync();
  if (grid.thread_rank() == 0) {
    int t = 0;
    for (unsigned b = 0; b < gridDim.x; ++b) t += partial[b];
    *out = t;
  }
}
int main() {
  const int n = 10000;
  int *in, *partial, *out;
  cudaMalloc(&in, n * sizeof(int));
  cudaMalloc(&partial, 4 * sizeof(int));
  cudaMalloc(&out, sizeof(int));
  static int h[n];
  for (int i = 0; i < n; ++i) h[i] = i;
  cudaMemcpy(in, h, sizeof h, cudaMemcpyHostToDevice);
  cudaMemset(partial, 0, 4 * sizeof(int));
  int nn = n;
  void* args[] = {&in, &partial, &out, &nn};
  cudaError_t e = cudaLaunchCooperativeKernel((void*)grid_sum, 4, 128, args, 0, 0);
  int r = 0;
  cudaMemcpy(&r, out, sizeof r, cudaMemcpyDeviceToHost);
  if (e != cudaSuccess || r != n * (n - 1) / 2) {
    printf("cooperative: %s, sum %d, want %d\n", cudaGetErrorString(e), r, n * (n - 1) / 2);
    return 1;
  }
  printf("cooperative: grid sum right\n");
  cudaFree(in);
  cudaFree(partial);
  cudaFree(out);
  return 0;
}
