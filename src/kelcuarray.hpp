/// @file kelcuarray.hpp
/// cuarray<T>: a host array (length, data) that can build a device copy, a
/// cuarray<T> record in device memory whose data points to a device buffer,
/// so that a kernel receives a whole array through one pointer. Works for
/// any plain element type. Also the ndarray record writer.
#pragma once

#include <cstdio>
#include <new>

#include "kelcu_cudafunctions.hpp"

namespace kelcuda {

namespace detail {
/// The bytes of a cuarray header, read back from device memory without
/// owning what they point to.
template <typename T>
struct cuarray_header {
  int length;
  T* data;
};
}  // namespace detail

template <typename T>
class cuarray {
 public:
  int length;
  T* data;

  __host__ __device__ cuarray() : length(0), data(nullptr) {}

  /// Host: array delete. Device: the device heap's release (device code
  /// never destroys a device copy made by the host, whose buffer is not
  /// from the device heap).
  __host__ __device__ ~cuarray() {
    delete[] data;
    data = nullptr;
    length = 0;
  }

  /// Copies are deep (host only): two arrays never share storage.
  cuarray(const cuarray& o) : length(0), data(nullptr) { assign_from(o); }
  cuarray& operator=(const cuarray& o) {
    if (this != &o) assign_from(o);
    return *this;
  }
  cuarray(cuarray&& o) noexcept : length(o.length), data(o.data) {
    o.length = 0;
    o.data = nullptr;
  }
  cuarray& operator=(cuarray&& o) noexcept {
    if (this != &o) {
      delete[] data;
      length = o.length;
      data = o.data;
      o.length = 0;
      o.data = nullptr;
    }
    return *this;
  }

  /// Same length: nothing changes. Otherwise the first min(old, n) elements
  /// are kept and the rest value-initialised. n <= 0 releases the storage
  /// first; n = 0 then leaves a zero-element allocation, and a negative n
  /// throws std::bad_array_new_length.
  void resize(int n) {
    if (n == length) return;
    if (n <= 0) {
      delete[] data;
      data = nullptr;
      length = 0;
    }
    T* fresh = new T[n];
    const T d{};
    for (int i = 0; i < n; ++i) fresh[i] = (data != nullptr && i < length) ? data[i] : d;
    delete[] data;
    data = fresh;
    length = n;
  }

  /// A fresh device copy into *dptr, releasing the old one first.
  /// 1, or the failing step: -1 header, -2 buffer, -3 element copy, -4 the
  /// header of an empty array. After -2 and -3, *dptr holds a written header
  /// that device_free releases with everything the call allocated; after -1
  /// and -4 nothing is left allocated and *dptr is null.
  int _device_send_overwrite(cuarray<T>** dptr) {
    if (dptr == nullptr) return -1;
    device_free(dptr);
    if (*dptr != nullptr) return -1;  // the old copy could not be released
    const detail::cuarray_header<T> empty{0, nullptr};
    if (length < 0 || data == nullptr) {
      if (cudaMalloc(dptr, sizeof(cuarray<T>)) != cudaSuccess) return drop_header(dptr, -4);
      if (cudaMemcpy(*dptr, &empty, sizeof empty, cudaMemcpyHostToDevice) != cudaSuccess) return drop_header(dptr, -4);
      return kelcu_success;
    }
    if (cudaMalloc(dptr, sizeof(cuarray<T>)) != cudaSuccess) return drop_header(dptr, -1);
    T* buf = nullptr;
    if (cudaMalloc(&buf, sizeof(T) * static_cast<size_t>(length)) != cudaSuccess) {
      /// Leave a valid empty header, so that device_free never reads an
      /// unwritten address.
      if (cudaMemcpy(*dptr, &empty, sizeof empty, cudaMemcpyHostToDevice) != cudaSuccess) return drop_header(dptr, -2);
      return -2;
    }
    const detail::cuarray_header<T> h{length, buf};
    if (cudaMemcpy(*dptr, &h, sizeof h, cudaMemcpyHostToDevice) != cudaSuccess) {
      cudaFree(buf);
      return drop_header(dptr, -1);
    }
    if (cudaMemcpy(buf, data, sizeof(T) * static_cast<size_t>(length), cudaMemcpyHostToDevice) != cudaSuccess)
      return -3;
    return kelcu_success;
  }

  /// Copies the elements into the buffer of an existing device copy of the
  /// same length; 1, or -1 when the header cannot be read, its length
  /// differs (the buffer would overflow) or the copy fails.
  int _device_send_copy(cuarray<T>* dheader) {
    detail::cuarray_header<T> h{0, nullptr};
    if (dheader == nullptr || cudaMemcpy(&h, dheader, sizeof h, cudaMemcpyDeviceToHost) != cudaSuccess)
      return kelcu_failure;
    if (h.length != length) return kelcu_failure;
    if (length <= 0 || data == nullptr) return kelcu_success;
    if (cudaMemcpy(h.data, data, sizeof(T) * static_cast<size_t>(length), cudaMemcpyHostToDevice) != cudaSuccess)
      return kelcu_failure;
    return kelcu_success;
  }

  /// Reuses the device copy when its length matches (only the elements are
  /// copied, *dptr keeps its address); otherwise builds a fresh one.
  int device_send(cuarray<T>** dptr) {
    if (dptr == nullptr) return kelcu_failure;
    if (*dptr == nullptr) return _device_send_overwrite(dptr);
    detail::cuarray_header<T> h{0, nullptr};
    if (cudaMemcpy(&h, *dptr, sizeof h, cudaMemcpyDeviceToHost) != cudaSuccess) return kelcu_failure;
    if (h.length == length) return _device_send_copy(*dptr);
    return _device_send_overwrite(dptr);
  }

  /// Releases the device copy at *dptr and nulls it. When its header cannot
  /// be read nothing is released and *dptr is kept, so the call can be
  /// repeated instead of freeing an unknown address.
  void device_free(cuarray<T>** dptr) {
    if (dptr == nullptr || *dptr == nullptr) return;
    detail::cuarray_header<T> h{0, nullptr};
    if (cudaMemcpy(&h, *dptr, sizeof h, cudaMemcpyDeviceToHost) != cudaSuccess) return;
    if (h.data != nullptr) cudaFree(h.data);
    cudaFree(*dptr);
    *dptr = nullptr;
  }

 private:
  void assign_from(const cuarray& o) {
    T* fresh = o.data ? new T[o.length > 0 ? o.length : 0] : nullptr;
    for (int i = 0; i < o.length; ++i) fresh[i] = o.data[i];
    delete[] data;
    data = fresh;
    length = o.data ? o.length : 0;
  }

  static int drop_header(cuarray<T>** dptr, int code) {
    cudaFree(*dptr);
    *dptr = nullptr;
    return code;
  }
};

/// Self-tests: the kernel sums a device copy in one thread, writing the
/// running sum after every element.
__global__ void test_cuarray_sum_kf(cuarray<float>* dq, float* out);
float test_cuarray_sum(cuarray<float>* q);
void test_cuarray();

/// Appends one ndarray record to fp: int32 ndims, int32 extents, then the
/// elements, in host byte order, without padding. buffer->length must equal
/// the product of the extents (an extent <= 0 makes it 0). Returns
/// kelcu_success, or kelcu_failure after printing why (null stream, sizes
/// that disagree) or when a write comes up short; nothing is written on the
/// two printed failures. The stream is flushed so that a failed write shows.
/// A shape of length 0 (no dimensions) is a record of its dimension count
/// alone, and buffer must then hold one element, which is not written:
/// the record format has no element field when ndims is 0, and readers
/// rely on that. A scalar needs the shape {1}, or fwrite_npy, whose 0-d
/// arrays keep their value.
template <typename T>
int fwrite_ndarray(FILE* fp, const cuarray<int>* shape, const cuarray<T>* buffer);

/// Writes one .npy file (format version 1.0) to fp, which numpy.load opens
/// directly: the magic, a header with the dtype (host byte order: '<f4',
/// '<f8', '<i4', '<u4', '<i8', '<u8'), C order and the shape, padded to 64
/// bytes, then the elements. A null shape writes a one-dimensional array of
/// buffer->length elements; an empty shape (length 0) a scalar, which takes
/// one element. Otherwise buffer->length must equal the product of the
/// extents, and an extent <= 0 is written as 0 (no elements). Returns
/// kelcu_success, or kelcu_failure after printing why, with nothing written
/// but on a short write: "fwrite_npy: fp=NULL", "fwrite_npy: buffer=NULL",
/// "fwrite_npy: shape has no extents" (length > 0, no data), "fwrite_npy:
/// shape has D dimensions, numpy reads at most 32", "fwrite_npy: buffer is
/// size N, while shape is size M", "fwrite_npy: buffer has no elements",
/// "fwrite_npy: header of H bytes, version 1.0 holds at most 65535",
/// "fwrite_npy: write failed". One file per array: numpy reads one array
/// per .npy.
/// Instantiated for float, double, int, unsigned int, long long and
/// unsigned long long.
template <typename T>
int fwrite_npy(FILE* fp, const cuarray<int>* shape, const cuarray<T>* buffer);

/// As fwrite_npy, from n elements of device memory at dbuff (a kernel's
/// output): they are copied to the host first. A null shape is the
/// one-dimensional shape (n). Failures print as fwrite_npy's, prefixed
/// "dbuff_fwrite_npy", also for "n < 0" and "dbuff=NULL"; CUDA failures and
/// an n whose bytes no host allocation can hold print "dbuff_fwrite_npy
/// Error: <description>". All return kelcu_failure with nothing written.
template <typename T>
int dbuff_fwrite_npy(FILE* fp, const cuarray<int>* shape, const T* dbuff, long long n);

/// As fwrite_npy, from a device copy of a cuarray (what device_send made):
/// its header is read from device memory, then its elements. A null shape is
/// the one-dimensional shape of its length. CUDA failures print
/// "cuarray_fwrite_npy Error: <description>" and return kelcu_failure.
template <typename T>
int cuarray_fwrite_npy(FILE* fp, const cuarray<int>* shape, const cuarray<T>* dheader);

}  // namespace kelcuda
