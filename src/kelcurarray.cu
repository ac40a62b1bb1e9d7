#include "kelcurarray.hpp"

namespace kelcuda {

__global__ void test_kelcurarray1_kf1(curarray<int>* dq) {
  detail::grid_stride(dq->N, [&](long long i) {
    for (int k = 0; k < dq->lengths[i]; ++k) dq->devarrays[i][k] = k;
  });
}

int test_kelcurarray1() {
  std::puts("test_kelcurarray1:");
  int dev = 0;
  cudaGetDevice(&dev);
  curarray<int>* q = new (std::nothrow) curarray<int>();
  if (q == nullptr) return 1;
  // Every failed step counts, also those whose error the traps cleared, so
  // the result tells a run that printed error lines from a clean one.
  bool failed = false;
  auto step = [&failed](int status) { failed = failed || status != kelcu_success; };
  auto trap = [&failed](const char* text) { failed = cuda_errortrap(text) != 0 || failed; };
  q->device = dev;
  step(q->init(100));
  step(q->device_send());
  cudaError_t err = cudaGetLastError();
  if (err != cudaSuccess) {
    std::printf("debug error trap 1: %s\n", cudaGetErrorString(err));
    failed = true;
  }
  for (int j = 0; j < 100; ++j) step(q->resize_array(j, 5));
  step(curarray_push(q));
  step(curarray_pull(q));
  trap("debug: error trap 2");
  for (int i = 0; i < 5; ++i) std::printf("array[%d], size %d\n", i, q->lengths[i]);
  for (int j = 0; j < 100; ++j) {
    step(q->resize_array(j, j % 5));
    trap("debug: error trap resize2");
  }
  step(curarray_push(q));
  step(curarray_pull(q));
  // No mirror (a send or push failed): the kernel would fault on a null header.
  if (q->devptr != nullptr) KELCU_LAUNCH(test_kelcurarray1_kf1, 128, 1)(q->devptr);
  trap("debug: error trap kf1");
  step(curarray_pull(q));
  trap("debug: error trap pull2");
  for (int i = 0; i < 5; ++i) std::printf("array[%d], size %d\n", i, q->lengths[i]);
  delete q;
  trap("debug: error trap 3");
  return failed ? 1 : 0;
}

}  // namespace kelcuda
