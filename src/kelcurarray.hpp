/// @file kelcurarray.hpp
/// curarray<T>: N host arrays of independent lengths with a mirror on one
/// device (a header, a table of lengths and a table of device pointers in one
/// device block, and a buffer per non-empty array), so that a kernel reaches
/// every element through one pointer. curarray_push and curarray_pull move
/// the data; they and curarray_device_delete work on the mirror's device and
/// restore the caller's current device.
#pragma once

#include <cstdio>
#include <new>

#include "kelcu_cudafunctions.hpp"

namespace kelcuda {

template <typename T>
class curarray;
template <typename T>
int curarray_device_delete(curarray<T>* q);

namespace detail {
/// The fields of a device header, written and read without constructing a
/// curarray (whose destructor would release the host array's storage).
template <typename T>
struct curarray_header {
  int device;
  curarray<T>* devptr;
  int N;
  int* lengths;
  T** hostarrays;
  T** devarrays;
};

/// A mirror lives in one device block: the header, then the lengths table,
/// then the pointer table, each at its alignment. The table addresses follow
/// from the header's, so the host can release a mirror without reading
/// anything back from the device.
template <typename T>
struct mirror_layout {
  static constexpr size_t round_up(size_t n, size_t a) { return (n + a - 1) / a * a; }
  static size_t count(int n) { return n > 0 ? static_cast<size_t>(n) : 0; }
  static size_t lengths_offset() { return round_up(sizeof(curarray_header<T>), alignof(int)); }
  static size_t table_offset(int n) { return round_up(lengths_offset() + count(n) * sizeof(int), alignof(T*)); }
  static size_t bytes(int n) { return table_offset(n) + count(n) * sizeof(T*); }
  static int* lengths(curarray<T>* dev) {
    return reinterpret_cast<int*>(reinterpret_cast<char*>(dev) + lengths_offset());
  }
  static T** table(curarray<T>* dev, int n) {
    return reinterpret_cast<T**>(reinterpret_cast<char*>(dev) + table_offset(n));
  }
};

// Writes q's header to dst: its device and N, null devptr and hostarrays,
// and the addresses of the two tables in dst's block.
template <typename T>
bool write_header(const curarray<T>& q, curarray<T>* dst) {
  const curarray_header<T> rec{
      q.device, nullptr, q.N, mirror_layout<T>::lengths(dst), nullptr, mirror_layout<T>::table(dst, q.N)};
  return cudaMemcpy(dst, &rec, sizeof rec, cudaMemcpyHostToDevice) == cudaSuccess;
}
}  // namespace detail

template <typename T>
class curarray {
 public:
  int device;           // the mirror's device; -1 when there is none
  curarray<T>* devptr;  // device header, or null
  int N;                // number of arrays
  int* lengths;         // N element counts
  T** hostarrays;       // N host arrays (null when empty)
  T** devarrays;        // N device buffers (null when empty)

  __host__ __device__ curarray()
      : device(-1), devptr(nullptr), N(0), lengths(nullptr), hostarrays(nullptr), devarrays(nullptr) {}

  /// Host: releases the mirror (on its device) and all host storage. Device:
  /// a header copy owns nothing, so the fields are only reset.
  __host__ __device__ ~curarray() {
#ifndef __CUDA_ARCH__
    release_host();
#endif
    device = -1;
    devptr = nullptr;
    N = 0;
    lengths = nullptr;
    hostarrays = nullptr;
    devarrays = nullptr;
  }

  /// A mirror has one owner: copying is refused.
  curarray(const curarray&) = delete;
  curarray& operator=(const curarray&) = delete;

  /// N empty arrays. What the object held before (arrays, mirror) is
  /// released first. kelcu_failure, with no arrays left, for N < 0 or a
  /// failed allocation.
  int init(int n) {
    release_host();
    if (n < 0) return kelcu_failure;
    lengths = new (std::nothrow) int[n];
    hostarrays = new (std::nothrow) T*[n];
    devarrays = new (std::nothrow) T*[n];
    if (lengths == nullptr || hostarrays == nullptr || devarrays == nullptr) {
      release_tables();
      return kelcu_failure;
    }
    N = n;
    for (int j = 0; j < n; ++j) {
      lengths[j] = 0;
      hostarrays[j] = nullptr;
      devarrays[j] = nullptr;
    }
    return kelcu_success;
  }

  /// Host side only; the mirror follows at the next push. Keeps the first
  /// min(old, n) elements and zero-fills the rest; n <= 0 empties the array.
  /// An index out of range or a failed allocation changes nothing.
  int resize_array(int index, int n) {
    if (index < 0 || index >= N) return kelcu_failure;
    if (lengths[index] == n) return kelcu_success;
    if (n <= 0) {
      delete[] hostarrays[index];
      hostarrays[index] = nullptr;
      lengths[index] = 0;
      return kelcu_success;
    }
    T* fresh = new (std::nothrow) T[n];
    if (fresh == nullptr) return kelcu_failure;
    const T* old = hostarrays[index];
    for (int i = 0; i < n; ++i) fresh[i] = (old != nullptr && i < lengths[index]) ? old[i] : T();
    delete[] hostarrays[index];
    hostarrays[index] = fresh;
    lengths[index] = n;
    return kelcu_success;
  }

  /// Builds the whole mirror on the current device, replacing an old one.
  /// A failed allocation or copy releases what this call built and leaves
  /// the array without a mirror (kelcu_failure).
  int device_send() {
    curarray_device_delete(this);
    if (cudaGetDevice(&device) != cudaSuccess) {
      device = -1;
      return kelcu_failure;
    }
    using layout = detail::mirror_layout<T>;
    const size_t n = layout::count(N);
    curarray<T>* block = nullptr;
    if (cudaMalloc(&block, layout::bytes(N)) != cudaSuccess) {
      device = -1;
      return kelcu_failure;
    }
    bool ok = cudaMemcpy(layout::lengths(block), lengths, n * sizeof(int), cudaMemcpyHostToDevice) == cudaSuccess;
    for (int j = 0; ok && j < N; ++j) {
      if (devarrays[j] != nullptr) cudaFree(devarrays[j]);
      devarrays[j] = nullptr;
      if (lengths[j] <= 0) continue;
      T* buf = nullptr;
      ok = cudaMalloc(&buf, sizeof(T) * lengths[j]) == cudaSuccess;
      if (!ok) break;
      devarrays[j] = buf;
      ok = cudaMemcpy(buf, hostarrays[j], sizeof(T) * lengths[j], cudaMemcpyHostToDevice) == cudaSuccess;
    }
    ok = ok && cudaMemcpy(layout::table(block, N), devarrays, n * sizeof(T*), cudaMemcpyHostToDevice) == cudaSuccess &&
         detail::write_header(*this, block);
    if (ok) {
      devptr = block;
      return kelcu_success;
    }
    for (int j = 0; j < N; ++j) {
      if (devarrays[j] != nullptr) cudaFree(devarrays[j]);
      devarrays[j] = nullptr;
    }
    cudaFree(block);
    device = -1;
    return kelcu_failure;
  }

 private:
  void release_tables() {
    delete[] lengths;
    delete[] hostarrays;
    delete[] devarrays;
    lengths = nullptr;
    hostarrays = nullptr;
    devarrays = nullptr;
    N = 0;
  }

  /// The host destructor's work. An array that was never sent (device -1)
  /// skips the device switch, which would leave an invalid-device error.
  void release_host() {
    if (devptr != nullptr) curarray_device_delete(this);
    device = -1;
    for (int j = 0; j < N; ++j) {
      delete[] hostarrays[j];
      hostarrays[j] = nullptr;
      devarrays[j] = nullptr;
      lengths[j] = 0;
    }
    release_tables();
  }
};

namespace detail {
static_assert(sizeof(curarray_header<int>) == sizeof(curarray<int>), "a header has the layout of curarray");

/// Makes a device current for the lifetime of the guard and restores the
/// caller's afterwards.
class device_switch {
 public:
  explicit device_switch(int device) {
    if (cudaGetDevice(&saved_) != cudaSuccess) saved_ = -1;
    cudaSetDevice(device);
  }
  ~device_switch() {
    if (saved_ >= 0) cudaSetDevice(saved_);
  }
  device_switch(const device_switch&) = delete;
  device_switch& operator=(const device_switch&) = delete;

 private:
  int saved_ = -1;
};

/// Host scratch copies of the device tables.
template <typename T>
struct curarray_scratch {
  T** ptrs;
  int* lens;
  explicit curarray_scratch(int n)
      : ptrs(new (std::nothrow) T*[n > 0 ? n : 0]), lens(new (std::nothrow) int[n > 0 ? n : 0]) {}
  ~curarray_scratch() {
    delete[] ptrs;
    delete[] lens;
  }
  curarray_scratch(const curarray_scratch&) = delete;
  curarray_scratch& operator=(const curarray_scratch&) = delete;
  bool ok() const { return ptrs != nullptr && lens != nullptr; }
  // The mirror's two tables, at their places in its block.
  bool fetch(curarray<T>* dev, int n) {
    const size_t k = mirror_layout<T>::count(n);
    return cudaMemcpy(ptrs, mirror_layout<T>::table(dev, n), k * sizeof(T*), cudaMemcpyDeviceToHost) == cudaSuccess &&
           cudaMemcpy(lens, mirror_layout<T>::lengths(dev), k * sizeof(int), cudaMemcpyDeviceToHost) == cudaSuccess;
  }
};

}  // namespace detail

/// Brings the mirror up to date with the host side: device buffers whose
/// length (or address) changed are reallocated, every non-empty array is
/// copied. A pending error is reported once at the end ("curarray_push cuda
/// error:"). kelcu_failure at once for a null array or one without a mirror;
/// kelcu_failure when a step failed: an array whose buffer could not be
/// allocated is mirrored as empty (never a null buffer with a length), and
/// when the device tables cannot be written the mirror is released.
template <typename T>
int curarray_push(curarray<T>* q) {
  if (q == nullptr || q->devptr == nullptr) return kelcu_failure;
  detail::device_switch on(q->device);
  detail::curarray_scratch<T> s(q->N);
  bool ok = s.ok() && s.fetch(q->devptr, q->N);
  if (ok) {
    for (int j = 0; j < q->N; ++j) {
      const int len = q->lengths[j];
      if (len != s.lens[j] || q->devarrays[j] != s.ptrs[j]) {
        cudaFree(s.ptrs[j]);
        s.ptrs[j] = q->devarrays[j] = nullptr;
        s.lens[j] = 0;
        if (len > 0) {
          if (cudaMalloc(&q->devarrays[j], sizeof(T) * len) == cudaSuccess) {
            s.ptrs[j] = q->devarrays[j];
            s.lens[j] = len;
          } else {
            q->devarrays[j] = nullptr;
            ok = false;
          }
        }
      }
      if (len > 0 && q->devarrays[j] != nullptr &&
          cudaMemcpy(q->devarrays[j], q->hostarrays[j], sizeof(T) * len, cudaMemcpyHostToDevice) != cudaSuccess)
        ok = false;
    }
    const size_t n = static_cast<size_t>(q->N);
    using layout = detail::mirror_layout<T>;
    bool tables =
        cudaMemcpy(layout::lengths(q->devptr), s.lens, n * sizeof(int), cudaMemcpyHostToDevice) == cudaSuccess &&
        cudaMemcpy(layout::table(q->devptr, q->N), s.ptrs, n * sizeof(T*), cudaMemcpyHostToDevice) == cudaSuccess &&
        detail::write_header(*q, q->devptr);
    // Device tables that disagree with the host's buffers would hand a
    // kernel freed addresses: drop the mirror instead (the host side stays).
    if (!tables) curarray_device_delete(q);
    ok = ok && tables;
  }
  cuda_errortrap("curarray_push cuda error:");
  return ok ? kelcu_success : kelcu_failure;
}

/// Brings the host side up to date with the mirror: device pointers are
/// adopted, host arrays whose length differs are reallocated (their old
/// elements are not kept), and every array with both sides is copied back.
/// Reports at "dbg1", "dbg2", "dbg3" and after each array ("<j> dbg <len>").
/// A host array that cannot be allocated is recorded as empty.
template <typename T>
int curarray_pull(curarray<T>* q) {
  if (q == nullptr || q->devptr == nullptr) return kelcu_failure;
  detail::device_switch on(q->device);
  cuda_errortrap("dbg1");
  detail::curarray_scratch<T> s(q->N);
  bool ok = s.ok();
  cuda_errortrap("dbg2");
  ok = ok && s.fetch(q->devptr, q->N);
  cuda_errortrap("dbg3");
  if (!ok) return kelcu_failure;
  for (int j = 0; j < q->N; ++j) {
    q->devarrays[j] = s.ptrs[j];
    const int d = s.lens[j];
    if (q->lengths[j] != d) {
      delete[] q->hostarrays[j];
      q->hostarrays[j] = nullptr;
      q->lengths[j] = 0;
      if (d > 0) {
        q->hostarrays[j] = new (std::nothrow) T[d];
        if (q->hostarrays[j] != nullptr)
          q->lengths[j] = d;
        else
          ok = false;
      }
    }
    if (q->hostarrays[j] != nullptr && q->devarrays[j] != nullptr) {
      if (cudaMemcpy(q->hostarrays[j], q->devarrays[j], sizeof(T) * q->lengths[j], cudaMemcpyDeviceToHost) !=
          cudaSuccess)
        ok = false;
      char text[50];
      std::snprintf(text, sizeof text, "%d dbg %d", j, q->lengths[j]);
      cuda_errortrap(text);
    }
  }
  return ok ? kelcu_success : kelcu_failure;
}

/// Releases the mirror; the host side stays valid for a later device_send.
/// kelcu_success at once without a mirror. Every device address is known on
/// the host (the buffers in devarrays, the tables inside the header's
/// block), so nothing is read back and a failed copy cannot keep a mirror
/// alive. A free that fails (the device is gone) cannot be helped by trying
/// again: the mirror is dropped either way and the status says so.
template <typename T>
int curarray_device_delete(curarray<T>* q) {
  if (q == nullptr) return kelcu_failure;
  if (q->devptr == nullptr) return kelcu_success;
  detail::device_switch on(q->device);
  bool ok = true;
  for (int j = 0; j < q->N; ++j) {
    if (q->devarrays[j] != nullptr && cudaFree(q->devarrays[j]) != cudaSuccess) ok = false;
    q->devarrays[j] = nullptr;
  }
  if (cudaFree(q->devptr) != cudaSuccess) ok = false;
  q->device = -1;
  q->devptr = nullptr;
  return ok ? kelcu_success : kelcu_failure;
}

/// Self-test: the kernel sets element k of every array to k. Returns 0 when
/// every step succeeded with no error pending, 1 otherwise.
__global__ void test_kelcurarray1_kf1(curarray<int>* dq);
int test_kelcurarray1();

}  // namespace kelcuda
