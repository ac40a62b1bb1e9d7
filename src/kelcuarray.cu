#include <cstdint>
#include <limits>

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

template <typename T>
int fwrite_ndarray(FILE* fp, const cuarray<int>* shape, const cuarray<T>* buffer) {
  if (fp == nullptr) {
    std::puts("fwrite_ndarray: fp=NULL");
    return kelcu_failure;
  }
  if (shape == nullptr || buffer == nullptr) return kelcu_failure;
  const int ndims = shape->length;
  if (ndims > 0 && shape->data == nullptr) return kelcu_failure;
  // 64-bit product; it saturates instead of overflowing, and an int length
  // cannot match a saturated size anyway.
  std::int64_t size = 1;
  for (int i = 0; i < ndims; ++i) {
    const std::int64_t d = shape->data[i];
    if (d <= 0)
      size = 0;
    else if (size > std::numeric_limits<std::int64_t>::max() / d)
      size = std::numeric_limits<std::int64_t>::max();
    else
      size *= d;
  }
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

}  // namespace kelcuda
