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
