#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "kelcuarray.hpp"

namespace kelcuda {

__global__ void test_cuarray_sum_kf(cuarray<float>* dq, float* out) {
  *out = 0.0f;
  float s = 0.0f;
  for (int i = 0; i < dq->length; ++i) {
    s = s + dq->data[i];
    *out = s;
  }
}

float test_cuarray_sum(cuarray<float>* q) {
  detail::call_report rc("test_cuarray_sum Error: ");
  detail::scratch<float> res;
  res.allocate_device(1, rc);
  cuarray<float>* dq = nullptr;
  const int r = q->device_send(&dq);
  std::printf("error: res=%d\n", r);
  if (r != kelcu_success && rc.check(cudaGetLastError())) rc.fail();
  // Only a complete device copy is summed: a failed send leaves no buffer
  // to read (or a partly written one), and the result stays 0.
  float result = 0.0f;
  if (rc.ok()) {
    KELCU_LAUNCH(test_cuarray_sum_kf, 1, 1)(dq, res.device());
    float sum = 0.0f;
    if (rc.sync() && rc.check(cudaMemcpy(&sum, res.device(), sizeof sum, cudaMemcpyDeviceToHost))) result = sum;
  }
  // device_free keeps the copy when it could not read its header; one more
  // try releases it after a passing failure.
  q->device_free(&dq);
  if (dq != nullptr) q->device_free(&dq);
  if (dq != nullptr) rc.check(cudaGetLastError());
  rc.report();
  return result;
}

void test_cuarray() {
  cuarray<float> q1;
  q1.resize(100);
  for (int i = 0; i < 100; ++i) q1.data[i] = static_cast<float>(i);
  std::printf("q1.length=%d\n", q1.length);
  std::printf("sum of array: %1.6g\n", static_cast<double>(test_cuarray_sum(&q1)));
}

namespace detail {

// Product of the extents in 64 bits; an extent <= 0 makes it 0, and it
// saturates instead of overflowing (an int length cannot match that).
inline std::int64_t shape_size(const int* ext, int ndims) {
  std::int64_t size = 1;
  for (int i = 0; i < ndims; ++i) {
    const std::int64_t d = ext[i];
    if (d <= 0)
      size = 0;
    else if (size > std::numeric_limits<std::int64_t>::max() / d)
      size = std::numeric_limits<std::int64_t>::max();
    else
      size *= d;
  }
  return size;
}

template <typename T>
struct npy_kind;  // numpy's type letter and the element width
template <>
struct npy_kind<float> {
  static constexpr char letter = 'f';
};
template <>
struct npy_kind<double> {
  static constexpr char letter = 'f';
};
template <>
struct npy_kind<int> {
  static constexpr char letter = 'i';
};
template <>
struct npy_kind<long long> {
  static constexpr char letter = 'i';
};
template <>
struct npy_kind<unsigned int> {
  static constexpr char letter = 'u';
};
template <>
struct npy_kind<unsigned long long> {
  static constexpr char letter = 'u';
};

inline bool host_is_little_endian() {
  const std::uint16_t one = 1;
  unsigned char b = 0;
  std::memcpy(&b, &one, 1);
  return b == 1;
}

// The checks and the write shared by the host and device forms. ext/ndims
// of -1 stands for the one-dimensional shape (count).
// numpy's limit on dimensions (NPY_MAXDIMS of numpy 1.x; 2.x reads 64).
constexpr int kNpyMaxDims = 32;

template <typename T>
int write_npy(FILE* fp, const char* who, const int* ext, int ndims, std::int64_t count, const T* elems) {
  if (ndims > kNpyMaxDims) {
    std::printf("%s: shape has %d dimensions, numpy reads at most %d\n", who, ndims, kNpyMaxDims);
    return kelcu_failure;
  }
  const std::int64_t size = ndims < 0 ? count : shape_size(ext, ndims);
  if (size != count) {
    std::printf("%s: buffer is size %ld, while shape is size %ld\n", who, static_cast<long>(count),
                static_cast<long>(size));
    return kelcu_failure;
  }
  if (size > 0 && elems == nullptr) {
    std::printf("%s: buffer has no elements\n", who);
    return kelcu_failure;
  }
  std::string h = "{'descr': '";
  h += host_is_little_endian() ? '<' : '>';
  h += npy_kind<T>::letter;
  h += std::to_string(sizeof(T));
  h += "', 'fortran_order': False, 'shape': (";
  if (ndims < 0) {
    h += std::to_string(count) + ",";
  } else {
    for (int i = 0; i < ndims; ++i) {
      h += std::to_string(ext[i] > 0 ? ext[i] : 0);
      h += (ndims == 1 || i + 1 < ndims) ? "," : "";
      if (i + 1 < ndims) h += " ";
    }
  }
  h += "), }";
  // Magic (6), version (2), header length (2), then the header padded with
  // spaces and ended by a newline so that the data starts 64-byte aligned.
  const std::size_t total = (10 + h.size() + 1 + 63) / 64 * 64;
  if (total - 10 > 0xFFFF) {  // beyond what version 1.0 can state
    std::printf("%s: header of %zu bytes, version 1.0 holds at most 65535\n", who, total - 10);
    return kelcu_failure;
  }
  h.append(total - 10 - h.size() - 1, ' ');
  h += '\n';
  const std::uint16_t hlen = static_cast<std::uint16_t>(h.size());
  const unsigned char pre[10] = {0x93,
                                 'N',
                                 'U',
                                 'M',
                                 'P',
                                 'Y',
                                 1,
                                 0,
                                 static_cast<unsigned char>(hlen & 0xFF),
                                 static_cast<unsigned char>(hlen >> 8)};
  bool ok = std::fwrite(pre, 1, sizeof pre, fp) == sizeof pre;
  ok = ok && std::fwrite(h.data(), 1, h.size(), fp) == h.size();
  if (ok && size > 0) ok = std::fwrite(elems, sizeof(T), static_cast<size_t>(size), fp) == static_cast<size_t>(size);
  if (std::fflush(fp) != 0) ok = false;
  if (!ok) std::printf("%s: write failed\n", who);
  return ok ? kelcu_success : kelcu_failure;
}

// Shape pointer to (extents, ndims): null is the 1-D shape (-1).
inline bool npy_shape(const cuarray<int>* shape, const int** ext, int* ndims) {
  *ext = nullptr;
  *ndims = -1;
  if (shape == nullptr) return true;
  if (shape->length > 0 && shape->data == nullptr) return false;
  *ext = shape->data;
  *ndims = shape->length > 0 ? shape->length : 0;
  return true;
}

}  // namespace detail

template <typename T>
int fwrite_npy(FILE* fp, const cuarray<int>* shape, const cuarray<T>* buffer) {
  if (fp == nullptr) {
    std::puts("fwrite_npy: fp=NULL");
    return kelcu_failure;
  }
  const int* ext = nullptr;
  int nd = -1;
  if (buffer == nullptr) {
    std::puts("fwrite_npy: buffer=NULL");
    return kelcu_failure;
  }
  if (!detail::npy_shape(shape, &ext, &nd)) {
    std::puts("fwrite_npy: shape has no extents");
    return kelcu_failure;
  }
  const std::int64_t count = buffer->length > 0 ? buffer->length : 0;
  return detail::write_npy(fp, "fwrite_npy", ext, nd, count, buffer->data);
}

template <typename T>
int dbuff_fwrite_npy(FILE* fp, const cuarray<int>* shape, const T* dbuff, long long n) {
  if (fp == nullptr) {
    std::puts("dbuff_fwrite_npy: fp=NULL");
    return kelcu_failure;
  }
  const int* ext = nullptr;
  int nd = -1;
  if (!detail::npy_shape(shape, &ext, &nd)) {
    std::puts("dbuff_fwrite_npy: shape has no extents");
    return kelcu_failure;
  }
  if (n < 0 || (n > 0 && dbuff == nullptr)) {
    std::printf("dbuff_fwrite_npy: %s\n", n < 0 ? "n < 0" : "dbuff=NULL");
    return kelcu_failure;
  }
  detail::call_report rc("dbuff_fwrite_npy Error: ");
  if (n > 0) {
    // A count whose bytes pass what one allocation can hold would make the
    // array new throw, non-throwing form or not.
    const bool fits = static_cast<unsigned long long>(n) <= static_cast<unsigned long long>(PTRDIFF_MAX) / sizeof(T);
    T* host = fits ? new (std::nothrow) T[static_cast<size_t>(n)] : nullptr;
    if (host == nullptr) {
      rc.fail("out of host memory for the call's scratch");
      rc.report();
      return kelcu_failure;
    }
    const bool copied = rc.check(cudaMemcpy(host, dbuff, static_cast<size_t>(n) * sizeof(T), cudaMemcpyDeviceToHost));
    int r = kelcu_failure;
    if (rc.report() && copied) r = detail::write_npy(fp, "dbuff_fwrite_npy", ext, nd, n, host);
    delete[] host;
    return r;
  }
  if (!rc.report()) return kelcu_failure;
  return detail::write_npy<T>(fp, "dbuff_fwrite_npy", ext, nd, 0, nullptr);
}

template <typename T>
int cuarray_fwrite_npy(FILE* fp, const cuarray<int>* shape, const cuarray<T>* dheader) {
  if (fp == nullptr) {
    std::puts("cuarray_fwrite_npy: fp=NULL");
    return kelcu_failure;
  }
  if (dheader == nullptr) return kelcu_failure;
  detail::cuarray_header<T> h{0, nullptr};
  detail::call_report rc("cuarray_fwrite_npy Error: ");
  const bool read = rc.check(cudaMemcpy(&h, dheader, sizeof h, cudaMemcpyDeviceToHost));
  if (!rc.report() || !read) return kelcu_failure;
  return dbuff_fwrite_npy(fp, shape, h.data, h.length > 0 ? h.length : 0);
}

template <typename T>
int fwrite_ndarray(FILE* fp, const cuarray<int>* shape, const cuarray<T>* buffer) {
  if (fp == nullptr) {
    std::puts("fwrite_ndarray: fp=NULL");
    return kelcu_failure;
  }
  if (shape == nullptr || buffer == nullptr) return kelcu_failure;
  const int ndims = shape->length;
  if (ndims > 0 && shape->data == nullptr) return kelcu_failure;
  const std::int64_t size = detail::shape_size(shape->data, ndims);
  if (static_cast<std::int64_t>(buffer->length) != size) {
    std::printf("fwrite_ndarray: buffer is size %ld, while shape is size %ld\n", static_cast<long>(buffer->length),
                static_cast<long>(size));
    return kelcu_failure;
  }
  if (size > 0 && buffer->data == nullptr) return kelcu_failure;
  bool ok = std::fwrite(&ndims, sizeof(int), 1, fp) == 1;
  if (ok && ndims > 0) {
    ok = std::fwrite(shape->data, sizeof(int), static_cast<size_t>(ndims), fp) == static_cast<size_t>(ndims);
    if (ok && size != 0)
      ok = std::fwrite(buffer->data, sizeof(T), static_cast<size_t>(buffer->length), fp) ==
           static_cast<size_t>(buffer->length);
  }
  if (std::fflush(fp) != 0) ok = false;
  return ok ? kelcu_success : kelcu_failure;
}

template int fwrite_ndarray<float>(FILE*, const cuarray<int>*, const cuarray<float>*);
template int fwrite_ndarray<double>(FILE*, const cuarray<int>*, const cuarray<double>*);
template int fwrite_ndarray<int>(FILE*, const cuarray<int>*, const cuarray<int>*);

#define KELCU_NPY_INSTANTIATE(T)                                                     \
  template int fwrite_npy<T>(FILE*, const cuarray<int>*, const cuarray<T>*);         \
  template int dbuff_fwrite_npy<T>(FILE*, const cuarray<int>*, const T*, long long); \
  template int cuarray_fwrite_npy<T>(FILE*, const cuarray<int>*, const cuarray<T>*);
KELCU_NPY_INSTANTIATE(float)
KELCU_NPY_INSTANTIATE(double)
KELCU_NPY_INSTANTIATE(int)
KELCU_NPY_INSTANTIATE(unsigned int)
KELCU_NPY_INSTANTIATE(long long)
KELCU_NPY_INSTANTIATE(unsigned long long)
#undef KELCU_NPY_INSTANTIATE

}  // namespace kelcuda
