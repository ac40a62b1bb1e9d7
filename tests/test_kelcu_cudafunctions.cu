// A .cu file written for a GPU includes the runtime first; the host build's
// stand-in must not clash with the library's headers.
#include <cuda_runtime.h>

#include <cstdint>
#include <cstring>

#include "kelcu_testutil.hpp"

using namespace kelcuda;

namespace {

template <typename T>
__host__ __device__ inline unsigned long long bits_of(T v) {
  unsigned long long b = 0;
  memcpy(&b, &v, sizeof v);
  return b;
}

// What host and device code read for every constant, as raw bits.
__host__ __device__ inline void constant_bits(unsigned long long* out) {
  out[0] = bits_of(kelcuda::nan);
  out[1] = bits_of(fnan);
  out[2] = bits_of(inf);
  out[3] = bits_of(finf);
  out[4] = bits_of(pi);
  out[5] = bits_of(pif);
  out[6] = static_cast<unsigned long long>(kelcu_defnblocks);
  out[7] = static_cast<unsigned long long>(kelcu_defnthreads);
  out[8] = static_cast<unsigned long long>(kelcu_defcputhreads);
  out[9] = static_cast<unsigned long long>(kelcu_success);
  out[10] = static_cast<unsigned long long>(kelcu_meh);
  out[11] = static_cast<unsigned long long>(kelcu_failure);
}

__global__ void constant_bits_kf(unsigned long long* out) { constant_bits(out); }

const unsigned long long expected_bits[12] = {0x7FF8000000000000ull,
                                              0x7FC00000ull,
                                              0x7FF0000000000000ull,
                                              0x7F800000ull,
                                              0x400921FB54442D19ull,
                                              0x40490FDBull,
                                              256,
                                              512,
                                              8,
                                              1,
                                              0,
                                              static_cast<unsigned long long>(-1)};

}  // namespace

TEST(kelcu_cudafunctions, constants_have_their_bit_patterns_on_the_host) {
  unsigned long long got[12];
  constant_bits(got);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(got[i], expected_bits[i]) << "constant " << i;
  EXPECT_NE(kelcuda::nan, kelcuda::nan);
  EXPECT_NE(fnan, fnan);
  EXPECT_GT(kelcuda::inf, 1.7976931348623157e308);
  EXPECT_GT(finf, 3.4028235e38f);
  char printed[32];
  std::snprintf(printed, sizeof printed, "%.16f", pi);
  EXPECT_STREQ(printed, "3.1415926535897936");
}

TEST(kelcu_cudafunctions, constants_have_their_bit_patterns_in_a_kernel) {
  KELCU_REQUIRE_DEVICE();
  kelcu_test::device_buffer<unsigned long long> d(std::vector<unsigned long long>(12, 0));
  KELCU_LAUNCH(constant_bits_kf, 1, 1)(d.get());
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  auto got = d.read();
  for (int i = 0; i < 12; ++i) EXPECT_EQ(got[i], expected_bits[i]) << "constant " << i;
}

// The line's form holds with or without a device.
TEST(kelcu_cudafunctions, errortrap_prints_the_text_a_blank_a_colon_and_the_description) {
  int host = 0;
  static int not_device[4];
  cudaError_t e = cudaMemcpy(&host, not_device + 1, sizeof host, cudaMemcpyDeviceToHost);
  ASSERT_NE(e, cudaSuccess);
  int r = -5;
  std::string out = kelcu_test::captured([&] { r = cuda_errortrap("curarray_push cuda error:"); });
  EXPECT_EQ(out, "curarray_push cuda error: :" + kelcu_test::describe(e) + "\n");
  EXPECT_EQ(r, 1);
}

// Without a device the runtime keeps its initialisation error for good, so
// clearing is seen only where there is one.
TEST(kelcu_cudafunctions, errortrap_clears_what_it_reports) {
  KELCU_REQUIRE_DEVICE();
  cudaGetLastError();
  int r = -5;
  EXPECT_EQ(kelcu_test::captured([&] { r = cuda_errortrap("quiet"); }), "");
  EXPECT_EQ(r, 0);
  int host = 0;
  static int not_device[4];
  ASSERT_NE(cudaMemcpy(&host, not_device + 1, sizeof host, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_NE(kelcu_test::captured([&] { r = cuda_errortrap("first"); }), "");
  EXPECT_EQ(r, 1);
  EXPECT_EQ(kelcu_test::captured([&] { r = cuda_errortrap("again"); }), "");
  EXPECT_EQ(r, 0);
}

// The built-in vector types have a GPU's sizes and alignments (in the CUDA
// build these are the toolkit's own types), so structures that hold them
// lay out the same on both sides. (The 32-byte four-component types, which
// newer toolkits deprecate, are left out.)
TEST(kelcu_cudafunctions, vector_types_have_the_gpu_layout) {
  struct layout {
    const char* name;
    size_t size, align;
  };
#define KELCU_L(t) \
  layout { #t, sizeof(t), alignof(t) }
  const layout got[] = {
      KELCU_L(char1),      KELCU_L(char2),   KELCU_L(char3),     KELCU_L(char4),     KELCU_L(uchar2),
      KELCU_L(uchar4),     KELCU_L(short1),  KELCU_L(short2),    KELCU_L(short3),    KELCU_L(short4),
      KELCU_L(ushort4),    KELCU_L(int1),    KELCU_L(int2),      KELCU_L(int3),      KELCU_L(int4),
      KELCU_L(uint2),      KELCU_L(uint3),   KELCU_L(uint4),     KELCU_L(long1),     KELCU_L(long2),
      KELCU_L(long3),      KELCU_L(ulong2),  KELCU_L(longlong1), KELCU_L(longlong2), KELCU_L(longlong3),
      KELCU_L(ulonglong2), KELCU_L(float1),  KELCU_L(float2),    KELCU_L(float3),    KELCU_L(float4),
      KELCU_L(double1),    KELCU_L(double2), KELCU_L(double3),   KELCU_L(dim3),
  };
#undef KELCU_L
  const layout want[] = {
      {"char1", 1, 1},        {"char2", 2, 2},     {"char3", 3, 1},     {"char4", 4, 4},       {"uchar2", 2, 2},
      {"uchar4", 4, 4},       {"short1", 2, 2},    {"short2", 4, 4},    {"short3", 6, 2},      {"short4", 8, 8},
      {"ushort4", 8, 8},      {"int1", 4, 4},      {"int2", 8, 8},      {"int3", 12, 4},       {"int4", 16, 16},
      {"uint2", 8, 8},        {"uint3", 12, 4},    {"uint4", 16, 16},   {"long1", 8, 8},       {"long2", 16, 16},
      {"long3", 24, 8},       {"ulong2", 16, 16},  {"longlong1", 8, 8}, {"longlong2", 16, 16}, {"longlong3", 24, 8},
      {"ulonglong2", 16, 16}, {"float1", 4, 4},    {"float2", 8, 8},    {"float3", 12, 4},     {"float4", 16, 16},
      {"double1", 8, 8},      {"double2", 16, 16}, {"double3", 24, 8},  {"dim3", 12, 4},
  };
  ASSERT_EQ(sizeof got / sizeof got[0], sizeof want / sizeof want[0]);
  for (size_t k = 0; k < sizeof want / sizeof want[0]; ++k) {
    EXPECT_EQ(got[k].size, want[k].size) << want[k].name;
    EXPECT_EQ(got[k].align, want[k].align) << want[k].name;
  }
  const float3 v = make_float3(1.0f, 2.0f, 3.0f);
  const int4 w = make_int4(1, 2, 3, 4);
  EXPECT_EQ(v.x + v.y + v.z, 6.0f);
  EXPECT_EQ(w.x + w.y + w.z + w.w, 10);
}
