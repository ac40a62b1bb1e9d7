#include "kelcurarray.hpp"

namespace kelcuda {

__global__ void test_kelcurarray1_kf1(curarray<int>* dq) {
  int i0 = blockIdx.x * blockDim.x + threadIdx.x;
  int stride = blockDim.x * gridDim.x;
  for (int i = i0; i < dq->N; i += stride)
    for (int k = 0; k < dq->lengths[i]; ++k) dq->devarrays[i][k] = k;
}

int test_kelcurarray1() {
  std::puts("test_kelcurarray1:");
  int dev = 0;
  cudaGetDevice(&dev);
  curarray<int>* q = new (std::nothrow) curarray<int>();
  if (q == nullptr) return 1;
  q->device = dev;
  q->init(100);
  q->device_send();
  cudaError_t err = cudaGetLastError();
  if (err != cudaSuccess) std::printf("debug error trap 1: %s\n", cudaGetErrorString(err));
  for (int j = 0; j < 100; ++j) q->resize_array(j, 5);
  curarray_push(q);
  curarray_pull(q);
  cuda_errortrap("debug: error trap 2");
  for (int i = 0; i < 5; ++i) std::printf("array[%d], size %d\n", i, q->lengths[i]);
  for (int j = 0; j < 100; ++j) {
    q->resize_array(j, j % 5);
    cuda_errortrap("debug: error trap resize2");
  }
  curarray_push(q);
  curarray_pull(q);
  // No mirror (the send failed): the kernel would fault on a null header.
  if (q->devptr != nullptr) KELCU_LAUNCH(test_kelcurarray1_kf1, 128, 1)(q->devptr);
  cuda_errortrap("debug: error trap kf1");
  curarray_pull(q);
  cuda_errortrap("debug: error trap pull2");
  for (int i = 0; i < 5; ++i) std::printf("array[%d], size %d\n", i, q->lengths[i]);
  delete q;
  return cuda_errortrap("debug: error trap 3");
}

}  // namespace kelcuda
