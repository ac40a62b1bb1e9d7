#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "kelcu_testutil.hpp"
#include "kelcuarray.hpp"
#include "kelxoroshiro.hpp"

using namespace kelcuda;
using kelcuda::random::xoroshiro::xs64ss_state;

namespace kelcuda::random::xoroshiro {
// Found by argument-dependent lookup, also from std::vector's ==.
static bool operator==(const xs64ss_state& a, const xs64ss_state& b) { return a.s[0] == b.s[0] && a.s[1] == b.s[1]; }
}  // namespace kelcuda::random::xoroshiro

namespace {

template <typename T>
T value_of(int i) {
  if constexpr (std::is_same<T, xs64ss_state>::value)
    return xs64ss_state(static_cast<unsigned>(i), static_cast<unsigned>(2 * i + 1));
  else
    return static_cast<T>(i + 1);
}

template <typename T>
cuarray<T> filled(int n) {
  cuarray<T> a;
  a.resize(n);
  for (int i = 0; i < n; ++i) a.data[i] = value_of<T>(i);
  return a;
}

template <typename T>
detail::cuarray_header<T> header_at(cuarray<T>* d) {
  detail::cuarray_header<T> h{-7, nullptr};
  EXPECT_EQ(cudaMemcpy(&h, d, sizeof h, cudaMemcpyDeviceToHost), cudaSuccess);
  return h;
}

template <typename T>
std::vector<T> device_elements(cuarray<T>* d) {
  detail::cuarray_header<T> h = header_at(d);
  std::vector<T> out(h.length > 0 ? h.length : 0);
  if (!out.empty()) {
    EXPECT_EQ(cudaMemcpy(out.data(), h.data, sizeof(T) * out.size(), cudaMemcpyDeviceToHost), cudaSuccess);
  }
  return out;
}

}  // namespace

template <typename T>
class cuarray_of : public ::testing::Test {};
using element_types = ::testing::Types<float, int, xs64ss_state>;
TYPED_TEST_SUITE(cuarray_of, element_types);

TYPED_TEST(cuarray_of, resize_keeps_grows_shrinks_and_releases) {
  using T = TypeParam;
  cuarray<T> a;
  a.resize(5);
  ASSERT_EQ(a.length, 5);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(a.data[i] == T{}) << "zero-filled";
  T* before = a.data;
  a.resize(5);
  EXPECT_EQ(a.data, before) << "same length keeps the storage";

  cuarray<T> b = filled<T>(50);
  b.resize(100);
  ASSERT_EQ(b.length, 100);
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(b.data[i] == value_of<T>(i));
  for (int i = 50; i < 100; ++i) EXPECT_TRUE(b.data[i] == T{});
  b.resize(30);
  ASSERT_EQ(b.length, 30);
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(b.data[i] == value_of<T>(i));

  b.resize(0);
  EXPECT_EQ(b.length, 0);
  EXPECT_NE(b.data, nullptr) << "a zero-element allocation";
  b.resize(4);
  EXPECT_THROW(b.resize(-1), std::bad_array_new_length);
  EXPECT_EQ(b.length, 0);
  EXPECT_EQ(b.data, nullptr) << "released before the throw";
}

TYPED_TEST(cuarray_of, copies_are_deep_and_moves_transfer) {
  using T = TypeParam;
  static_assert(sizeof(cuarray<T>) == sizeof(detail::cuarray_header<T>), "the device header layout");
  cuarray<T> a = filled<T>(8);
  cuarray<T> b = a;
  ASSERT_NE(b.data, a.data);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(b.data[i] == a.data[i]);
  b.data[0] = value_of<T>(99);
  EXPECT_TRUE(a.data[0] == value_of<T>(0));
  cuarray<T> c;
  c = a;
  c = c;
  EXPECT_EQ(c.length, 8);
  cuarray<T> d = std::move(c);
  EXPECT_EQ(c.data, nullptr);
  EXPECT_EQ(d.length, 8);
  cuarray<T> e;
  e = cuarray<T>();  // empty copies stay empty
  EXPECT_EQ(e.data, nullptr);
}

TYPED_TEST(cuarray_of, device_copy_round_trip_and_reuse) {
  KELCU_REQUIRE_DEVICE();
  using T = TypeParam;
  const size_t start = kelcu_test::live_allocations();
  cuarray<T> a = filled<T>(10);
  cuarray<T>* d = nullptr;
  ASSERT_EQ(a.device_send(&d), kelcu_success);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(header_at(d).length, 10);
  EXPECT_TRUE(device_elements(d) == std::vector<T>(a.data, a.data + 10));

  // Same length: the header and its buffer stay, only the elements travel.
  cuarray<T>* first = d;
  T* first_buf = header_at(d).data;
  a.data[3] = value_of<T>(42);
  EXPECT_EQ(a.device_send(&d), kelcu_success);
  EXPECT_EQ(d, first);
  EXPECT_EQ(header_at(d).data, first_buf);
  EXPECT_TRUE(device_elements(d)[3] == value_of<T>(42));
#ifdef KELCUDA_HOSTEMU
  EXPECT_EQ(kelcu_test::live_allocations(), start + 2);
#endif

  // New length: a fresh copy replaces the old one.
  a.resize(25);
  EXPECT_EQ(a.device_send(&d), kelcu_success);
  EXPECT_EQ(header_at(d).length, 25);
  EXPECT_TRUE(device_elements(d) == std::vector<T>(a.data, a.data + 25));
#ifdef KELCUDA_HOSTEMU
  EXPECT_EQ(kelcu_test::live_allocations(), start + 2) << "the old copy was released";
#endif
  a.device_free(&d);
  EXPECT_EQ(d, nullptr);
  a.device_free(&d);  // null: nothing happens
  EXPECT_EQ(kelcu_test::live_allocations(), start);

  cuarray<T> empty;
  ASSERT_EQ(empty._device_send_overwrite(&d), kelcu_success);
  detail::cuarray_header<T> h = header_at(d);
  EXPECT_EQ(h.length, 0);
  EXPECT_EQ(h.data, nullptr);
  empty.device_free(&d);
  EXPECT_EQ(kelcu_test::live_allocations(), start);
}

TEST(cuarray, copy_into_a_device_copy_of_another_length_is_refused) {
  KELCU_REQUIRE_DEVICE();
  cuarray<float> a = filled<float>(4), b = filled<float>(9);
  cuarray<float>* d = nullptr;
  ASSERT_EQ(a.device_send(&d), kelcu_success);
  EXPECT_EQ(b._device_send_copy(d), kelcu_failure) << "9 elements into a buffer of 4";
  EXPECT_EQ(device_elements(d), std::vector<float>(a.data, a.data + 4));
  a.device_free(&d);
  cudaGetLastError();
}

TEST(cuarray, self_tests_print_their_lines) {
  KELCU_REQUIRE_DEVICE();
  EXPECT_EQ(kelcu_test::captured([] { test_cuarray(); }), "q1.length=100\nerror: res=1\nsum of array: 4950\n");
  cuarray<float> q = filled<float>(4);  // 1 + 2 + 3 + 4
  float s = 0;
  EXPECT_EQ(kelcu_test::captured([&] { s = test_cuarray_sum(&q); }), "error: res=1\n");
  EXPECT_EQ(s, 10.0f);
  EXPECT_EQ(kelcu_test::live_allocations(), 0u);
}

#ifdef KELCUDA_HOSTEMU
// Each allocation and copy of a send failing in turn: the documented status,
// no crash, and everything released by device_free.
TEST(cuarray, failed_steps_leave_a_releasable_state) {
  kelcu_test::emu_restore restore;
  const size_t start = kelcu_test::live_allocations();
  struct expect {
    char kind;
    int k, status;
  };
  // A fresh send of a non-empty array: header, buffer; header, elements.
  const expect fresh[] = {{'m', 1, -1}, {'m', 2, -2}, {'c', 1, -1}, {'c', 2, -3}};
  const expect empty[] = {{'m', 1, -4}, {'c', 1, -4}};
  for (bool is_empty : {false, true}) {
    cuarray<int> a = filled<int>(is_empty ? 0 : 6);
    if (is_empty) a = cuarray<int>();
    cuarray<int>* d = nullptr;
    int status = 0;
    int runs = kelcu_test::each_fault([&] { status = a._device_send_overwrite(&d); },
                                      [&](char kind, int k) {
                                        bool listed = false;
                                        for (const expect& e : is_empty ? std::vector<expect>(empty, empty + 2)
                                                                        : std::vector<expect>(fresh, fresh + 4))
                                          if (e.kind == kind && e.k == k) {
                                            EXPECT_EQ(status, e.status) << kind << k;
                                            listed = true;
                                          }
                                        EXPECT_TRUE(listed) << kind << k;
                                        if (status == -1 || status == -4) {
                                          EXPECT_EQ(d, nullptr);
                                        }
                                        if (d != nullptr) {
                                          EXPECT_GE(header_at(d).length, 0) << "a written header";
                                        }
                                      },
                                      [&] {
                                        a.device_free(&d);
                                        EXPECT_EQ(d, nullptr);
                                        EXPECT_EQ(kelcu_test::live_allocations(), start);
                                      });
    EXPECT_EQ(runs, is_empty ? 2 : 4);
  }

  // The reuse path and device_free: failures are reported, nothing lost.
  cuarray<int> a = filled<int>(6);
  cuarray<int>* d = nullptr;
  ASSERT_EQ(a.device_send(&d), kelcu_success);
  int status = 0;
  kelcu_test::each_fault([&] { status = a.device_send(&d); },
                         [&](char, int) {
                           EXPECT_EQ(status, kelcu_failure);
                           EXPECT_NE(d, nullptr);
                         });
  int runs = kelcu_test::each_fault([&] { a.device_free(&d); },
                                    [&](char, int) { EXPECT_NE(d, nullptr) << "kept for another try"; },
                                    [&] {
                                      if (d == nullptr) a.device_send(&d);
                                    });
  EXPECT_EQ(runs, 1) << "device_free makes one copy";
  a.device_free(&d);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(kelcu_test::live_allocations(), start);
  cudaGetLastError();
}

// Every send over an existing device copy (same length, new length, the
// overwrite and the element copy) with each of its steps failing in turn:
// never a success status, and device_free then releases everything.
TEST(cuarray, failed_sends_over_a_copy_are_never_a_success) {
  kelcu_test::emu_restore restore;
  const size_t start = kelcu_test::live_allocations();
  struct op {
    const char* name;
    int length;  // of the array sent over a copy of 6 elements
    int (*run)(cuarray<int>&, cuarray<int>**);
  } ops[] = {
      {"device_send, same length", 6, [](cuarray<int>& a, cuarray<int>** d) { return a.device_send(d); }},
      {"device_send, new length", 9, [](cuarray<int>& a, cuarray<int>** d) { return a.device_send(d); }},
      {"overwrite", 6, [](cuarray<int>& a, cuarray<int>** d) { return a._device_send_overwrite(d); }},
      {"overwrite with an empty array", 0,
       [](cuarray<int>& a, cuarray<int>** d) { return a._device_send_overwrite(d); }},
      {"copy", 6, [](cuarray<int>& a, cuarray<int>** d) { return a._device_send_copy(*d); }},
  };
  for (const op& o : ops) {
    cuarray<int> six = filled<int>(6), a = filled<int>(o.length);
    if (o.length == 0) a = cuarray<int>();
    cuarray<int>* d = nullptr;
    int status = 0;
    int runs = kelcu_test::each_fault_prepared([&] { ASSERT_EQ(six.device_send(&d), kelcu_success); },
                                               [&] { status = o.run(a, &d); },
                                               [&](char kind, int k) {
                                                 EXPECT_NE(status, kelcu_success) << o.name << " " << kind << k;
                                                 if (d != nullptr) {
                                                   EXPECT_GE(header_at(d).length, 0) << "a written header";
                                                 }
                                               },
                                               [&] {
                                                 a.device_free(&d);
                                                 EXPECT_EQ(d, nullptr) << o.name;
                                                 EXPECT_EQ(kelcu_test::live_allocations(), start) << o.name;
                                               });
    EXPECT_GE(runs, 1) << o.name;
  }
}

// The self-tests with each of their allocations and copies failing in
// turn: a failure is printed and the sum is 0, or the failure was undone
// (device_free tried again) and the sum is right; nothing is left.
TEST(cuarray, self_tests_under_failures) {
  kelcu_test::emu_restore restore;
  const size_t start = kelcu_test::live_allocations();
  cuarray<float> q = filled<float>(4);  // 1 + 2 + 3 + 4
  float sum = -1;
  std::string out;
  int absorbed = 0;
  int runs = kelcu_test::each_fault([&] { out = kelcu_test::captured([&] { sum = test_cuarray_sum(&q); }); },
                                    [&](char kind, int k) {
                                      if (out.find("test_cuarray_sum Error: ") != std::string::npos) {
                                        EXPECT_EQ(sum, 0.0f) << kind << k << ": no garbage sum";
                                        EXPECT_EQ(out.rfind("error: res=", 0), 0u)
                                            << kind << k << ": the send status comes first";
                                      } else {
                                        EXPECT_EQ(out, "error: res=1\n") << kind << k;
                                        EXPECT_EQ(sum, 10.0f) << kind << k;
                                        ++absorbed;
                                      }
                                    },
                                    [&] { EXPECT_EQ(kelcu_test::live_allocations(), start); });
  EXPECT_GE(runs, 5);
  EXPECT_EQ(absorbed, 1) << "only the failed header read of device_free is undone";
  runs = kelcu_test::each_fault([&] { out = kelcu_test::captured([] { test_cuarray(); }); },
                                [&](char kind, int k) {
                                  EXPECT_EQ(out.rfind("q1.length=100\nerror: res=", 0), 0u) << kind << k;
                                  const bool failed = out.find("test_cuarray_sum Error: ") != std::string::npos;
                                  const std::string last = failed ? "sum of array: 0\n" : "sum of array: 4950\n";
                                  EXPECT_EQ(out.substr(out.size() - last.size()), last) << kind << k << "\n" << out;
                                },
                                [&] { EXPECT_EQ(kelcu_test::live_allocations(), start); });
  EXPECT_GE(runs, 5);
}

// A send that fails before the copy is complete is not summed: the result
// is 0, the send status and the error line are printed.
TEST(cuarray, sum_after_a_failed_send_is_zero) {
  kelcu_test::emu_restore restore;
  cuarray<float> q = filled<float>(4);
  float sum = -1;
  kelcuda::hostemu::fail_memcpy(2);  // the elements
  std::string out = kelcu_test::captured([&] { sum = test_cuarray_sum(&q); });
  EXPECT_EQ(out, "error: res=-3\ntest_cuarray_sum Error: " + kelcu_test::describe(cudaErrorInvalidValue) + "\n");
  EXPECT_EQ(sum, 0.0f);
  EXPECT_EQ(kelcu_test::live_allocations(), 0u);
}
#endif

namespace {

std::vector<unsigned char> file_bytes(std::FILE* f) {
  std::vector<unsigned char> out;
  std::fflush(f);
  std::rewind(f);
  int c;
  while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<unsigned char>(c));
  return out;
}

// The expected record, assembled independently of the writer.
std::vector<unsigned char> record(std::vector<int> shape, std::vector<float> elems, bool with_elems = true) {
  std::vector<unsigned char> out;
  auto put = [&](const void* p, size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    out.insert(out.end(), b, b + n);
  };
  int nd = static_cast<int>(shape.size());
  put(&nd, 4);
  for (int e : shape) put(&e, 4);
  if (with_elems)
    for (float v : elems) put(&v, 4);
  return out;
}

template <typename T>
cuarray<T> array_of(std::vector<T> v) {
  cuarray<T> a;
  if (v.empty()) return a;
  a.resize(static_cast<int>(v.size()));
  for (size_t i = 0; i < v.size(); ++i) a.data[i] = v[i];
  return a;
}

}  // namespace

TEST(fwrite_ndarray, records_byte_for_byte) {
  struct {
    std::vector<int> shape;
    std::vector<float> elems;
    bool written;  // elements are written only for a non-empty shape and size
  } cases[] = {
      {{3}, {1, 2, 3}, true}, {{2, 3}, {1, 2, 3, 4, 5, 6}, true}, {{4, 0}, {}, false}, {{-2}, {}, false},
      {{}, {7}, false},  // ndims 0: size 1, only the count is written
  };
  for (auto& c : cases) {
    std::FILE* f = std::tmpfile();
    cuarray<int> shape = array_of(c.shape);
    cuarray<float> buf = array_of(c.elems);
    EXPECT_EQ(kelcu_test::captured([&] { EXPECT_EQ(fwrite_ndarray(f, &shape, &buf), kelcu_success); }), "");
    EXPECT_EQ(file_bytes(f), record(c.shape, c.elems, c.written)) << c.shape.size() << " dims";
    std::fclose(f);
  }
  std::vector<unsigned char> three = record({3}, {1, 2, 3});
  EXPECT_EQ(three.size(), 20u);
}

TEST(fwrite_ndarray, records_follow_one_another) {
  std::FILE* f = std::tmpfile();
  cuarray<int> s1 = array_of<int>({2, 2}), s2 = array_of<int>({3});
  cuarray<float> b1 = array_of<float>({1, 2, 3, 4}), b2 = array_of<float>({-1, 0.5f, 9});
  EXPECT_EQ(fwrite_ndarray(f, &s1, &b1), kelcu_success);
  EXPECT_EQ(fwrite_ndarray(f, &s2, &b2), kelcu_success);
  std::vector<unsigned char> expect = record({2, 2}, {1, 2, 3, 4}), second = record({3}, {-1, 0.5f, 9});
  expect.insert(expect.end(), second.begin(), second.end());
  EXPECT_EQ(file_bytes(f), expect);
  std::fclose(f);
}

TEST(fwrite_ndarray, failures_print_and_write_nothing) {
  cuarray<int> s0 = array_of<int>({0}), none;
  cuarray<float> five = array_of<float>({1, 2, 3, 4, 5}), empty;
  std::FILE* f = std::tmpfile();
  int r = 0;
  EXPECT_EQ(kelcu_test::captured([&] { r = fwrite_ndarray(static_cast<std::FILE*>(nullptr), &s0, &five); }),
            "fwrite_ndarray: fp=NULL\n");
  EXPECT_EQ(r, kelcu_failure);
  EXPECT_EQ(kelcu_test::captured([&] { r = fwrite_ndarray(f, &s0, &five); }),
            "fwrite_ndarray: buffer is size 5, while shape is size 0\n");
  EXPECT_EQ(r, kelcu_failure);
  EXPECT_EQ(kelcu_test::captured([&] { r = fwrite_ndarray(f, &none, &empty); }),
            "fwrite_ndarray: buffer is size 0, while shape is size 1\n");
  EXPECT_EQ(r, kelcu_failure);
  EXPECT_EQ(file_bytes(f).size(), 0u);
  std::fclose(f);
}

TEST(fwrite_ndarray, a_short_write_is_a_failure) {
  std::FILE* full = std::fopen("/dev/full", "wb");
  if (full == nullptr) GTEST_SKIP() << "no /dev/full here";
  cuarray<int> shape = array_of<int>({3});
  cuarray<float> buf = array_of<float>({1, 2, 3});
  EXPECT_EQ(fwrite_ndarray(full, &shape, &buf), kelcu_failure);
  std::fclose(full);
}

namespace {
// A version 1.0 .npy file as numpy's format documentation lays it out:
// magic, version, little-endian header length, the header padded with
// spaces to a multiple of 64 bytes in all and ended by a newline.
std::vector<unsigned char> npy_file(const std::string& dict, const void* elems, size_t nbytes) {
  std::string h = dict;
  while ((10 + h.size() + 1) % 64 != 0) h += ' ';
  h += '\n';
  std::vector<unsigned char> out = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0};
  out.push_back(static_cast<unsigned char>(h.size() & 0xFF));
  out.push_back(static_cast<unsigned char>(h.size() >> 8));
  out.insert(out.end(), h.begin(), h.end());
  const unsigned char* b = static_cast<const unsigned char*>(elems);
  out.insert(out.end(), b, b + nbytes);
  return out;
}
}  // namespace

TEST(fwrite_npy, header_and_elements_byte_for_byte) {
  cuarray<int> s23 = array_of<int>({2, 3}), s0, sneg = array_of<int>({-2});
  cuarray<float> f6 = array_of<float>({1, 2, 3, 4, 5, 6}), none;
  cuarray<double> d1 = array_of<double>({0.25});
  cuarray<int> i3 = array_of<int>({-1, 0, 7});
  struct {
    std::function<int(std::FILE*)> write;
    std::vector<unsigned char> expect;
  } cases[] = {
      {[&](std::FILE* f) { return fwrite_npy(f, &s23, &f6); },
       npy_file("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }", f6.data, 24)},
      {[&](std::FILE* f) { return fwrite_npy<int>(f, nullptr, &i3); },
       npy_file("{'descr': '<i4', 'fortran_order': False, 'shape': (3,), }", i3.data, 12)},
      {[&](std::FILE* f) { return fwrite_npy(f, &s0, &d1); },
       npy_file("{'descr': '<f8', 'fortran_order': False, 'shape': (), }", d1.data, 8)},
      {[&](std::FILE* f) { return fwrite_npy(f, &sneg, &none); },
       npy_file("{'descr': '<f4', 'fortran_order': False, 'shape': (0,), }", nullptr, 0)},
  };
  for (auto& c : cases) {
    std::FILE* f = std::tmpfile();
    EXPECT_EQ(kelcu_test::captured([&] { EXPECT_EQ(c.write(f), kelcu_success); }), "");
    EXPECT_EQ(file_bytes(f), c.expect);
    std::fclose(f);
  }
}

TEST(fwrite_npy, failures_print_and_write_nothing) {
  cuarray<int> s23 = array_of<int>({2, 3});
  cuarray<float> five = array_of<float>({1, 2, 3, 4, 5});
  std::FILE* f = std::tmpfile();
  int r = 0;
  EXPECT_EQ(kelcu_test::captured([&] { r = fwrite_npy(static_cast<std::FILE*>(nullptr), &s23, &five); }),
            "fwrite_npy: fp=NULL\n");
  EXPECT_EQ(r, kelcu_failure);
  EXPECT_EQ(kelcu_test::captured([&] { r = fwrite_npy(f, &s23, &five); }),
            "fwrite_npy: buffer is size 5, while shape is size 6\n");
  EXPECT_EQ(r, kelcu_failure);
  EXPECT_EQ(file_bytes(f).size(), 0u);
  std::fclose(f);
}

// Every failure prints why and writes nothing: shapes numpy cannot read
// (more than 32 dimensions; 32 is fine), null and extent-less arguments,
// and device counts whose bytes no allocation can hold.
TEST(fwrite_npy, every_failure_prints_why) {
  KELCU_REQUIRE_DEVICE();
  cuarray<int> s33, s32, nodata;
  s33.resize(33);
  s32.resize(32);
  for (int i = 0; i < 33; ++i) s33.data[i] = 1;
  for (int i = 0; i < 32; ++i) s32.data[i] = 1;
  nodata.length = 2;  // a length without storage
  cuarray<float> one = array_of<float>({4});
  kelcu_test::device_buffer<float> d(std::vector<float>(4, 0.0f));
  struct {
    std::function<int(std::FILE*)> write;
    const char* line;  // nullptr: succeeds
  } cases[] = {
      {[&](std::FILE* f) { return fwrite_npy(f, &s33, &one); },
       "fwrite_npy: shape has 33 dimensions, numpy reads at most 32\n"},
      {[&](std::FILE* f) { return fwrite_npy(f, &s32, &one); }, nullptr},
      {[&](std::FILE* f) { return fwrite_npy<float>(f, &s32, nullptr); }, "fwrite_npy: buffer=NULL\n"},
      {[&](std::FILE* f) { return fwrite_npy(f, &nodata, &one); }, "fwrite_npy: shape has no extents\n"},
      {[&](std::FILE* f) { return dbuff_fwrite_npy(f, &s33, d.get(), 1); },
       "dbuff_fwrite_npy: shape has 33 dimensions, numpy reads at most 32\n"},
      {[&](std::FILE* f) { return dbuff_fwrite_npy(f, nullptr, d.get(), -1); }, "dbuff_fwrite_npy: n < 0\n"},
      {[&](std::FILE* f) { return dbuff_fwrite_npy<float>(f, nullptr, nullptr, 4); }, "dbuff_fwrite_npy: dbuff=NULL\n"},
      {[&](std::FILE* f) { return dbuff_fwrite_npy(f, nullptr, d.get(), 1ll << 61); },
       "dbuff_fwrite_npy Error: out of host memory for the call's scratch\n"},
      {[&](std::FILE* f) { return dbuff_fwrite_npy(f, nullptr, reinterpret_cast<double*>(d.get()), 1ll << 60); },
       "dbuff_fwrite_npy Error: out of host memory for the call's scratch\n"},
      {[&](std::FILE* f) { return dbuff_fwrite_npy(f, nullptr, d.get(), LLONG_MAX); },
       "dbuff_fwrite_npy Error: out of host memory for the call's scratch\n"},
  };
  for (auto& c : cases) {
    std::FILE* f = std::tmpfile();
    int r = 0;
    const std::string out = kelcu_test::captured([&] { r = c.write(f); });
    if (c.line == nullptr) {
      EXPECT_EQ(r, kelcu_success);
      EXPECT_EQ(out, "");
    } else {
      EXPECT_EQ(r, kelcu_failure) << c.line;
      EXPECT_EQ(out, c.line);
      EXPECT_EQ(file_bytes(f).size(), 0u) << c.line;
    }
    std::fclose(f);
  }
  nodata.length = 0;
}

TEST(fwrite_npy, device_memory_and_device_copies) {
  KELCU_REQUIRE_DEVICE();
  cuarray<int> s23 = array_of<int>({2, 3});
  cuarray<float> f6 = array_of<float>({1, 2, 3, 4, 5, 6});
  std::FILE* host = std::tmpfile();
  ASSERT_EQ(fwrite_npy(host, &s23, &f6), kelcu_success);
  const std::vector<unsigned char> expect = file_bytes(host);
  std::fclose(host);

  kelcu_test::device_buffer<float> d(std::vector<float>(f6.data, f6.data + 6));
  std::FILE* f = std::tmpfile();
  EXPECT_EQ(dbuff_fwrite_npy(f, &s23, d.get(), 6), kelcu_success);
  EXPECT_EQ(file_bytes(f), expect);
  std::fclose(f);

  cuarray<float>* dq = nullptr;
  ASSERT_EQ(f6.device_send(&dq), kelcu_success);
  f = std::tmpfile();
  EXPECT_EQ(cuarray_fwrite_npy(f, &s23, dq), kelcu_success);
  EXPECT_EQ(file_bytes(f), expect);
  std::fclose(f);
  f6.device_free(&dq);
}
