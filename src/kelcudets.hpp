/// @file kelcudets.hpp
/// Determinants of many matrices in one host call: out[k] = m[k].det() for
/// k < n, bit for bit, for each of the six matrix types. A loop of det()
/// calls runs each determinant's fixed order of additions as one chain;
/// here, on x86-64 hosts, the 3 x 3 and 4 x 4 determinants run several
/// matrices at a time, one matrix per vector lane: four floats or two
/// doubles per SSE2 vector, and for 4 x 4 where the processor has AVX its
/// encoding and four doubles per vector. Other sizes and hosts loop over
/// det(). m and out hold n elements each and do not overlap; n = 0 does
/// nothing. Host code only: in kernels, call det() per matrix.
#pragma once

#include <cstddef>

#include "cuvec2.hpp"
#include "cuvec2f.hpp"
#include "cuvec3.hpp"
#include "cuvec3f.hpp"
#include "cuvec4.hpp"
#include "cuvec4f.hpp"

namespace kelcuda {

void dets(const cumat2* m, std::size_t n, double* out);
void dets(const cumat2f* m, std::size_t n, float* out);
void dets(const cumat3* m, std::size_t n, double* out);
void dets(const cumat3f* m, std::size_t n, float* out);
void dets(const cumat4* m, std::size_t n, double* out);
void dets(const cumat4f* m, std::size_t n, float* out);

/// Inverses of many matrices in one host call: out[k] = m[k].inverse() for
/// k < n, bit for bit (the all-infinity matrix for the singular ones), with
/// the same lanes. out may be m itself; otherwise the two do not overlap.
void inverses(const cumat2* m, std::size_t n, cumat2* out);
void inverses(const cumat2f* m, std::size_t n, cumat2f* out);
void inverses(const cumat3* m, std::size_t n, cumat3* out);
void inverses(const cumat3f* m, std::size_t n, cumat3f* out);
void inverses(const cumat4* m, std::size_t n, cumat4* out);
void inverses(const cumat4f* m, std::size_t n, cumat4f* out);

/// The 4 x 4 lanes of both calls use AVX where the processor has it (the
/// SSE2 lanes give the same bits); false selects SSE2. Returns whether AVX
/// is now in use. This caps these two calls alone; set_host_simd
/// (kelcu_cpu.hpp) caps them with every other vectorised host path, down
/// to `scalar`, where they call det() and inverse() per matrix.
bool dets_use_avx(bool enable);

}  // namespace kelcuda
