#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "kelcumpi.hpp"

namespace kelcuda {

namespace {

// One call's MPI bookkeeping: checks that MPI can be used, makes comm
// return errors instead of aborting until the call ends, keeps the first
// failure's description for report().
class mpi_call {
 public:
  explicit mpi_call(MPI_Comm comm) : comm_(comm) {
    int init = 0, fin = 0;
    MPI_Initialized(&init);
    MPI_Finalized(&fin);
    if (!init || fin) {
      fail("MPI is not initialised");
    } else if (comm == MPI_COMM_NULL) {
      fail("null communicator");
    } else if (check(MPI_Comm_get_errhandler(comm, &old_))) {
      swapped_ = check(MPI_Comm_set_errhandler(comm, MPI_ERRORS_RETURN));
      if (!swapped_) MPI_Errhandler_free(&old_);
    }
  }
  ~mpi_call() {
    if (!swapped_) return;
    MPI_Comm_set_errhandler(comm_, old_);
    MPI_Errhandler_free(&old_);
  }
  mpi_call(const mpi_call&) = delete;
  mpi_call& operator=(const mpi_call&) = delete;

  bool check(int err) {
    if (err != MPI_SUCCESS && ok_) {
      int len = 0;
      if (MPI_Error_string(err, why_, &len) != MPI_SUCCESS) std::snprintf(why_, sizeof why_, "MPI error %d", err);
      ok_ = false;
    }
    return err == MPI_SUCCESS;
  }
  void fail(const char* why) {
    if (!ok_) return;
    std::snprintf(why_, sizeof why_, "%s", why);
    ok_ = false;
  }
  bool ok() const { return ok_; }
  int report() const {
    if (ok_) return kelcu_success;
    std::printf("kelcu::mpi error: %s\n", why_);
    return kelcu_failure;
  }

 private:
  MPI_Comm comm_;
  MPI_Errhandler old_ = MPI_ERRHANDLER_NULL;
  bool swapped_ = false;
  bool ok_ = true;
  char why_[MPI_MAX_ERROR_STRING + 1] = {};
};

// What the allreduce sends: the accumulator and whether its rank failed,
// so a rank whose own values failed still takes part (the others would
// wait for it) and every rank learns of the failure.
template <typename T>
struct packet {
  exact_accumulator<T> acc;
  int failed;
};

// The merge as an MPI operation on packets sent as bytes. MPI's buffers
// need not be aligned for them: copies in and out.
template <typename T>
void merge_op(void* in, void* inout, int* len, MPI_Datatype*) {
  using P = packet<T>;
  const unsigned char* src = static_cast<const unsigned char*>(in);
  unsigned char* dst = static_cast<unsigned char*>(inout);
  for (int i = 0; i < *len; ++i) {
    P a, b;
    std::memcpy(&a, src + i * sizeof(P), sizeof(P));
    std::memcpy(&b, dst + i * sizeof(P), sizeof(P));
    b.acc.merge(a.acc);
    b.failed |= a.failed;
    std::memcpy(dst + i * sizeof(P), &b, sizeof(P));
  }
}

// The datatype and operation of each accumulator type, made on first use
// and freed when MPI finalises: an attribute on MPI_COMM_SELF, whose
// delete callback MPI_Finalize runs first.
struct merge_handles {
  MPI_Datatype type = MPI_DATATYPE_NULL;
  MPI_Op op = MPI_OP_NULL;
};
std::mutex g_handles_mutex;

template <typename T>
merge_handles& handles_of() {
  static merge_handles h;
  return h;
}

template <typename T>
int release_handles(MPI_Comm, int, void*, void*) {
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  merge_handles& h = handles_of<T>();
  if (h.op != MPI_OP_NULL) MPI_Op_free(&h.op);
  if (h.type != MPI_DATATYPE_NULL) MPI_Type_free(&h.type);
  return MPI_SUCCESS;
}

template <typename T>
bool get_handles(mpi_call& m, merge_handles* out) {
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  merge_handles& h = handles_of<T>();
  if (h.op == MPI_OP_NULL) {
    merge_handles made;
    int key = MPI_KEYVAL_INVALID;
    const bool ok = m.check(MPI_Type_contiguous(static_cast<int>(sizeof(packet<T>)), MPI_BYTE, &made.type)) &&
                    m.check(MPI_Type_commit(&made.type)) && m.check(MPI_Op_create(&merge_op<T>, 1, &made.op)) &&
                    m.check(MPI_Comm_create_keyval(MPI_COMM_NULL_COPY_FN, &release_handles<T>, &key, nullptr)) &&
                    m.check(MPI_Comm_set_attr(MPI_COMM_SELF, key, nullptr));
    if (key != MPI_KEYVAL_INVALID) MPI_Comm_free_keyval(&key);  // the attribute stays
    if (!ok) {
      if (made.op != MPI_OP_NULL) MPI_Op_free(&made.op);
      if (made.type != MPI_DATATYPE_NULL) MPI_Type_free(&made.type);
      return false;
    }
    h = made;
  }
  *out = h;
  return true;
}

// Merges *acc over comm; a rank with failed_here set sends an empty
// accumulator, returns kelcu_failure and leaves *acc alone, and so do all
// the others, with a line.
template <typename T>
int allreduce_exact(exact_accumulator<T>* acc, bool failed_here, MPI_Comm comm) {
  static_assert(std::is_trivially_copyable<packet<T>>::value, "accumulators travel as bytes");
  mpi_call m(comm);
  if (!m.ok()) return m.report();
  packet<T> p{};
  if (!failed_here) p.acc = *acc;
  p.failed = failed_here ? 1 : 0;
  merge_handles h;
  if (!get_handles<T>(m, &h) || !m.check(MPI_Allreduce(MPI_IN_PLACE, &p, 1, h.type, h.op, comm))) return m.report();
  if (failed_here) return kelcu_failure;
  if (p.failed) {
    m.fail("another rank's values could not be added");
    return m.report();
  }
  *acc = p.acc;
  return kelcu_success;
}

// accumulate(acc, local, n) adds this rank's values (host or device).
template <typename T, typename Accumulate>
int sum_exact(const T* local, long long n, T* sum, MPI_Comm comm, Accumulate accumulate) {
  exact_accumulator<T> acc{};
  const bool bad = sum == nullptr || n < 0 || (local == nullptr && n > 0);
  const bool failed = bad || accumulate(&acc, local, n) != kelcu_success;
  const int rc = allreduce_exact(&acc, failed, comm);
  if (rc == kelcu_success) *sum = acc.round();
  return rc;
}

}  // namespace

void mpi_slice_of(long long N, int nranks, int rank, long long* first, long long* count) {
  long long f = 0, c = 0;
  if (N > 0 && nranks > 0 && rank >= 0 && rank < nranks) {
    const long long q = N / nranks, r = N % nranks;
    f = rank * q + std::min<long long>(rank, r);
    c = q + (rank < r ? 1 : 0);
  }
  if (first != nullptr) *first = f;
  if (count != nullptr) *count = c;
}

int mpi_slice(long long N, MPI_Comm comm, long long* first, long long* count) {
  if (first == nullptr || count == nullptr || N < 0) return kelcu_failure;
  mpi_call m(comm);
  int size = 0, rank = 0;
  if (m.ok()) m.check(MPI_Comm_size(comm, &size)) && m.check(MPI_Comm_rank(comm, &rank));
  if (m.ok()) mpi_slice_of(N, size, rank, first, count);
  return m.report();
}

int mpi_allreduce_exact(exact_accumulator<float>* acc, MPI_Comm comm) {
  return allreduce_exact(acc, acc == nullptr, comm);
}
int mpi_allreduce_exact(exact_accumulator<double>* acc, MPI_Comm comm) {
  return allreduce_exact(acc, acc == nullptr, comm);
}

int mpi_hbuff_sum_exact(const float* local, long long n, float* sum, MPI_Comm comm) {
  return sum_exact(local, n, sum, comm, hbuff_accumulate_exact<float>);
}
int mpi_hbuff_sum_exact(const double* local, long long n, double* sum, MPI_Comm comm) {
  return sum_exact(local, n, sum, comm, hbuff_accumulate_exact<double>);
}
int mpi_dbuff_sum_exact(const float* dlocal, long long n, float* sum, MPI_Comm comm) {
  return sum_exact(dlocal, n, sum, comm, dbuff_accumulate_exact<float>);
}
int mpi_dbuff_sum_exact(const double* dlocal, long long n, double* sum, MPI_Comm comm) {
  return sum_exact(dlocal, n, sum, comm, dbuff_accumulate_exact<double>);
}

namespace random {

namespace {

// Words per element and pair alignment of each kind of fill (the alignment
// rules of kelcuphilox.hpp).
struct slot_kind {
  int words_per_slot, pair;
};
constexpr slot_kind s_words{1, 1}, s_normalf{1, 2}, s_pairs{2, 1}, s_normal{2, 2};

// The stream positioned at element e of a fill that starts at stream's
// offset (slots wrap as the fills' do).
philox_stream at_element(const philox_stream& stream, slot_kind k, unsigned long long e) {
  const philox_detail::fill_plan p =
      philox_detail::plan_fill(stream.offset, 1, 1, k.words_per_slot, k.pair, stream.subsequence);
  const unsigned long long slot_mask = ~0ull >> (k.words_per_slot - 1);
  philox_stream s = stream;
  s.offset = ((p.first + e) & slot_mask) * static_cast<unsigned long long>(k.words_per_slot);
  return s;
}

// fill(buffer, n, stream*) is the kind's fill into the caller's buffer,
// host_fill the same on the host. A normal slice that starts at the second
// value of a pair takes it from a host fill of that pair (the host and
// device fills give the same bits), stored by put_head.
template <typename T, typename Fill, typename HostFill, typename Head>
int slice_fill(T* buffer, long long first, long long count, const philox_stream& stream, slot_kind k, Fill fill,
               HostFill host_fill, Head put_head) {
  if (first < 0 || count < 0 || (buffer == nullptr && count > 0)) return kelcu_failure;
  if (count == 0) return kelcu_success;
  const unsigned long long e = static_cast<unsigned long long>(first);
  if (k.pair == 2 && (e & 1)) {
    philox_stream s = at_element(stream, k, e - 1);
    T pair[2];
    if (host_fill(pair, 2, &s) != kelcu_success || put_head(buffer, pair[1]) != kelcu_success) return kelcu_failure;
    if (count == 1) return kelcu_success;
    s = at_element(stream, k, e + 1);
    return fill(buffer + 1, count - 1, &s);
  }
  philox_stream s = at_element(stream, k, e);
  return fill(buffer, count, &s);
}

template <typename T>
int host_head(T* buffer, T v) {
  buffer[0] = v;
  return kelcu_success;
}
template <typename T>
int device_head(T* dbuff, T v) {
  detail::call_report rc("kelcu::mpi error: ");
  rc.check(cudaMemcpy(dbuff, &v, sizeof(T), cudaMemcpyHostToDevice));
  return rc.report() ? kelcu_success : kelcu_failure;
}

template <typename T, typename HostFill>
int host_slice(T* buffer, long long first, long long count, const philox_stream& stream, slot_kind k, HostFill f) {
  return slice_fill(buffer, first, count, stream, k, f, f, host_head<T>);
}
template <typename T, typename DevFill, typename HostFill>
int device_slice(T* dbuff, long long first, long long count, const philox_stream& stream, slot_kind k, DevFill d,
                 HostFill h) {
  return slice_fill(dbuff, first, count, stream, k, d, h, device_head<T>);
}

// slice(local, first, count, stream) fills this rank's slice.
template <typename T, typename Slice>
int mpi_fill(T* local, long long N, philox_stream* stream, MPI_Comm comm, slot_kind k, Slice slice) {
  if (stream == nullptr || N < 0) return kelcu_failure;
  mpi_call m(comm);
  int size = 0, rank = 0;
  if (m.ok()) m.check(MPI_Comm_size(comm, &size)) && m.check(MPI_Comm_rank(comm, &rank));
  if (!m.ok()) return m.report();
  long long first = 0, count = 0;
  mpi_slice_of(N, size, rank, &first, &count);
  if (local == nullptr && count > 0) return kelcu_failure;
  if (N == 0) return kelcu_success;
  if (slice(local, first, count, *stream) != kelcu_success) return kelcu_failure;
  stream->offset =
      philox_detail::plan_fill(stream->offset, N, 1, k.words_per_slot, k.pair, stream->subsequence).end_offset;
  return kelcu_success;
}

}  // namespace

int hbuff_philox_slice_u32(unsigned int* buffer, long long first, long long count, const philox_stream& stream) {
  return host_slice(buffer, first, count, stream, s_words, hbuff_philox_u32);
}
int hbuff_philox_slice_uniformf(float* buffer, long long first, long long count, const philox_stream& stream) {
  return host_slice(buffer, first, count, stream, s_words, hbuff_philox_uniformf);
}
int hbuff_philox_slice_uniform(double* buffer, long long first, long long count, const philox_stream& stream) {
  return host_slice(buffer, first, count, stream, s_pairs, hbuff_philox_uniform);
}
int hbuff_philox_slice_normalf(float* buffer, long long first, long long count, float mean, float stddev,
                               const philox_stream& stream) {
  return host_slice(buffer, first, count, stream, s_normalf, [&](float* b, long long n, philox_stream* s) {
    return hbuff_philox_normalf(b, n, mean, stddev, s);
  });
}
int hbuff_philox_slice_normal(double* buffer, long long first, long long count, double mean, double stddev,
                              const philox_stream& stream) {
  return host_slice(buffer, first, count, stream, s_normal, [&](double* b, long long n, philox_stream* s) {
    return hbuff_philox_normal(b, n, mean, stddev, s);
  });
}
int hbuff_philox_slice_int(int* buffer, long long first, long long count, int low, int high,
                           const philox_stream& stream) {
  return host_slice(buffer, first, count, stream, s_pairs,
                    [&](int* b, long long n, philox_stream* s) { return hbuff_philox_int(b, n, low, high, s); });
}

int dbuff_philox_slice_u32(unsigned int* dbuff, long long first, long long count, const philox_stream& stream) {
  return device_slice(dbuff, first, count, stream, s_words, dbuff_philox_u32, hbuff_philox_u32);
}
int dbuff_philox_slice_uniformf(float* dbuff, long long first, long long count, const philox_stream& stream) {
  return device_slice(dbuff, first, count, stream, s_words, dbuff_philox_uniformf, hbuff_philox_uniformf);
}
int dbuff_philox_slice_uniform(double* dbuff, long long first, long long count, const philox_stream& stream) {
  return device_slice(dbuff, first, count, stream, s_pairs, dbuff_philox_uniform, hbuff_philox_uniform);
}
int dbuff_philox_slice_normalf(float* dbuff, long long first, long long count, float mean, float stddev,
                               const philox_stream& stream) {
  return device_slice(
      dbuff, first, count, stream, s_normalf,
      [&](float* b, long long n, philox_stream* s) { return dbuff_philox_normalf(b, n, mean, stddev, s); },
      [&](float* b, long long n, philox_stream* s) { return hbuff_philox_normalf(b, n, mean, stddev, s); });
}
int dbuff_philox_slice_normal(double* dbuff, long long first, long long count, double mean, double stddev,
                              const philox_stream& stream) {
  return device_slice(
      dbuff, first, count, stream, s_normal,
      [&](double* b, long long n, philox_stream* s) { return dbuff_philox_normal(b, n, mean, stddev, s); },
      [&](double* b, long long n, philox_stream* s) { return hbuff_philox_normal(b, n, mean, stddev, s); });
}
int dbuff_philox_slice_int(int* dbuff, long long first, long long count, int low, int high,
                           const philox_stream& stream) {
  return device_slice(
      dbuff, first, count, stream, s_pairs,
      [&](int* b, long long n, philox_stream* s) { return dbuff_philox_int(b, n, low, high, s); },
      [&](int* b, long long n, philox_stream* s) { return hbuff_philox_int(b, n, low, high, s); });
}

int mpi_hbuff_philox_u32(unsigned int* local, long long N, philox_stream* stream, MPI_Comm comm) {
  return mpi_fill(local, N, stream, comm, s_words, hbuff_philox_slice_u32);
}
int mpi_hbuff_philox_uniformf(float* local, long long N, philox_stream* stream, MPI_Comm comm) {
  return mpi_fill(local, N, stream, comm, s_words, hbuff_philox_slice_uniformf);
}
int mpi_hbuff_philox_uniform(double* local, long long N, philox_stream* stream, MPI_Comm comm) {
  return mpi_fill(local, N, stream, comm, s_pairs, hbuff_philox_slice_uniform);
}
int mpi_hbuff_philox_normalf(float* local, long long N, float mean, float stddev, philox_stream* stream,
                             MPI_Comm comm) {
  return mpi_fill(local, N, stream, comm, s_normalf, [&](float* b, long long f, long long c, const philox_stream& s) {
    return hbuff_philox_slice_normalf(b, f, c, mean, stddev, s);
  });
}
int mpi_hbuff_philox_normal(double* local, long long N, double mean, double stddev, philox_stream* stream,
                            MPI_Comm comm) {
  return mpi_fill(local, N, stream, comm, s_normal, [&](double* b, long long f, long long c, const philox_stream& s) {
    return hbuff_philox_slice_normal(b, f, c, mean, stddev, s);
  });
}
int mpi_hbuff_philox_int(int* local, long long N, int low, int high, philox_stream* stream, MPI_Comm comm) {
  return mpi_fill(local, N, stream, comm, s_pairs, [&](int* b, long long f, long long c, const philox_stream& s) {
    return hbuff_philox_slice_int(b, f, c, low, high, s);
  });
}

int mpi_dbuff_philox_u32(unsigned int* dlocal, long long N, philox_stream* stream, MPI_Comm comm) {
  return mpi_fill(dlocal, N, stream, comm, s_words, dbuff_philox_slice_u32);
}
int mpi_dbuff_philox_uniformf(float* dlocal, long long N, philox_stream* stream, MPI_Comm comm) {
  return mpi_fill(dlocal, N, stream, comm, s_words, dbuff_philox_slice_uniformf);
}
int mpi_dbuff_philox_uniform(double* dlocal, long long N, philox_stream* stream, MPI_Comm comm) {
  return mpi_fill(dlocal, N, stream, comm, s_pairs, dbuff_philox_slice_uniform);
}
int mpi_dbuff_philox_normalf(float* dlocal, long long N, float mean, float stddev, philox_stream* stream,
                             MPI_Comm comm) {
  return mpi_fill(dlocal, N, stream, comm, s_normalf, [&](float* b, long long f, long long c, const philox_stream& s) {
    return dbuff_philox_slice_normalf(b, f, c, mean, stddev, s);
  });
}
int mpi_dbuff_philox_normal(double* dlocal, long long N, double mean, double stddev, philox_stream* stream,
                            MPI_Comm comm) {
  return mpi_fill(dlocal, N, stream, comm, s_normal, [&](double* b, long long f, long long c, const philox_stream& s) {
    return dbuff_philox_slice_normal(b, f, c, mean, stddev, s);
  });
}
int mpi_dbuff_philox_int(int* dlocal, long long N, int low, int high, philox_stream* stream, MPI_Comm comm) {
  return mpi_fill(dlocal, N, stream, comm, s_pairs, [&](int* b, long long f, long long c, const philox_stream& s) {
    return dbuff_philox_slice_int(b, f, c, low, high, s);
  });
}

}  // namespace random
}  // namespace kelcuda
