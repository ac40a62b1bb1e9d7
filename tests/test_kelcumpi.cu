// The MPI component, run under mpirun with 1 to 4 ranks: every rank checks
// that the gathered slices are the one-process fill and that the sums are
// the known exact answers, whatever the rank count. Known answers from
// tests/mpi_known_answers.py (Fractions and the numpy Philox).
#include <mpi.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kelcu_testutil.hpp"
#include "kelcumpi.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// What MPI's start and end allocate for good is MPI's, not ours.
#define KELCU_MPI_OWN(call) \
  do {                      \
    __lsan_disable();       \
    call;                   \
    __lsan_enable();        \
  } while (0)
#else
#define KELCU_MPI_OWN(call) call
#endif

namespace {

using kelcuda::kelcu_failure;
using kelcuda::kelcu_success;
using kelcuda::random::philox_stream;
namespace kr = kelcuda::random;

int world_rank() {
  int r = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &r);
  return r;
}
int world_size() {
  int s = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &s);
  return s;
}

template <typename T>
unsigned long long bits_of(T x) {
  unsigned long long b = 0;
  std::memcpy(&b, &x, sizeof x);
  return b;
}

// Every rank's slice (mpi_slice_of) of elements of `size` bytes, gathered in
// rank order on every rank.
std::vector<unsigned char> gather_slices(const std::vector<unsigned char>& local, long long N, std::size_t size) {
  const int n = world_size();
  std::vector<int> counts(n), displs(n);
  for (int r = 0; r < n; ++r) {
    long long f, c;
    kelcuda::mpi_slice_of(N, n, r, &f, &c);
    counts[r] = static_cast<int>(c * size);
    displs[r] = static_cast<int>(f * size);
  }
  std::vector<unsigned char> all(N * size + 1);
  MPI_Allgatherv(local.data(), counts[world_rank()], MPI_BYTE, all.data(), counts.data(), displs.data(), MPI_BYTE,
                 MPI_COMM_WORLD);
  all.resize(N * size);
  return all;
}

// One kind of fill, type-erased: the one-process host fill, the
// distributed forms and the slice fill.
struct fill_kind {
  const char* name;
  std::size_t size;
  std::function<int(void*, long long, philox_stream*)> whole;
  std::function<int(void*, long long, philox_stream*, MPI_Comm)> mpi_host, mpi_device;
  std::function<int(void*, long long, long long, const philox_stream&)> slice_host, slice_device;
};

template <typename T>
T* as(void* p) {
  return static_cast<T*>(p);
}

std::vector<fill_kind> kinds() {
  return {
      {"u32", 4, [](void* b, long long n, philox_stream* s) { return kr::hbuff_philox_u32(as<unsigned>(b), n, s); },
       [](void* b, long long n, philox_stream* s, MPI_Comm c) {
         return kr::mpi_hbuff_philox_u32(as<unsigned>(b), n, s, c);
       },
       [](void* b, long long n, philox_stream* s, MPI_Comm c) {
         return kr::mpi_dbuff_philox_u32(as<unsigned>(b), n, s, c);
       },
       [](void* b, long long f, long long n, const philox_stream& s) {
         return kr::hbuff_philox_slice_u32(as<unsigned>(b), f, n, s);
       },
       [](void* b, long long f, long long n, const philox_stream& s) {
         return kr::dbuff_philox_slice_u32(as<unsigned>(b), f, n, s);
       }},
      {"uniformf", 4,
       [](void* b, long long n, philox_stream* s) { return kr::hbuff_philox_uniformf(as<float>(b), n, s); },
       [](void* b, long long n, philox_stream* s, MPI_Comm c) {
         return kr::mpi_hbuff_philox_uniformf(as<float>(b), n, s, c);
       },
       [](void* b, long long n, philox_stream* s, MPI_Comm c) {
         return kr::mpi_dbuff_philox_uniformf(as<float>(b), n, s, c);
       },
       [](void* b, long long f, long long n, const philox_stream& s) {
         return kr::hbuff_philox_slice_uniformf(as<float>(b), f, n, s);
       },
       [](void* b, long long f, long long n, const philox_stream& s) {
         return kr::dbuff_philox_slice_uniformf(as<float>(b), f, n, s);
       }},
      {"uniform", 8,
       [](void* b, long long n, philox_stream* s) { return kr::hbuff_philox_uniform(as<double>(b), n, s); },
       [](void* b, long long n, philox_stream* s, MPI_Comm c) {
         return kr::mpi_hbuff_philox_uniform(as<double>(b), n, s, c);
       },
       [](void* b, long long n, philox_stream* s, MPI_Comm c) {
         return kr::mpi_dbuff_philox_uniform(as<double>(b), n, s, c);
       },
       [](void* b, long long f, long long n, const philox_stream& s) {
         return kr::hbuff_philox_slice_uniform(as<double>(b), f, n, s);
       },
       [](void* b, long long f, long long n, const philox_stream& s) {
         return kr::dbuff_philox_slice_uniform(as<double>(b), f, n, s);
       }},
      {"normalf", 4,
       [](void* b, long long n, philox_stream* s) { return kr::hbuff_philox_normalf(as<float>(b), n, 1.5f, 3.0f, s); },
       [](void* b, long long n, philox_stream* s, MPI_Comm c) {
         return kr::mpi_hbuff_philox_normalf(as<float>(b), n, 1.5f, 3.0f, s, c);
       },
       [](void* b, long long n, philox_stream* s, MPI_Comm c) {
         return kr::mpi_dbuff_philox_normalf(as<float>(b), n, 1.5f, 3.0f, s, c);
       },
       [](void* b, long long f, long long n, const philox_stream& s) {
         return kr::hbuff_philox_slice_normalf(as<float>(b), f, n, 1.5f, 3.0f, s);
       },
       [](void* b, long long f, long long n, const philox_stream& s) {
         return kr::dbuff_philox_slice_normalf(as<float>(b), f, n, 1.5f, 3.0f, s);
       }},
      {"normal", 8,
       [](void* b, long long n, philox_stream* s) { return kr::hbuff_philox_normal(as<double>(b), n, -2.0, 0.5, s); },
       [](void* b, long long n, philox_stream* s, MPI_Comm c) {
         return kr::mpi_hbuff_philox_normal(as<double>(b), n, -2.0, 0.5, s, c);
       },
       [](void* b, long long n, philox_stream* s, MPI_Comm c) {
         return kr::mpi_dbuff_philox_normal(as<double>(b), n, -2.0, 0.5, s, c);
       },
       [](void* b, long long f, long long n, const philox_stream& s) {
         return kr::hbuff_philox_slice_normal(as<double>(b), f, n, -2.0, 0.5, s);
       },
       [](void* b, long long f, long long n, const philox_stream& s) {
         return kr::dbuff_philox_slice_normal(as<double>(b), f, n, -2.0, 0.5, s);
       }},
      {"int", 4,
       [](void* b, long long n, philox_stream* s) { return kr::hbuff_philox_int(as<int>(b), n, -7, 1000, s); },
       [](void* b, long long n, philox_stream* s, MPI_Comm c) {
         return kr::mpi_hbuff_philox_int(as<int>(b), n, -7, 1000, s, c);
       },
       [](void* b, long long n, philox_stream* s, MPI_Comm c) {
         return kr::mpi_dbuff_philox_int(as<int>(b), n, -7, 1000, s, c);
       },
       [](void* b, long long f, long long n, const philox_stream& s) {
         return kr::hbuff_philox_slice_int(as<int>(b), f, n, -7, 1000, s);
       },
       [](void* b, long long f, long long n, const philox_stream& s) {
         return kr::dbuff_philox_slice_int(as<int>(b), f, n, -7, 1000, s);
       }},
  };
}

// Streams at every alignment, one that wraps past word 2^64 - 1, and a
// subsequence of the device API.
const philox_stream kStreams[] = {
    {20261221ull, 0}, {20261221ull, 1}, {20261221ull, 3}, {7ull, ~0ull - 4}, {99ull, 6, 5ull},
};

// The fill on the device through a copy; false when a runtime call failed.
bool on_device(std::size_t bytes, std::vector<unsigned char>* out, const std::function<int(void*)>& fill, int* rc) {
  void* d = nullptr;
  if (cudaMalloc(&d, bytes + 1) != cudaSuccess) return false;
  *rc = fill(d);
  const bool ok = cudaMemcpy(out->data(), d, bytes, cudaMemcpyDeviceToHost) == cudaSuccess;
  cudaFree(d);
  return ok;
}

// A slice starting anywhere, inside a normal pair included, is the part of
// the whole fill at that place; the stream is left alone and nothing
// beyond the slice is written.
TEST(MpiSliceFill, AnyStartAndLengthIsThePartOfTheWholeFill) {
  for (const fill_kind& k : kinds())
    for (const philox_stream& st : kStreams)
      for (long long first = 0; first < 9; ++first)
        for (long long count = 0; count < 6; ++count) {
          SCOPED_TRACE(testing::Message()
                       << k.name << " offset " << st.offset << " first " << first << " count " << count);
          std::vector<unsigned char> whole((first + count + 1) * k.size);
          philox_stream s = st;
          ASSERT_EQ(k.whole(whole.data(), first + count + 1, &s), kelcu_success);
          const std::vector<unsigned char> expect(whole.begin() + first * k.size,
                                                  whole.begin() + (first + count) * k.size);
          std::vector<unsigned char> got((count + 2) * k.size, 0xAB);
          EXPECT_EQ(k.slice_host(got.data(), first, count, st), kelcu_success);
          EXPECT_TRUE(std::equal(expect.begin(), expect.end(), got.begin()));
          for (std::size_t i = count * k.size; i < got.size(); ++i) ASSERT_EQ(got[i], 0xAB) << "byte " << i;
          std::vector<unsigned char> dev(count * k.size);
          int rc = 0;
          ASSERT_TRUE(on_device(
              dev.size(), &dev, [&](void* d) { return k.slice_device(d, first, count, st); }, &rc));
          EXPECT_EQ(rc, kelcu_success);
          EXPECT_TRUE(std::equal(expect.begin(), expect.end(), dev.begin()));
        }
}

// Far into a stream, where no whole fill fits in memory: the slice is the
// per-index draws at the same indices (a separate code path; offset 0, so
// element e is index e).
TEST(MpiSliceFill, FarIntoTheStreamIsThePerIndexDraws) {
  const long long firsts[] = {(1ll << 33) + 1, (1ll << 40) + 3, (1ll << 62) - 3};
  const long long count = 5;
  for (unsigned long long q : {kr::philox_host_order, 5ull})
    for (long long first : firsts) {
      SCOPED_TRACE(testing::Message() << "first " << first << " subsequence " << q);
      const philox_stream st{42, 0, q};
      const unsigned long long e0 = static_cast<unsigned long long>(first);
      std::vector<unsigned> w(count);
      std::vector<float> uf(count), nf(count);
      std::vector<double> u(count), n(count);
      std::vector<int> k(count);
      ASSERT_EQ(kr::hbuff_philox_slice_u32(w.data(), first, count, st), kelcu_success);
      ASSERT_EQ(kr::hbuff_philox_slice_uniformf(uf.data(), first, count, st), kelcu_success);
      ASSERT_EQ(kr::hbuff_philox_slice_uniform(u.data(), first, count, st), kelcu_success);
      ASSERT_EQ(kr::hbuff_philox_slice_normalf(nf.data(), first, count, 1.5f, 3.0f, st), kelcu_success);
      ASSERT_EQ(kr::hbuff_philox_slice_normal(n.data(), first, count, -2.0, 0.5, st), kelcu_success);
      ASSERT_EQ(kr::hbuff_philox_slice_int(k.data(), first, count, -7, 1000, st), kelcu_success);
      for (long long i = 0; i < count; ++i) {
        const unsigned long long e = e0 + static_cast<unsigned long long>(i);
        EXPECT_EQ(w[i], kr::philox_word(42, q, e)) << i;
        EXPECT_EQ(bits_of(uf[i]), bits_of(kr::philox_uniformf(42, q, e))) << i;
        EXPECT_EQ(bits_of(u[i]), bits_of(kr::philox_uniform(42, q, e))) << i;
        EXPECT_EQ(bits_of(nf[i]), bits_of(1.5f + 3.0f * kr::philox_normalf(42, q, e))) << i;
        EXPECT_EQ(bits_of(n[i]), bits_of(-2.0 + 0.5 * kr::philox_normal(42, q, e))) << i;
        EXPECT_EQ(k[i], kr::philox_int(42, q, e, -7, 1000)) << i;
      }
    }
}

// The slices of all ranks, gathered, are one process's fill bit for bit,
// and every rank's stream ends where the one-process fill leaves it.
TEST(MpiFill, GatheredSlicesAreTheOneProcessFill) {
  const long long sizes[] = {1, 2, 3, 7, 1001};
  for (const fill_kind& k : kinds())
    for (const philox_stream& st : kStreams)
      for (long long N : sizes)
        for (bool device : {false, true}) {
          SCOPED_TRACE(testing::Message()
                       << k.name << " offset " << st.offset << " N " << N << (device ? " device" : " host"));
          std::vector<unsigned char> whole(N * k.size);
          philox_stream one = st;
          ASSERT_EQ(k.whole(whole.data(), N, &one), kelcu_success);
          long long first = -1, count = -1;
          ASSERT_EQ(kelcuda::mpi_slice(N, MPI_COMM_WORLD, &first, &count), kelcu_success);
          std::vector<unsigned char> local(count * k.size);
          philox_stream s = st;
          int rc = 0;
          if (device)
            ASSERT_TRUE(on_device(
                local.size(), &local, [&](void* d) { return k.mpi_device(d, N, &s, MPI_COMM_WORLD); }, &rc));
          else
            rc = k.mpi_host(local.data(), N, &s, MPI_COMM_WORLD);
          EXPECT_EQ(rc, kelcu_success);
          EXPECT_EQ(s.offset, one.offset);
          EXPECT_TRUE(gather_slices(local, N, k.size) == whole);
        }
}

TEST(MpiFill, SlicesCoverTheRangeInRankOrder) {
  struct slice_case {
    long long N;
    int ranks, rank;
    long long first, count;
  };
  const slice_case cases[] = {
      {10, 3, 0, 0, 4},
      {10, 3, 1, 4, 3},
      {10, 3, 2, 7, 3},
      {2, 4, 1, 1, 1},
      {2, 4, 3, 2, 0},
      {0, 2, 1, 0, 0},
      {(1ll << 40) + 1, 2, 1, (1ll << 39) + 1, 1ll << 39},
  };
  for (const slice_case& c : cases) {
    long long f = -1, n = -1;
    kelcuda::mpi_slice_of(c.N, c.ranks, c.rank, &f, &n);
    EXPECT_EQ(f, c.first) << c.N << " over " << c.ranks << ", rank " << c.rank;
    EXPECT_EQ(n, c.count) << c.N << " over " << c.ranks << ", rank " << c.rank;
  }
}

// Refused calls leave the stream alone; a null communicator says so, and
// the caller's error handler is back in place after every call.
TEST(MpiFill, RefusedCallsChangeNothing) {
  philox_stream s{5, 3};
  std::vector<double> buf(1000);
  EXPECT_EQ(kr::mpi_hbuff_philox_uniform(buf.data(), -1, &s, MPI_COMM_WORLD), kelcu_failure);
  EXPECT_EQ(kr::mpi_hbuff_philox_uniform(buf.data(), 10, nullptr, MPI_COMM_WORLD), kelcu_failure);
  EXPECT_EQ(kr::mpi_hbuff_philox_uniform(nullptr, 10 * world_size(), &s, MPI_COMM_WORLD), kelcu_failure);
  EXPECT_EQ(kelcu_test::captured(
                [&] { EXPECT_EQ(kr::mpi_hbuff_philox_uniform(buf.data(), 10, &s, MPI_COMM_NULL), kelcu_failure); }),
            "kelcu::mpi error: null communicator\n");
  EXPECT_EQ(s.offset, 3u);
  // N = 0 succeeds and moves nothing, a null buffer included.
  EXPECT_EQ(kr::mpi_hbuff_philox_uniform(nullptr, 0, &s, MPI_COMM_WORLD), kelcu_success);
  EXPECT_EQ(s.offset, 3u);
  EXPECT_EQ(kr::hbuff_philox_slice_uniform(buf.data(), -1, 2, s), kelcu_failure);
  EXPECT_EQ(kr::hbuff_philox_slice_uniform(nullptr, 0, 2, s), kelcu_failure);

  MPI_Comm comm;
  MPI_Comm_dup(MPI_COMM_WORLD, &comm);
  for (MPI_Errhandler h : {MPI_ERRORS_ARE_FATAL, MPI_ERRORS_RETURN}) {
    MPI_Comm_set_errhandler(comm, h);
    EXPECT_EQ(kr::mpi_hbuff_philox_uniform(buf.data(), 10, &s, comm), kelcu_success);
    kelcuda::exact_accumulator<double> acc;
    EXPECT_EQ(kelcuda::mpi_allreduce_exact(&acc, comm), kelcu_success);
    MPI_Errhandler now;
    MPI_Comm_get_errhandler(comm, &now);
    EXPECT_TRUE(now == h);
    MPI_Errhandler_free(&now);
  }
  MPI_Comm_free(&comm);
  double sum = 1;
  EXPECT_EQ(kelcu_test::captured(
                [&] { EXPECT_EQ(kelcuda::mpi_hbuff_sum_exact(buf.data(), 3, &sum, MPI_COMM_NULL), kelcu_failure); }),
            "kelcu::mpi error: null communicator\n");
  EXPECT_EQ(sum, 1.0);
  EXPECT_EQ(kelcuda::mpi_hbuff_sum_exact(nullptr, 3, &sum, MPI_COMM_WORLD), kelcu_failure);
}

// A rank whose own values fail still takes part: every rank returns
// kelcu_failure and leaves its result alone, instead of waiting for it.
TEST(MpiSumExact, AFailureOnOneRankFailsEveryRank) {
  const int rank = world_rank(), last = world_size() - 1;
  const std::vector<double> v{1.0, 2.0};
  const std::string others = world_size() > 1 ? "kelcu::mpi error: another rank's values could not be added\n" : "";
  double sum = 5;
  std::string out = kelcu_test::captured([&] {
    EXPECT_EQ(kelcuda::mpi_hbuff_sum_exact(rank == last ? nullptr : v.data(), 2, &sum, MPI_COMM_WORLD), kelcu_failure);
  });
  EXPECT_EQ(out, rank == last ? "" : others);
  EXPECT_EQ(sum, 5.0);
  kelcuda::exact_accumulator<double> acc;
  acc.add(3.0);
  out = kelcu_test::captured(
      [&] { EXPECT_EQ(kelcuda::mpi_allreduce_exact(rank == last ? nullptr : &acc, MPI_COMM_WORLD), kelcu_failure); });
  EXPECT_EQ(out, rank == last ? "" : others);
  EXPECT_EQ(acc.round(), 3.0);
  // The device sum's own allocation fails on the last rank.
  double* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 2 * sizeof(double)), cudaSuccess);
  cudaMemcpy(d, v.data(), 2 * sizeof(double), cudaMemcpyHostToDevice);
  const std::size_t live = kelcuda::hostemu::live_blocks();
  if (rank == last) kelcuda::hostemu::fail_malloc(1);
  out =
      kelcu_test::captured([&] { EXPECT_EQ(kelcuda::mpi_dbuff_sum_exact(d, 2, &sum, MPI_COMM_WORLD), kelcu_failure); });
  kelcuda::hostemu::fail_malloc(0);
  EXPECT_EQ(out, rank == last ? std::string("kelcu::dbuff_sum_exact error: ") +
                                    cudaGetErrorString(cudaErrorMemoryAllocation) + "\n"
                              : others);
  EXPECT_EQ(sum, 5.0);
  EXPECT_EQ(kelcuda::hostemu::live_blocks(), live);
  // And the twin that runs clean.
  EXPECT_EQ(kelcuda::mpi_dbuff_sum_exact(d, 2, &sum, MPI_COMM_WORLD), kelcu_success);
  EXPECT_EQ(sum, 3.0 * world_size());
  cudaFree(d);
}

// Every tenth term +-2^80 (cancelling in pairs), the others s m 2^e: exact
// in float and double. The same sequence in tests/mpi_known_answers.py.
double ill_conditioned(long long i) {
  if (i % 10 == 0) return std::ldexp((i / 10) % 2 == 0 ? 1.0 : -1.0, 80);
  const unsigned long long m = ((static_cast<unsigned long long>(i) * 2654435761ull) % (1ull << 24)) | 1;
  const int e = static_cast<int>((i * 40503) % 97) - 60;
  return std::ldexp((i * 7) % 3 == 0 ? static_cast<double>(m) : -static_cast<double>(m), e);
}

template <typename T>
struct sum_case {
  const char* split;
  T expect;
};

template <typename T>
void check_ill_conditioned(T expect, T in_order) {
  const long long N = 1000;
  const int rank = world_rank(), size = world_size();
  // A block split (the fills' slices) and a cyclic one: other counts and
  // other orders of the same terms.
  for (bool cyclic : {false, true}) {
    SCOPED_TRACE(cyclic ? "cyclic split" : "block split");
    std::vector<T> local;
    long long first, count;
    kelcuda::mpi_slice_of(N, size, rank, &first, &count);
    for (long long i = 0; i < N; ++i)
      if (cyclic ? i % size == rank : (i >= first && i < first + count))
        local.push_back(static_cast<T>(ill_conditioned(i)));
    T sum = 0;
    ASSERT_EQ(kelcuda::mpi_hbuff_sum_exact(local.data(), static_cast<long long>(local.size()), &sum, MPI_COMM_WORLD),
              kelcu_success);
    EXPECT_EQ(bits_of(sum), bits_of(expect)) << sum;
    T* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, (local.size() + 1) * sizeof(T)), cudaSuccess);
    cudaMemcpy(d, local.data(), local.size() * sizeof(T), cudaMemcpyHostToDevice);
    T dsum = 0;
    EXPECT_EQ(kelcuda::mpi_dbuff_sum_exact(d, static_cast<long long>(local.size()), &dsum, MPI_COMM_WORLD),
              kelcu_success);
    cudaFree(d);
    EXPECT_EQ(bits_of(dsum), bits_of(expect)) << dsum;
  }
  // The case bites: a plain sum in order misses.
  T naive = 0;
  for (long long i = 0; i < N; ++i) naive += static_cast<T>(ill_conditioned(i));
  EXPECT_NE(bits_of(naive), bits_of(expect));
  EXPECT_EQ(bits_of(naive), bits_of(in_order));
}

TEST(MpiSumExact, IllConditionedKnownAnswerOnEveryRankCount) {
  check_ill_conditioned<double>(-0x1.2cff415b8b95ep+60, -0x1.2cff41589cea2p+60);
  // In float the in-order sum's value is not pinned (no reference for it);
  // only that it misses.
  const float in_order = [] {
    float s = 0;
    for (long long i = 0; i < 1000; ++i) s += static_cast<float>(ill_conditioned(i));
    return s;
  }();
  check_ill_conditioned<float>(-0x1.2cff42p+60f, in_order);
}

// The distributed fill summed across ranks: the numpy Philox's values,
// summed exactly in Fractions.
TEST(MpiSumExact, DistributedFillSumsToTheOneProcessAnswer) {
  const long long N = 30001;
  long long first, count;
  ASSERT_EQ(kelcuda::mpi_slice(N, MPI_COMM_WORLD, &first, &count), kelcu_success);
  {
    std::vector<double> local(count + 1);
    philox_stream s{20261221ull, 3};
    ASSERT_EQ(kr::mpi_hbuff_philox_uniform(local.data(), N, &s, MPI_COMM_WORLD), kelcu_success);
    double sum = 0;
    ASSERT_EQ(kelcuda::mpi_hbuff_sum_exact(local.data(), count, &sum, MPI_COMM_WORLD), kelcu_success);
    EXPECT_EQ(bits_of(sum), bits_of(0x1.d215c027e19adp+13));
    // The accumulators themselves, merged by the allreduce.
    kelcuda::exact_accumulator<double> acc;
    for (long long i = 0; i < count; ++i) acc.add(local[i]);
    ASSERT_EQ(kelcuda::mpi_allreduce_exact(&acc, MPI_COMM_WORLD), kelcu_success);
    EXPECT_EQ(bits_of(acc.round()), bits_of(0x1.d215c027e19adp+13));
  }
  std::vector<float> local(count + 1);
  philox_stream s{20261221ull, 3};
  ASSERT_EQ(kr::mpi_hbuff_philox_uniformf(local.data(), N, &s, MPI_COMM_WORLD), kelcu_success);
  float sum = 0;
  ASSERT_EQ(kelcuda::mpi_hbuff_sum_exact(local.data(), count, &sum, MPI_COMM_WORLD), kelcu_success);
  EXPECT_EQ(bits_of(sum), bits_of(0x1.d4b7f0p+13f));
}

// IEEE values travel through the merge: infinities of both signs on
// different ranks give NaN, a sum of -0 only stays -0.
TEST(MpiSumExact, SpecialValuesAcrossRanks) {
  const double inf = std::numeric_limits<double>::infinity();
  const int rank = world_rank(), last = world_size() - 1;
  struct special_case {
    const char* name;
    std::function<std::vector<double>()> local;
    bool nan;
    double expect;
  };
  const special_case cases[] = {
      {"-0 on every rank",
       [] {
         return std::vector<double>{-0.0, -0.0};
       },
       false, -0.0},
      {"-0 but +0 on the last rank",
       [&] {
         return rank == last ? std::vector<double>{-0.0, 0.0} : std::vector<double>{-0.0};
       },
       false, 0.0},
      {"+inf on the first rank, -inf on the last",
       [&] {
         std::vector<double> v{1.0};
         if (rank == 0) v.push_back(inf);
         if (rank == last) v.push_back(-inf);
         return v;
       },
       true, 0},
      {"+inf on the last rank",
       [&] {
         return rank == last ? std::vector<double>{inf, -1e308} : std::vector<double>{1.0};
       },
       false, inf},
      {"nothing anywhere", [] { return std::vector<double>{}; }, false, 0.0},
  };
  for (const special_case& c : cases) {
    const std::vector<double> v = c.local();
    double sum = 123;
    ASSERT_EQ(kelcuda::mpi_hbuff_sum_exact(v.data(), static_cast<long long>(v.size()), &sum, MPI_COMM_WORLD),
              kelcu_success)
        << c.name;
    if (c.nan)
      EXPECT_TRUE(std::isnan(sum)) << c.name;
    else
      EXPECT_EQ(bits_of(sum), bits_of(c.expect)) << c.name << ": " << sum;
  }
}

}  // namespace

int main(int argc, char** argv) {
  KELCU_MPI_OWN(MPI_Init(&argc, &argv));
  testing::InitGoogleTest(&argc, argv);
  int failed = RUN_ALL_TESTS() != 0 ? 1 : 0, any = 0;
  // Every rank exits with the same status.
  MPI_Allreduce(&failed, &any, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  KELCU_MPI_OWN(MPI_Finalize());
  return any;
}
