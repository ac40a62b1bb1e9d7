// Vectors, matrices and a rotation inside a kernel. A fixed matrix lives in
// __constant__ memory (the types are trivially copyable with constexpr
// constructors, so it is initialised at compile time); the kernel builds
// the same rotation from an axis and an angle, turns vectors with it and
// checks that their lengths are kept. On the host, the determinants and
// inverses of many rotations come from one call each.
#include <cmath>
#include <cstdio>
#include <duverovo3/cuvec3f.hpp>
#include <duverovo3/kelcudets.hpp>

using kelcuda::cumat3f;
using kelcuda::cuvec3f;

// A quarter turn about z as rotmat_from_axisangle builds it (R v turns v
// by -theta): rows (0, 1, 0), (-1, 0, 0), (0, 0, 1).
__constant__ cumat3f c_quarter(0.0f, 1.0f, 0.0f, -1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f);

struct result {
  cuvec3f turned[3];
  float max_matrix_diff;  // between the built rotation and the constant one
  float max_length_change;
};

__global__ void rotate_kf(result* r) {
  const cumat3f rot = kelcuda::rotmat_from_axisangle(cuvec3f(0.0f, 0.0f, 2.0f), kelcuda::pif / 2);
  float dm = 0.0f, dl = 0.0f;
  for (int k = 0; k < 9; ++k) dm = fmaxf(dm, fabsf(rot[k] - c_quarter[k]));
  const cuvec3f in[3] = {cuvec3f(1, 0, 0), cuvec3f(0, 2, 0), cuvec3f(1, 1, 1)};
  for (int i = 0; i < 3; ++i) {
    r->turned[i] = rot * in[i];  // matrix times column vector
    dl = fmaxf(dl, fabsf(kelcuda::cuvec3f_norm(r->turned[i]) - kelcuda::cuvec3f_norm(in[i])));
  }
  r->max_matrix_diff = dm;
  r->max_length_change = dl;
}

static double tidy(float v) { return std::fabs(v) < 5e-4f ? 0.0 : static_cast<double>(v); }  // no "-0.000"

int main() {
  result* dr = nullptr;
  if (cudaMalloc(&dr, sizeof(result)) != cudaSuccess) {
    std::printf("vectors_kernel: no device memory\n");
    return 0;
  }
  KELCU_LAUNCH(rotate_kf, 1, 1)(dr);
  result r;
  cudaMemcpy(&r, dr, sizeof r, cudaMemcpyDeviceToHost);
  cudaFree(dr);
  if (kelcuda::cuda_errortrap("vectors_kernel")) return 1;
  for (const cuvec3f& v : r.turned)
    std::printf("vectors_kernel: turned (%.3f, %.3f, %.3f)\n", tidy(v.x), tidy(v.y), tidy(v.z));
  std::printf("vectors_kernel: rotation %s the constant, lengths %s\n",
              r.max_matrix_diff < 1e-6f ? "matches" : "DIFFERS FROM", r.max_length_change < 1e-6f ? "kept" : "CHANGED");

  // Ten rotations about one axis: determinants 1, inverses their transposes.
  cumat3f rots[10], invs[10];
  float dets[10];
  for (int k = 0; k < 10; ++k) rots[k] = kelcuda::rotmat_from_axisangle(cuvec3f(1, 2, 3), 0.3f * k);
  kelcuda::dets(rots, 10, dets);
  kelcuda::inverses(rots, 10, invs);
  float worst = 0.0f;
  for (int k = 0; k < 10; ++k) {
    worst = std::fmax(worst, std::fabs(dets[k] - 1.0f));
    const cumat3f t = rots[k].transpose();
    for (int e = 0; e < 9; ++e) worst = std::fmax(worst, std::fabs(invs[k][e] - t[e]));
  }
  std::printf("vectors_kernel: 10 rotations at once: determinants 1, inverses their transposes: %s\n",
              worst < 1e-6f ? "yes" : "NO");
  return 0;
}
