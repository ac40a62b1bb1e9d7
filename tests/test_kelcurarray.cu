#include <string>
#include <type_traits>
#include <vector>

#include "kelcu_testutil.hpp"
#include "kelcurarray.hpp"

using namespace kelcuda;

static_assert(!std::is_copy_constructible<curarray<int>>::value && !std::is_copy_assignable<curarray<int>>::value,
              "a mirror has one owner");

namespace {

detail::curarray_header<int> header_of(const curarray<int>& q) {
  detail::curarray_header<int> h{};
  EXPECT_EQ(cudaMemcpy(&h, q.devptr, sizeof h, cudaMemcpyDeviceToHost), cudaSuccess);
  return h;
}

std::vector<int> device_lengths(const curarray<int>& q) {
  std::vector<int> out(q.N);
  EXPECT_EQ(cudaMemcpy(out.data(), header_of(q).lengths, sizeof(int) * q.N, cudaMemcpyDeviceToHost), cudaSuccess);
  return out;
}

std::vector<int*> device_table(const curarray<int>& q) {
  std::vector<int*> out(q.N);
  EXPECT_EQ(cudaMemcpy(out.data(), header_of(q).devarrays, sizeof(int*) * q.N, cudaMemcpyDeviceToHost), cudaSuccess);
  return out;
}

// The self-test's eleven lines on a working device.
std::string selftest_lines() {
  std::string expect = "test_kelcurarray1:\n";
  for (int i = 0; i < 5; ++i) expect += "array[" + std::to_string(i) + "], size 5\n";
  for (int i = 0; i < 5; ++i) expect += "array[" + std::to_string(i) + "], size " + std::to_string(i) + "\n";
  return expect;
}

std::vector<int> host_array(const curarray<int>& q, int j) {
  return std::vector<int>(q.hostarrays[j], q.hostarrays[j] + q.lengths[j]);
}

__global__ void add_index_kf(curarray<int>* dq) {
  int i0 = blockIdx.x * blockDim.x + threadIdx.x;
  for (int i = i0; i < dq->N; i += blockDim.x * gridDim.x)
    for (int k = 0; k < dq->lengths[i]; ++k) dq->devarrays[i][k] += 100 * i + k;
}

}  // namespace

TEST(curarray, init_and_resize_array_on_the_host) {
  curarray<int> q;
  EXPECT_EQ(q.device, -1);
  ASSERT_EQ(q.init(4), kelcu_success);
  for (int j = 0; j < 4; ++j) {
    EXPECT_EQ(q.lengths[j], 0);
    EXPECT_EQ(q.hostarrays[j], nullptr);
    EXPECT_EQ(q.devarrays[j], nullptr);
  }
  q.resize_array(1, 5);
  EXPECT_EQ(host_array(q, 1), std::vector<int>(5, 0));
  for (int k = 0; k < 5; ++k) q.hostarrays[1][k] = k + 1;
  int* before = q.hostarrays[1];
  q.resize_array(1, 5);
  EXPECT_EQ(q.hostarrays[1], before) << "same length: nothing changes";
  q.resize_array(1, 2);
  EXPECT_EQ(host_array(q, 1), (std::vector<int>{1, 2}));
  q.resize_array(1, 4);
  EXPECT_EQ(host_array(q, 1), (std::vector<int>{1, 2, 0, 0}));
  q.resize_array(1, 0);
  EXPECT_EQ(q.hostarrays[1], nullptr);
  EXPECT_EQ(q.lengths[1], 0);
  EXPECT_EQ(q.resize_array(4, 3), kelcu_failure);
  EXPECT_EQ(q.resize_array(-1, 3), kelcu_failure);
  // A second init releases what the first one held (ASan sees a leak otherwise).
  q.resize_array(0, 7);
  ASSERT_EQ(q.init(2), kelcu_success);
  EXPECT_EQ(q.N, 2);
  EXPECT_EQ(q.lengths[0], 0);
  EXPECT_EQ(q.init(-1), kelcu_failure);
  EXPECT_EQ(q.N, 0);
}

TEST(curarray, without_a_mirror_push_and_pull_fail_quietly) {
  curarray<int> q;
  q.init(3);
  cudaGetLastError();
  std::string out = kelcu_test::captured([&] {
    EXPECT_EQ(curarray_push(&q), kelcu_failure);
    EXPECT_EQ(curarray_pull(&q), kelcu_failure);
    EXPECT_EQ(curarray_push(static_cast<curarray<int>*>(nullptr)), kelcu_failure);
    EXPECT_EQ(curarray_device_delete(&q), kelcu_success);
  });
  EXPECT_EQ(out, "");
}

TEST(curarray, never_sent_array_is_destroyed_without_a_device_switch) {
  KELCU_REQUIRE_DEVICE();  // without one the runtime's error never clears
  cudaGetLastError();
  {
    curarray<int> q;
    q.init(3);
    q.resize_array(0, 2);
  }
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(curarray, send_push_pull_delete_cycle) {
  KELCU_REQUIRE_DEVICE();
  const size_t start = kelcu_test::live_allocations();
  {
    curarray<int> q;
    q.init(6);
    ASSERT_EQ(q.device_send(), kelcu_success);
    EXPECT_NE(q.devptr, nullptr);
#ifdef KELCUDA_HOSTEMU
    EXPECT_EQ(kelcu_test::live_allocations(), start + 1) << "one block for the header and both tables, no buffers";
#endif
    for (int j = 0; j < 6; ++j) {
      q.resize_array(j, j);
      for (int k = 0; k < j; ++k) q.hostarrays[j][k] = 10 * j + k;
    }
    ASSERT_EQ(curarray_push(&q), kelcu_success);
    EXPECT_EQ(device_lengths(q), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    std::vector<int*> table = device_table(q);
    EXPECT_EQ(table[0], nullptr) << "an empty array has no device buffer";
    for (int j = 0; j < 6; ++j) EXPECT_EQ(table[j], q.devarrays[j]);

    // No length change: every device address stays, the elements are copied.
    q.hostarrays[3][1] = -5;
    ASSERT_EQ(curarray_push(&q), kelcu_success);
    EXPECT_EQ(device_table(q), table);
    int back = 0;
    cudaMemcpy(&back, table[3] + 1, sizeof back, cudaMemcpyDeviceToHost);
    EXPECT_EQ(back, -5);

    // Shrinking one array reallocates its buffer at the new length.
    q.resize_array(4, 2);
    ASSERT_EQ(curarray_push(&q), kelcu_success);
    EXPECT_EQ(device_lengths(q)[4], 2);
    EXPECT_EQ(device_table(q)[5], table[5]);

    // A kernel's writes come back through a pull, lengths unchanged.
    KELCU_LAUNCH(add_index_kf, 2, 2)(q.devptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(kelcu_test::captured([&] { EXPECT_EQ(curarray_pull(&q), kelcu_success); }), "");
    EXPECT_EQ(host_array(q, 3), (std::vector<int>{330, -5 + 301, 32 + 302}));
    EXPECT_EQ(host_array(q, 4), (std::vector<int>{440, 442}));
    EXPECT_EQ(q.lengths[5], 5);

    // Delete, then send again from the host data.
    ASSERT_EQ(curarray_device_delete(&q), kelcu_success);
    EXPECT_EQ(q.devptr, nullptr);
    EXPECT_EQ(q.device, -1);
    EXPECT_EQ(host_array(q, 4), (std::vector<int>{440, 442}));
#ifdef KELCUDA_HOSTEMU
    EXPECT_EQ(kelcu_test::live_allocations(), start);
#endif
    ASSERT_EQ(q.device_send(), kelcu_success);
    EXPECT_EQ(device_lengths(q), (std::vector<int>{0, 1, 2, 3, 2, 5}));
  }
  EXPECT_EQ(kelcu_test::live_allocations(), start) << "the destructor released the mirror";
}

#ifdef KELCUDA_HOSTEMU
TEST(curarray, the_mirror_stays_on_its_device_and_the_callers_device_is_restored) {
  kelcu_test::emu_restore restore;
  kelcuda::hostemu::set_device_count(2);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  curarray<int> q;
  q.init(3);
  q.resize_array(2, 4);
  ASSERT_EQ(q.device_send(), kelcu_success);
  EXPECT_EQ(q.device, 1);
  EXPECT_EQ(kelcuda::hostemu::device_of(q.devptr), 1);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  int current = -1;
  q.resize_array(0, 3);
  EXPECT_EQ(curarray_push(&q), kelcu_success);
  cudaGetDevice(&current);
  EXPECT_EQ(current, 0);
  EXPECT_EQ(kelcuda::hostemu::device_of(q.devarrays[0]), 1) << "allocated on the mirror's device";
  EXPECT_EQ(curarray_pull(&q), kelcu_success);
  cudaGetDevice(&current);
  EXPECT_EQ(current, 0);
  EXPECT_EQ(curarray_device_delete(&q), kelcu_success);
  cudaGetDevice(&current);
  EXPECT_EQ(current, 0);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

namespace {
// The mirror is safe for a kernel and for its release: the device table
// holds the host's buffers (so releasing them frees every one), and every
// device length fits inside a live buffer. The host side may be ahead of
// the mirror (resized, not yet pushed).
void expect_consistent_mirror(const curarray<int>& q, const std::string& where) {
  if (q.devptr == nullptr) return;
  std::vector<int> lens = device_lengths(q);
  std::vector<int*> table = device_table(q);
  for (int j = 0; j < q.N; ++j) {
    EXPECT_EQ(table[j], q.devarrays[j]) << where << " array " << j;
    if (lens[j] > 0) {
      EXPECT_GE(kelcuda::hostemu::device_of(table[j] + lens[j] - 1), 0) << where << " array " << j;
    }
  }
}
}  // namespace

// Each allocation and copy of every operation failing in turn: a failure
// status, a mirror that still agrees with the host side, no crash, and
// nothing left once the array is gone.
TEST(curarray, failed_steps_are_reported_and_leak_nothing) {
  kelcu_test::emu_restore restore;
  const size_t start = kelcu_test::live_allocations();
  struct op {
    const char* name;
    bool mirrored;  // sent before the failure is armed
    int (*run)(curarray<int>*&);
  } ops[] = {
      {"send", false, [](curarray<int>*& q) { return q->device_send(); }},
      {"send over a mirror", true,
       [](curarray<int>*& q) {
         q->resize_array(0, 6);
         return q->device_send();
       }},
      {"push", true,
       [](curarray<int>*& q) {
         q->resize_array(1, 4);  // one reallocation, one release, the rest copies
         q->resize_array(2, 0);
         return curarray_push(q);
       }},
      {"pull", true,
       [](curarray<int>*& q) {
         q->resize_array(4, 3);  // the host copy of one array is reallocated
         return curarray_pull(q);
       }},
      {"delete", true, [](curarray<int>*& q) { return curarray_device_delete(q); }},
      {"init over a mirror", true, [](curarray<int>*& q) { return q->init(2); }},
      {"destructor", true,
       [](curarray<int>*& q) {
         delete q;
         q = nullptr;
         return kelcu_failure;
       }},
  };
  for (const op& o : ops) {
    curarray<int>* q = nullptr;
    int status = 0;
    const std::string name = o.name;
    int runs = kelcu_test::each_fault_prepared(
        [&] {
          q = new curarray<int>();
          q->init(5);
          for (int j = 0; j < 5; ++j) {
            q->resize_array(j, j % 3);
            for (int k = 0; k < j % 3; ++k) q->hostarrays[j][k] = 10 * j + k;
          }
          if (o.mirrored) {
            ASSERT_EQ(q->device_send(), kelcu_success);
          }
        },
        [&] { kelcu_test::captured([&] { status = o.run(q); }); },
        [&](char kind, int k) {
          EXPECT_EQ(status, kelcu_failure) << name << " " << kind << k;
          if (q != nullptr) expect_consistent_mirror(*q, name + " " + kind + std::to_string(k));
        },
        [&] {
          if (q != nullptr) {
            kelcu_test::captured([&] { curarray_pull(q); });  // still usable
            delete q;
          }
          q = nullptr;
          EXPECT_EQ(kelcu_test::live_allocations(), start) << name;
        });
    // Releasing a mirror needs no copy from the device, so it cannot fail
    // half-way: init over a mirror, the destructor and delete have no
    // failure point and leave nothing (checked in the last run).
    const bool releases = name == "delete" || name == "init over a mirror" || name == "destructor";
    if (releases) {
      EXPECT_EQ(runs, 0) << name;
    } else {
      EXPECT_GE(runs, 2) << name;
    }
  }
}

// A release that reads the header back leaked the whole mirror when that
// copy failed; the mirror's addresses are known on the host instead.
TEST(curarray, releasing_a_mirror_copies_nothing_back) {
  kelcu_test::emu_restore restore;
  const size_t start = kelcu_test::live_allocations();
  for (int way = 0; way < 3; ++way) {
    curarray<int>* q = new curarray<int>();
    q->init(4);
    q->resize_array(1, 3);
    q->resize_array(3, 2);
    ASSERT_EQ(q->device_send(), kelcu_success);
    EXPECT_EQ(kelcu_test::live_allocations(), start + 3) << "the block and two buffers";
    kelcuda::hostemu::fail_memcpy(1);
    kelcuda::hostemu::fail_malloc(1);
    if (way == 0) {
      EXPECT_EQ(curarray_device_delete(q), kelcu_success);
      EXPECT_EQ(q->devptr, nullptr);
    } else if (way == 1) {
      EXPECT_EQ(q->init(3), kelcu_success);
      EXPECT_EQ(q->devptr, nullptr);
    }
    if (way != 2) {
      EXPECT_EQ(q->lengths[0], 0);
      EXPECT_EQ(q->device, -1);
    }
    delete q;
    EXPECT_TRUE(kelcuda::hostemu::fault_armed()) << "no copy or allocation, way " << way;
    kelcuda::hostemu::fail_memcpy(0);
    kelcuda::hostemu::fail_malloc(0);
    EXPECT_EQ(kelcu_test::live_allocations(), start) << way;
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  }
}

// The self-test with each of its allocations and copies failing in turn:
// it never reports success, prints more than its eleven lines, and leaves
// nothing allocated.
TEST(curarray, self_test_reports_every_failed_step) {
  kelcu_test::emu_restore restore;
  const size_t start = kelcu_test::live_allocations();
  ASSERT_EQ(kelcu_test::captured([&] { EXPECT_EQ(test_kelcurarray1(), 0); }), selftest_lines());
  int r = 0;
  std::string out;
  int runs = kelcu_test::each_fault([&] { out = kelcu_test::captured([&] { r = test_kelcurarray1(); }); },
                                    [&](char kind, int k) {
                                      EXPECT_EQ(r, 1) << kind << k;
                                      EXPECT_GT(out.size(), selftest_lines().size()) << kind << k << ": an error line\n"
                                                                                     << out;
                                      EXPECT_EQ(out.rfind("test_kelcurarray1:\n", 0), 0u) << kind << k;
                                    },
                                    [&] { EXPECT_EQ(kelcu_test::live_allocations(), start); });
  EXPECT_GE(runs, 10);
}
#endif

TEST(curarray, self_test_prints_its_eleven_lines) {
  KELCU_REQUIRE_DEVICE();
  int r = -1;
  EXPECT_EQ(kelcu_test::captured([&] { r = test_kelcurarray1(); }), selftest_lines());
  EXPECT_EQ(r, 0);
  EXPECT_EQ(kelcu_test::live_allocations(), 0u);
}
