// Compiled by nvcc with every warning an error (the cuda.kernel_types_check
// test): each family of the library's small types as __constant__,
// __device__ and __shared__ variables, and the conversions to CUDA's own
// vector and complex types in device code.
#include <cuComplex.h>

#include <duverovo3/cuvec2.hpp>
#include <duverovo3/cuvec2f.hpp>
#include <duverovo3/cuvec2i.hpp>
#include <duverovo3/cuvec3.hpp>
#include <duverovo3/cuvec3f.hpp>
#include <duverovo3/cuvec3i.hpp>
#include <duverovo3/cuvec4.hpp>
#include <duverovo3/cuvec4f.hpp>
#include <duverovo3/cuvec4i.hpp>
#include <duverovo3/kelcu_comp128.hpp>
#include <duverovo3/kelcu_comp64.hpp>

using namespace kelcuda;

// CUDA 13 deprecates the plain double4 for its aligned variants.
#if CUDART_VERSION >= 13000
using double4_t = double4_16a;
#else
using double4_t = double4;
#endif
using kelcuda::cmp::cucomp128;
using kelcuda::cmp::cucomp64;

__constant__ cuvec3f c_g;
__constant__ cuvec3f c_up(0.0f, 0.0f, 1.0f);
__constant__ cuvec2 c_v2;
__constant__ cuvec4i c_v4i(1, 2, 3, 4);
__constant__ cumat3f c_R;
__constant__ cumat4 c_M(1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0);
__constant__ cucomp64 c_z64(0.5f, -0.5f);
__constant__ cucomp128 c_z128;
__device__ cuvec3 d_sum;
__device__ cumat2f d_m2[4];
__device__ cucomp128 d_roots[8];

__global__ void kernel_types_kf(float* out) {
  __shared__ cuvec3f tile[128];
  __shared__ cuvec4 tile4[32];
  __shared__ cuvec2i itile[32];
  __shared__ cumat3f smat;
  __shared__ cucomp64 sz[64];
  __shared__ cucomp128 sz2[8];
  const unsigned t = threadIdx.x;
  tile[t % 128] = c_g + c_up;
  tile4[t % 32] = cuvec4(static_cast<double>(c_v4i.x), 0.0, 0.0, 1.0);
  itile[t % 32] = cuvec2i(static_cast<int>(t), 1);
  if (t == 0) smat = c_R;
  sz[t % 64] = c_z64 * c_z64;
  sz2[t % 8] = c_z128 + cucomp128(static_cast<double>(t));
  __syncthreads();
  const float3 f3 = static_cast<float3>(smat * tile[(t + 1) % 128]);
  const cuvec3f back(f3);
  const double4_t d4 = static_cast<double4_t>(c_M * tile4[(t + 1) % 32]);
  const int2 i2 = static_cast<int2>(itile[(t + 1) % 32]);
  const cuComplex k = static_cast<cuComplex>(sz[(t + 1) % 64]);
  const cuDoubleComplex kd = static_cast<cuDoubleComplex>(sz2[(t + 1) % 8]);
  const cucomp64 z(cuCmulf(k, k));
  d_sum = d_sum + cuvec3(d4.x, d4.y, static_cast<double>(i2.x));
  d_m2[t % 4] = cumat2f(1.0f, 0.0f, 0.0f, z.re);
  d_roots[t % 8] = cucomp128(cuCadd(kd, kd));
  out[t] = back.x + static_cast<float>(c_v2.y) + d_m2[0](1, 1);
}
