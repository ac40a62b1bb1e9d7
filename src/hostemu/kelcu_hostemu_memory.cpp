// Device memory of the host emulation: the arena, the block table, the
// quarantine and the fence (kelcu_hostemu_memory.hpp states the
// invariants).
#include "kelcu_hostemu_memory.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "kelcu_hostemu_internal.hpp"
#include "kelcu_threadpool.hpp"

#ifdef KELCU_HOSTEMU_ASAN
#include <sanitizer/asan_interface.h>
#endif
#ifdef KELCU_HOSTEMU_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace kelcuda {
namespace hostemu {
namespace detail {

__thread int t_device_code __attribute__((tls_model("initial-exec"))) = 0;

namespace {

constexpr std::size_t kAlign = 256;
constexpr std::size_t kHuge = std::size_t(2) << 20;
constexpr unsigned char kTailByte = 0xcd;
constexpr std::uint32_t kGuardBit = 0x80000000u;
// Blocks opened at one time before the arena opens whole.
constexpr unsigned kOpenCap = 1024;
// Freed spans wait this long (in count, in address space and in bytes
// still resident) before reuse.
constexpr std::size_t kQuarantineCount = 4096;
constexpr std::size_t kQuarantineBytes = std::size_t(4) << 30;
constexpr std::size_t kQuarantineResident = std::size_t(256) << 20;
// Freed spans at least this large give their pages back at once; smaller
// ones keep them, so a call's scratch of a few megabytes is not zeroed by
// the kernel again on every call.
constexpr std::size_t kReturnPages = std::size_t(32) << 20;
// Free spans keep their pages up to this many bytes in all: a library
// call's scratch (freed past the quarantine) of a hundred megabytes is
// reused without the kernel zeroing it again on every call.
constexpr std::size_t kFreeResident = std::size_t(256) << 20;

std::size_t page() {
  static const std::size_t p = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return p;
}
std::size_t round_up(std::size_t n, std::size_t a) { return (n + a - 1) / a * a; }

enum : int { st_free = 0, st_live = 1, st_freed = 2 };

struct rec {
  // Fixed once the span exists.
  std::uint32_t id = 0;     // the span's entry in the page table
  std::uintptr_t data = 0;  // first byte of the block (span start + one page)
  std::size_t cap = 0;      // bytes of the span after its guard page
  // Read by the handler while the owner changes them: atomics.
  std::atomic<std::size_t> size{0};
  std::atomic<int> state{st_free};
  std::atomic<int> device{0};
  std::atomic<const void*> where{nullptr};
  std::atomic<bool> open{false};
  std::size_t live_pos = 0;
  bool resident = false;  // freed, its pages still held
};

constexpr unsigned kChunkBits = 12;
constexpr unsigned kChunks = 1u << 16;
std::atomic<rec*> g_chunks[kChunks];

// Every id in the page table has its chunk: the chunk is stored first.
rec* record(std::uint32_t id) {
  rec* c = g_chunks[id >> kChunkBits].load(std::memory_order_acquire);
  if (c == nullptr) __builtin_unreachable();
  return c + (id & ((1u << kChunkBits) - 1));
}

struct arena_t {
  char* base = nullptr;
  std::size_t bytes = 0;
  std::atomic<std::uint32_t>* owner = nullptr;  // per page: span id + 1, kGuardBit on its guard
  std::atomic<std::uintptr_t> used{0};          // end of the spans made so far
};
arena_t g_arena;

struct registry {
  std::mutex mu;
  std::uint32_t nspans = 0;
  std::vector<std::uint32_t> live;
  std::size_t bytes = 0;
  std::vector<std::uint32_t> free_by_class[64];
  std::deque<std::uint32_t> quarantine;
  std::size_t quarantine_bytes = 0;
  std::size_t quarantine_resident = 0;
  std::size_t free_resident = 0;
  std::map<std::uintptr_t, std::size_t> host_blocks;  // cudaMallocHost
  std::map<std::uintptr_t, std::size_t> registered;   // cudaHostRegister
  int users = 0;                                      // kernels and copies running
  int malloc_countdown = 0;
  int memcpy_countdown = 0;
};
// Never destroyed: a pool worker may still free memory while the program
// exits.
registry& reg() {
  static registry* r = new registry;
  return *r;
}

std::atomic<std::uint32_t> g_opened[kOpenCap];
std::atomic<unsigned> g_nopened{0};
std::atomic<bool> g_all_open{false};

std::atomic<bool> g_fence{[] {
  const char* v = std::getenv("KELCUDA_HOSTEMU_FENCE");
  return v == nullptr || v[0] != '0';
}()};
std::atomic<bool> g_uninit_pattern{[] {
  const char* v = std::getenv("KELCUDA_HOSTEMU_UNINIT");
  return v != nullptr && v[0] == '1';
}()};

bool reserve_arena() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Address space only: nothing is committed until a block is touched.
    for (std::size_t bytes = std::size_t(1) << 38; bytes >= (std::size_t(1) << 32); bytes /= 2) {
#ifdef KELCU_HOSTEMU_ASAN
      const int prot = PROT_READ | PROT_WRITE;
#else
      const int prot = PROT_NONE;
#endif
      void* m = mmap(nullptr, bytes + kHuge, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (m == MAP_FAILED) continue;
      const std::size_t pages = bytes / page();
      void* o = mmap(nullptr, pages * sizeof(std::uint32_t), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (o == MAP_FAILED) {
        munmap(m, bytes + kHuge);
        continue;
      }
      char* b = reinterpret_cast<char*>(round_up(reinterpret_cast<std::uintptr_t>(m), kHuge));
      g_arena.base = b;
      g_arena.bytes = bytes;
      g_arena.owner = static_cast<std::atomic<std::uint32_t>*>(o);
      g_arena.used.store(reinterpret_cast<std::uintptr_t>(b));
      return;
    }
  });
  return g_arena.base != nullptr;
}

std::size_t data_pages_bytes(std::size_t size) { return round_up(size == 0 ? 1 : size, page()); }

// Access to a block's pages: page protection, or poison under ASan.
bool protect(std::uintptr_t p, std::size_t n, bool open) {
#ifdef KELCU_HOSTEMU_ASAN
  if (open)
    ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(p), n);
  else
    ASAN_POISON_MEMORY_REGION(reinterpret_cast<void*>(p), n);
  return true;
#else
  return mprotect(reinterpret_cast<void*>(p), n, open ? PROT_READ | PROT_WRITE : PROT_NONE) == 0;
#endif
}
// A live block's bytes. Under ASan only the requested ones: the tail stays
// poisoned, so ASan itself names a touch there.
bool open_block_pages(const rec& b) {
#ifdef KELCU_HOSTEMU_ASAN
  ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(b.data), b.size.load());
  return true;
#else
  return protect(b.data, data_pages_bytes(b.size.load(std::memory_order_relaxed)), true);
#endif
}
bool close_block_pages(const rec& b) { return protect(b.data, data_pages_bytes(b.size.load()), false); }

bool open_whole_arena() {
  g_all_open.store(true);
  const std::uintptr_t b = reinterpret_cast<std::uintptr_t>(g_arena.base);
  return protect(b, g_arena.used.load() - b, true);
}

// The span of a new block of `cap` bytes; caller holds the lock.
std::uint32_t make_span(registry& r, std::size_t cap) {
  if (!reserve_arena()) return 0;
  const std::uint32_t id = r.nspans + 1;
  if ((id >> kChunkBits) >= kChunks) return 0;
  if (g_chunks[id >> kChunkBits].load() == nullptr) {
    rec* c = new (std::nothrow) rec[std::size_t(1) << kChunkBits];
    if (c == nullptr) return 0;
    g_chunks[id >> kChunkBits].store(c, std::memory_order_release);
  }
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(g_arena.base) + g_arena.bytes;
  std::uintptr_t guard = g_arena.used.load();
  // Blocks of 2 MiB and more start on a 2 MiB boundary and ask for huge
  // pages: opening and closing one changes a few entries, not one per page.
  if (cap >= kHuge) guard = round_up(guard + page(), kHuge) - page();
  if (guard + page() + cap > end || guard + page() + cap < guard) return 0;
  rec& b = *record(id);
  b.id = id;
  b.data = guard + page();
  b.cap = cap;
  const std::size_t first = (guard - reinterpret_cast<std::uintptr_t>(g_arena.base)) / page();
  for (std::size_t k = 0; k <= cap / page(); ++k)
    g_arena.owner[first + k].store(k == 0 ? (id | kGuardBit) : id, std::memory_order_release);
  g_arena.used.store(b.data + cap);
#ifdef KELCU_HOSTEMU_ASAN
  protect(guard, page() + cap, false);
#else
  if (cap >= kHuge) madvise(reinterpret_cast<void*>(b.data), cap, MADV_HUGEPAGE);
  if (g_all_open.load()) protect(guard, page() + cap, false);
#endif
  r.nspans = id;
  return id;
}

int class_of(std::size_t cap) {
  int c = 0;
  while ((page() << c) < cap) ++c;
  return c;
}

// Opens block id for device code, once per opening.
bool open_id(std::uint32_t id) {
  rec& b = *record(id);
  // Another thread opens it: the access is retried until that is done,
  // without a second change of the same pages.
  if (b.open.exchange(true)) return true;
  // The arena is open whole already, up to where it ended then.
  if (g_all_open.load()) return open_block_pages(b);
  const unsigned k = g_nopened.fetch_add(1);
  if (k < kOpenCap)
    g_opened[k].store(id, std::memory_order_relaxed);
  else
    return open_whole_arena();
  if (open_block_pages(b)) return true;
  // Out of mappings: every block opens at once, one mapping again.
  return open_whole_arena();
}

// The tail of an open block still holds its pattern; else reported.
bool tail_intact(const rec& b, const char* kernel) {
  const std::size_t size = b.size.load();
  const std::size_t end = data_pages_bytes(size);
#ifdef KELCU_HOSTEMU_ASAN
  (void)kernel;
  (void)end;
  return true;  // ASan names touches of the poisoned tail itself
#else
  const unsigned char* p = reinterpret_cast<const unsigned char*>(b.data);
  static const std::vector<unsigned char> pattern(65536, kTailByte);
  if (end - size <= pattern.size() && std::memcmp(p + size, pattern.data(), end - size) == 0) return true;
  std::size_t lo = end, hi = size;
  for (std::size_t k = size; k < end; ++k)
    if (p[k] != kTailByte) {
      lo = std::min(lo, k);
      hi = k + 1;
    }
  if (lo == end) return true;
  const void* where = b.where.load();
  char wb[256];
  std::fprintf(stderr,
               "kelcuda hostemu: kernel %s wrote past the end of a device allocation of %zu bytes at %p (allocated "
               "from %p %s): bytes %zu to %zu past its end changed\n",
               kernel != nullptr ? kernel : "?", size, reinterpret_cast<void*>(b.data), where,
               where_text(where, wb, sizeof wb), lo - size, hi - size - 1);
  std::memset(const_cast<unsigned char*>(p) + size, kTailByte, end - size);
  return false;
#endif
}

// Caller holds the lock and no device code runs: everything opened closes.
bool close_opened(registry& r, const char* kernel) {
  bool ok = true;
  if (!g_fence.load()) {
    // Blocks stay open; only their tails are checked.
    for (std::uint32_t id : r.live) ok = tail_intact(*record(id), kernel) && ok;
    return ok;
  }
  const unsigned n = std::min(g_nopened.load(), kOpenCap);
  if (g_all_open.load() || g_nopened.load() > kOpenCap) {
    for (std::uint32_t id : r.live) {
      rec& b = *record(id);
      ok = tail_intact(b, kernel) && ok;
      b.open.store(false);
    }
    const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(g_arena.base);
    protect(base, g_arena.used.load() - base, false);
    for (unsigned k = 0; k < n; ++k) record(g_opened[k].load())->open.store(false);
    g_all_open.store(false);
  } else {
    for (unsigned k = 0; k < n; ++k) {
      rec& b = *record(g_opened[k].load());
      if (b.state.load() == st_live) {
        ok = tail_intact(b, kernel) && ok;
        close_block_pages(b);
      }
      b.open.store(false);
    }
  }
  g_nopened.store(0);
  return ok;
}

// The live block holding p (or whose end p is, with end_ok); caller holds
// the lock or accepts a racing view.
rec* live_holding(const void* p, bool end_ok = false) {
  if (!arena_holds(p)) return nullptr;
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  std::uint32_t o = g_arena.owner[(a - reinterpret_cast<std::uintptr_t>(g_arena.base)) / page()].load();
  if (o == 0) return nullptr;
  if (o & kGuardBit) {
    // One past the end of a block whose size is a multiple of pages.
    if (!end_ok || a % page() != 0) return nullptr;
    o = g_arena.owner[(a - reinterpret_cast<std::uintptr_t>(g_arena.base)) / page() - 1].load();
    if (o == 0 || (o & kGuardBit)) return nullptr;
  }
  rec* b = record(o);
  if (b->state.load() != st_live) return nullptr;
  const std::size_t off = a - b->data, size = b->size.load();
  return a >= b->data && (off < size || (end_ok && off == size)) ? b : nullptr;
}

// [p, p + n) lies inside one live block.
bool inside_live(const void* p, std::size_t n) {
  rec* b = live_holding(p);
  return b != nullptr && n <= b->size.load() - (reinterpret_cast<std::uintptr_t>(p) - b->data);
}

void fill_new_block(rec& b) {
  const std::size_t size = b.size.load(), end = data_pages_bytes(size);
  char* p = reinterpret_cast<char*>(b.data);
  protect(b.data, end, true);
  if (g_uninit_pattern.load(std::memory_order_relaxed)) {
    // A signalling NaN in every float word: reading memory nobody wrote
    // shows up in the results.
    const std::uint32_t w = 0x7fa5a5a5u;
    for (std::size_t k = 0; k < size; k += 4) std::memcpy(p + k, &w, size - k < 4 ? size - k : 4);
  }
  std::memset(p + size, kTailByte, end - size);
#ifdef KELCU_HOSTEMU_ASAN
  protect(b.data + size, b.cap - size, false);
  if (g_fence.load()) protect(b.data, size, false);
#else
  if (g_fence.load()) protect(b.data, end, false);
#endif
}

void live_add(registry& r, std::uint32_t id) {
  rec& b = *record(id);
  b.live_pos = r.live.size();
  r.live.push_back(id);
}
void live_remove(registry& r, std::uint32_t id) {
  rec& b = *record(id);
  const std::uint32_t last = r.live.back();
  r.live[b.live_pos] = last;
  record(last)->live_pos = b.live_pos;
  r.live.pop_back();
}

// A free span keeps its pages while the free spans' resident bytes allow.
void make_free(registry& r, rec& o) {
  if (o.resident && r.free_resident + o.cap <= kFreeResident) {
    r.free_resident += o.cap;
  } else {
    if (o.resident) madvise(reinterpret_cast<void*>(o.data), o.cap, MADV_DONTNEED);
    o.resident = false;
  }
  o.state.store(st_free);
  r.free_by_class[class_of(o.cap)].push_back(o.id);
}

// A freed block: closed, and quarantined (its pages given back when large),
// or free at once when the library freed its own scratch; the oldest
// quarantined spans become free.
void release(registry& r, std::uint32_t id, bool quarantine = true) {
  rec& b = *record(id);
  r.bytes -= b.size.load();
  live_remove(r, id);
  b.state.store(st_freed);
  protect(b.data, b.cap, false);
  if (!quarantine) {
    b.resident = true;
    make_free(r, b);
    return;
  }
  b.resident = b.cap < kReturnPages;
  if (!b.resident) madvise(reinterpret_cast<void*>(b.data), b.cap, MADV_DONTNEED);
  r.quarantine.push_back(id);
  r.quarantine_bytes += b.cap;
  if (b.resident) r.quarantine_resident += b.cap;
  while (r.quarantine.size() > kQuarantineCount || r.quarantine_bytes > kQuarantineBytes ||
         r.quarantine_resident > kQuarantineResident) {
    rec& o = *record(r.quarantine.front());
    r.quarantine.pop_front();
    r.quarantine_bytes -= o.cap;
    if (o.resident) r.quarantine_resident -= o.cap;
    make_free(r, o);
  }
}

bool countdown_hits(int& c) {
  if (c <= 0) return false;
  return --c == 0;
}

// Copies and memsets of many megabytes go in pieces to the pool, when it
// is free: one thread does not reach the memory's bandwidth.
constexpr std::size_t kBulkPiece = std::size_t(2) << 20;
constexpr std::size_t kBulkMin = std::size_t(8) << 20;
struct bulk_job {
  char* dst;
  const char* src;  // null for a memset
  int value;
  std::size_t count;
};
void bulk_pieces(void* ctx, std::atomic<unsigned long long>& next, unsigned long long n) {
  const bulk_job& j = *static_cast<const bulk_job*>(ctx);
  for (unsigned long long k; (k = next.fetch_add(1)) < n;) {
    const std::size_t off = k * kBulkPiece, len = std::min(kBulkPiece, j.count - off);
    if (j.src != nullptr)
      std::memcpy(j.dst + off, j.src + off, len);
    else
      std::memset(j.dst + off, j.value, len);
  }
}
// Overlapping sides of a copy stay on one thread (memmove's order).
void bulk(bulk_job j) {
  const auto d = reinterpret_cast<std::uintptr_t>(j.dst), s = reinterpret_cast<std::uintptr_t>(j.src);
  const bool apart = j.src == nullptr || d + j.count <= s || s + j.count <= d;
  const unsigned long long pieces = (j.count + kBulkPiece - 1) / kBulkPiece;
  if (j.count >= kBulkMin && apart && !serial_launches() &&
      kelcuda::detail::thread_pool::get().try_run(pool_threads(), bulk_pieces, &j, pieces))
    return;
  if (j.src != nullptr)
    std::memmove(j.dst, j.src, j.count);
  else
    std::memset(j.dst, j.value, j.count);
}

// A copy or memset opens just the blocks it touches; caller holds the lock.
class copy_access {
 public:
  copy_access(registry& r, const void* a, const void* b) : r_(r) {
    ++r_.users;
    for (const void* p : {a, b})
      if (rec* blk = live_holding(p)) open_id(blk->id);
  }
  ~copy_access() {
    if (--r_.users == 0) close_opened(r_, nullptr);
  }
  copy_access(const copy_access&) = delete;
  copy_access& operator=(const copy_access&) = delete;

 private:
  registry& r_;
};

std::atomic<bool> g_leaks_found{false};
bool leak_check() {
  static const bool on = [] {
    const char* v = std::getenv("KELCUDA_HOSTEMU_LEAKCHECK");
    return v != nullptr && v[0] == '1';
  }();
  return on;
}

void fork_prepare() { reg().mu.lock(); }
void fork_parent() { reg().mu.unlock(); }
void fork_child() {
  reg().mu.unlock();
  after_fork_in_child();
}

}  // namespace

const char* where_text(const void* where, char* buf, std::size_t n) {
  Dl_info dl{};
  if (where == nullptr || dladdr(where, &dl) == 0) return "?";
  if (dl.dli_sname != nullptr) return dl.dli_sname;
  if (dl.dli_fname == nullptr) return "?";
  // No symbol: the module and the offset, for addr2line.
  const char* base = std::strrchr(dl.dli_fname, '/');
  std::snprintf(buf, n, "%s+0x%zx", base != nullptr ? base + 1 : dl.dli_fname,
                static_cast<std::size_t>(static_cast<const char*>(where) - static_cast<const char*>(dl.dli_fbase)));
  return buf;
}

bool arena_holds(const void* p) {
  const auto a = reinterpret_cast<std::uintptr_t>(p), b = reinterpret_cast<std::uintptr_t>(g_arena.base);
  // One page past the last span too: the last block's end has no guard
  // page of a next span after it yet.
  return g_arena.base != nullptr && a >= b && a < g_arena.used.load(std::memory_order_relaxed) + page();
}

site locate(const void* p) {
  site s;
  if (!arena_holds(p)) return s;
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  const std::size_t pg = (a - reinterpret_cast<std::uintptr_t>(g_arena.base)) / page();
  auto fill = [&](const rec& b) {
    s.base = b.data;
    s.size = b.size.load(std::memory_order_relaxed);
    s.where = b.where.load(std::memory_order_relaxed);
    s.device = b.device.load(std::memory_order_relaxed);
  };
  const std::uint32_t o = g_arena.owner[pg].load(std::memory_order_relaxed);
  if (o == 0) {
    // The page after the last span: its block has no next guard page yet.
    const std::uint32_t po = pg > 0 ? g_arena.owner[pg - 1].load(std::memory_order_relaxed) : 0;
    if (po == 0 || (po & kGuardBit)) return s;
    const rec& prev = *record(po);
    fill(prev);
    s.kind = prev.state.load() == st_freed ? site_kind::freed : site_kind::past_end;
    s.distance = a - prev.data - s.size;
    return s;
  }
  if (o & kGuardBit) {
    // A guard page lies between two blocks: the nearer one is named.
    const rec& next = *record(o & ~kGuardBit);
    const std::uint32_t po = pg > 0 ? g_arena.owner[pg - 1].load(std::memory_order_relaxed) : 0;
    const rec* prev = po != 0 && !(po & kGuardBit) ? record(po) : nullptr;
    const std::size_t before = next.data - a;
    if (prev != nullptr && prev->state.load() != st_free) {
      const std::uintptr_t pend = prev->data + prev->size.load(std::memory_order_relaxed);
      if (a >= pend && a - pend < before) {
        fill(*prev);
        s.kind = prev->state.load() == st_freed ? site_kind::freed : site_kind::past_end;
        s.distance = a - pend;
        return s;
      }
    }
    fill(next);
    const int st = next.state.load();
    s.kind = st == st_live ? site_kind::before_start : st == st_freed ? site_kind::freed : site_kind::free_span;
    s.distance = before;
    return s;
  }
  const rec& b = *record(o);
  fill(b);
  const int st = b.state.load();
  if (st == st_freed) {
    s.kind = site_kind::freed;
    s.distance = a - b.data;
  } else if (st == st_free) {
    s.kind = site_kind::free_span;
  } else if (a - b.data < s.size) {
    s.kind = site_kind::data;
    s.distance = a - b.data;
  } else {
    s.kind = a - b.data < data_pages_bytes(s.size) ? site_kind::slack : site_kind::past_end;
    s.distance = a - b.data - s.size;
  }
  return s;
}

bool open_on_touch(const void* p) {
  if (!arena_holds(p)) return false;
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  const std::uint32_t o =
      g_arena.owner[(a - reinterpret_cast<std::uintptr_t>(g_arena.base)) / page()].load(std::memory_order_relaxed);
  if (o == 0 || (o & kGuardBit)) return false;
  rec& b = *record(o);
  if (b.state.load() != st_live) return false;
  if (a - b.data >= data_pages_bytes(b.size.load(std::memory_order_relaxed))) return false;
  return open_id(o);
}

void device_code_begin(bool open_all, const void* const* ptrs, int nptrs) {
  registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  // Without our fault handler no first touch can open a block.
  if (open_all && g_fence.load()) open_whole_arena();
  // The blocks of the pointer arguments open now: a fault of every worker
  // at its first touch costs more than one change of their pages.
  if (g_fence.load())
    for (int k = 0; k < nptrs; ++k) open_on_touch(ptrs[k]);
#ifdef KELCU_HOSTEMU_ASAN
  // No fault opens a block under ASan: the live ones open now.
  if (r.users == 0 && g_fence.load()) {
    if (r.live.size() > kOpenCap)
      open_whole_arena();
    else
      for (std::uint32_t id : r.live) open_id(id);
  }
#endif
  ++r.users;
}

bool device_code_end(const char* kernel) {
  registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  if (--r.users == 0) return close_opened(r, kernel);
  return true;
}

arg_fault check_argument(const void* p, int device, site* s) {
  if (p == nullptr) return arg_fault::none;
  if (rec* b = live_holding(p, true)) {
    if (b->device.load() == device) return arg_fault::none;
    *s = locate(p);
    return arg_fault::other_device;
  }
  {
    registry& r = reg();
    std::lock_guard<std::mutex> lk(r.mu);
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    // Pinned and registered host memory are mapped for kernels.
    for (const auto* m : {&r.host_blocks, &r.registered}) {
      auto h = m->upper_bound(a);
      if (h != m->begin()) {
        --h;
        if (a - h->first <= h->second) return arg_fault::none;
      }
    }
  }
  *s = locate(p);
  return s->kind == site_kind::freed ? arg_fault::freed : arg_fault::outside;
}

__thread char* t_shared_span_lo = nullptr;
__thread char* t_shared_span_hi = nullptr;

namespace {
// A host thread's shared memory, the dynamic window and the static slots,
// comes from one reservation, so an address tells at once whether it is the
// running block's shared memory (t_shared_span_lo/hi). Its parts are
// unmapped with it, whatever the order the thread's destructors run in.
constexpr std::size_t kSharedSpan = std::size_t{64} << 20;
struct shared_span {
  char* base = nullptr;
  std::size_t used = 0;
  ~shared_span() {
    if (base == nullptr) return;
    t_shared_span_lo = t_shared_span_hi = nullptr;
    munmap(base, kSharedSpan);
  }
};
thread_local shared_span t_span;

// bytes (whole pages) of the reservation, inaccessible; null when it is
// used up or cannot be made.
char* span_take(std::size_t bytes) {
  if (t_span.base == nullptr) {
    void* m = mmap(nullptr, kSharedSpan, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    t_span.base = static_cast<char*>(m);
    t_shared_span_lo = t_span.base;
    t_shared_span_hi = t_span.base + kSharedSpan;
  }
  if (kSharedSpan - t_span.used < bytes) return nullptr;
  char* p = t_span.base + t_span.used;
  t_span.used += bytes;
  return p;
}

struct shared_area {
  char* base = nullptr;  // [guard][area][guard]
  std::size_t area = 0;
  bool own = false;  // a mapping of its own, outside the reservation
  ~shared_area() {
    if (base != nullptr && own) munmap(base, area + 2 * page());
  }
};
thread_local shared_area t_shared;
__thread char* t_shared_lo __attribute__((tls_model("initial-exec"))) = nullptr;
__thread char* t_shared_hi __attribute__((tls_model("initial-exec"))) = nullptr;
}  // namespace

void* shared_window(std::size_t bytes) {
  if (t_shared.base == nullptr) {
    const std::size_t area = round_up(kMaxDynamicShared, page());
    void* m = span_take(area + 2 * page());
    const bool own = m == nullptr;
    if (own) m = mmap(nullptr, area + 2 * page(), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED || mprotect(static_cast<char*>(m) + page(), area, PROT_READ | PROT_WRITE) != 0) {
      std::fprintf(stderr, "kelcuda hostemu: no memory for a block's shared memory\n");
      std::abort();
    }
    t_shared.own = own;
    t_shared.base = static_cast<char*>(m);
    t_shared.area = area;
    t_shared_lo = t_shared.base + page();
    t_shared_hi = t_shared_lo + area;
  }
  // The window ends where the area does (rounded to the alignment a GPU
  // gives it), so the first byte past the request is close to the guard.
  return t_shared_hi - round_up(bytes, 16);
}

bool shared_guard_hit(const void* p, std::size_t* past) {
  const char* a = static_cast<const char*>(p);
  if (t_shared_lo == nullptr) return false;
  if (a >= t_shared_hi && a < t_shared_hi + page()) {
    *past = static_cast<std::size_t>(a - t_shared_hi);
    return true;
  }
  if (a >= t_shared_lo - page() && a < t_shared_lo) {
    *past = static_cast<std::size_t>(t_shared_lo - a);
    return true;
  }
  return false;
}

namespace {
// The static shared variables of the kernels this host thread ran, each at
// the end of its own pages with an inaccessible page after it.
struct static_slot {
  char* map;
  std::size_t bytes;  // the mapping, guard included
  const char* lo;     // the variable
  const char* hi;     // its end: the guard's start when the alignment allows
  const char* name;
  bool own;  // a mapping of its own, outside the reservation
};
struct static_slots {
  static constexpr unsigned kMax = 512;
  static_slot slot[kMax];
  std::atomic<unsigned> n{0};
};
struct static_slots_holder {
  static_slots* p = nullptr;
  ~static_slots_holder();
};
thread_local static_slots_holder t_static_holder;
// The handler reads the table through this pointer alone.
__thread static_slots* t_static __attribute__((tls_model("initial-exec"))) = nullptr;
static_slots_holder::~static_slots_holder() {
  if (p == nullptr) return;
  t_static = nullptr;
  for (unsigned k = 0; k < p->n.load(); ++k)
    if (p->slot[k].own) munmap(p->slot[k].map, p->slot[k].bytes);
  delete p;
}
}  // namespace

void* static_shared_slot(std::size_t bytes, std::size_t align, const char* name) {
  if (align == 0 || (align & (align - 1)) != 0) align = 16;
  if (t_static == nullptr) t_static = t_static_holder.p = new static_slots;
  static_slots& t = *t_static;
  const std::size_t area = round_up(bytes + align, page());
  void* m = MAP_FAILED;
  bool own = false;
  if (t.n.load(std::memory_order_relaxed) < static_slots::kMax) {
    // In the reservation, its guard left inaccessible; else a mapping of
    // its own.
    if (char* r = span_take(area + page())) {
      if (mprotect(r, area, PROT_READ | PROT_WRITE) == 0) m = r;
    } else {
      own = true;
      m = mmap(nullptr, area + page(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (m != MAP_FAILED && mprotect(static_cast<char*>(m) + area, page(), PROT_NONE) != 0) {
        munmap(m, area + page());
        m = MAP_FAILED;
      }
    }
  }
  if (m == MAP_FAILED) {
    // Past the table or without mappings: plain storage, unguarded.
    void* plain = ::operator new(bytes == 0 ? 1 : bytes, std::align_val_t(align), std::nothrow);
    if (plain == nullptr) {
      std::fprintf(stderr, "kelcuda hostemu: no memory for the static shared variable %s\n", name);
      std::abort();
    }
    return plain;
  }
  char* end = static_cast<char*>(m) + area;
  char* lo = reinterpret_cast<char*>(reinterpret_cast<std::uintptr_t>(end - bytes) & ~(align - 1));
  const unsigned k = t.n.load(std::memory_order_relaxed);
  t.slot[k] = static_slot{static_cast<char*>(m), area + page(), lo, lo + bytes, name, own};
  t.n.store(k + 1, std::memory_order_release);
  return lo;
}

#ifdef KELCU_HOSTEMU_TSAN
void static_shared_release(void* at) { __tsan_release(at); }
void static_shared_acquire(void* at) { __tsan_acquire(at); }
#endif

bool static_shared_hit(const void* p, std::size_t* past, std::size_t* size, const char** name) {
  const static_slots* t = t_static;
  if (t == nullptr) return false;
  const char* a = static_cast<const char*>(p);
  const unsigned n = t->n.load(std::memory_order_acquire);
  for (unsigned k = 0; k < n; ++k) {
    const static_slot& s = t->slot[k];
    const char* guard = s.map + s.bytes - page();
    if (a >= guard && a < guard + page()) {
      *past = static_cast<std::size_t>(a - s.hi);
      *size = static_cast<std::size_t>(s.hi - s.lo);
      *name = s.name;
      return true;
    }
  }
  return false;
}

void list_live_blocks(const char* when, int device) {
  registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  std::vector<std::uint32_t> listed;
  for (std::uint32_t id : r.live)
    if (device < 0 || record(id)->device.load() == device) listed.push_back(id);
  if (listed.empty()) return;
  std::fprintf(stderr, "kelcuda hostemu: %zu device allocation%s still live %s:\n", listed.size(),
               listed.size() == 1 ? "" : "s", when);
  for (std::uint32_t id : listed) {
    const rec& b = *record(id);
    const void* where = b.where.load();
    char wb[256];
    std::fprintf(stderr, "  %zu bytes at %p on device %d, allocated from %p %s\n", b.size.load(),
                 reinterpret_cast<void*>(b.data), b.device.load(), where, where_text(where, wb, sizeof wb));
  }
  g_leaks_found.store(true);
}

std::size_t release_device(int device, bool list) {
  if (list && leak_check()) list_live_blocks("at cudaDeviceReset", device);
  registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  std::vector<std::uint32_t> mine;
  for (std::uint32_t id : r.live)
    if (record(id)->device.load() == device) mine.push_back(id);
  for (std::uint32_t id : mine) release(r, id);
  return mine.size();
}

void after_fork_in_child() {
  registry& r = reg();
  // Device code that ran on other threads of the parent ran no further.
  if (r.users != 0) {
    r.users = 0;
    close_opened(r, nullptr);
  }
}

namespace {
void leak_report_at_exit() {
  list_live_blocks("at exit", -1);
  if (g_leaks_found.load()) {
    std::fflush(nullptr);
    _exit(1);
  }
}
void register_process_hooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    pthread_atfork(fork_prepare, fork_parent, fork_child);
    if (leak_check()) std::atexit(leak_report_at_exit);
  });
}
}  // namespace

}  // namespace detail

std::size_t live_blocks() {
  detail::registry& r = detail::reg();
  std::lock_guard<std::mutex> lk(r.mu);
  return r.live.size();
}

std::size_t live_bytes() {
  detail::registry& r = detail::reg();
  std::lock_guard<std::mutex> lk(r.mu);
  return r.bytes;
}

int device_of(const void* ptr) {
  detail::rec* b = detail::live_holding(ptr);
  return b != nullptr ? b->device.load() : -1;
}

void fail_malloc(int n) {
  detail::registry& r = detail::reg();
  std::lock_guard<std::mutex> lk(r.mu);
  r.malloc_countdown = n > 0 ? n : 0;
}

void fail_memcpy(int n) {
  detail::registry& r = detail::reg();
  std::lock_guard<std::mutex> lk(r.mu);
  r.memcpy_countdown = n > 0 ? n : 0;
}

bool fault_armed() {
  detail::registry& r = detail::reg();
  std::lock_guard<std::mutex> lk(r.mu);
  return r.malloc_countdown > 0 || r.memcpy_countdown > 0;
}

void set_uninit_pattern(bool on) { detail::g_uninit_pattern.store(on); }

void set_fence(bool on) {
  detail::registry& r = detail::reg();
  std::lock_guard<std::mutex> lk(r.mu);
  if (on == detail::g_fence.load()) return;
  if (r.users == 0)
    for (std::uint32_t id : r.live) {
      detail::rec& b = *detail::record(id);
      if (on)
        detail::close_block_pages(b);
      else
        detail::open_block_pages(b);
    }
  detail::g_fence.store(on);
}
bool fence() { return detail::g_fence.load(); }

namespace detail {
void fence_open_all() {
  ++t_device_code;
  device_code_begin();
}
void fence_close_all() {
  device_code_end("as_thread");
  --t_device_code;
}
// Where each side of a copy of extents dn and sn really is, against what
// the kind says: a device side outside every live block is an invalid
// value; a host side that is device memory is the wrong direction. The
// caller holds the lock.
cudaError_t check_sides(void* dst, std::size_t dn, const void* src, std::size_t sn, cudaMemcpyKind kind) {
  if (!dst || !src) return cudaErrorInvalidValue;
  const bool dst_in = inside_live(dst, 1), src_in = inside_live(src, 1);
  bool dst_dev = false, src_dev = false;
  switch (kind) {
    case cudaMemcpyHostToHost: break;
    case cudaMemcpyHostToDevice: dst_dev = true; break;
    case cudaMemcpyDeviceToHost: src_dev = true; break;
    case cudaMemcpyDeviceToDevice: dst_dev = src_dev = true; break;
    case cudaMemcpyDefault:
      dst_dev = dst_in;
      src_dev = src_in;
      break;
    default: return cudaErrorInvalidMemcpyDirection;
  }
  if ((dst_dev && !inside_live(dst, dn)) || (src_dev && !inside_live(src, sn))) return cudaErrorInvalidValue;
  if ((!dst_dev && dst_in) || (!src_dev && src_in)) return cudaErrorInvalidMemcpyDirection;
  return cudaSuccess;
}

bool device_buffer(const void* p, std::size_t bytes) {
  registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  rec* b = live_holding(p);
  return b != nullptr && b->device.load() == current_device() &&
         bytes <= b->size.load() - (reinterpret_cast<std::uintptr_t>(p) - b->data);
}
bool device_accessible(const void* p) {
  site s;
  return check_argument(p, current_device(), &s) == arg_fault::none;
}
}  // namespace detail

}  // namespace hostemu
}  // namespace kelcuda

using kelcuda::hostemu::detail::fail;
using kelcuda::hostemu::detail::reg;
using kelcuda::hostemu::detail::registry;

cudaError_t cudaMalloc(void** ptr, std::size_t size) {
  namespace d = kelcuda::hostemu::detail;
  const void* where = __builtin_return_address(0);
  if (!ptr) return fail(cudaErrorInvalidValue);
  if (cudaError_t e = d::device_ready()) return fail(e);
  d::register_process_hooks();
  d::install_fault_handler();
  registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  if (d::countdown_hits(r.malloc_countdown)) return fail(cudaErrorMemoryAllocation);
  if (size == 0) {
    *ptr = nullptr;
    return cudaSuccess;
  }
  if (size > (std::size_t(1) << 62)) return fail(cudaErrorMemoryAllocation);
  const std::size_t need = d::round_up(size, d::page());
  const int cls = d::class_of(need);
  std::uint32_t id = 0;
  auto& freelist = r.free_by_class[cls];
  if (!freelist.empty()) {
    id = freelist.back();
    freelist.pop_back();
    d::rec& f = *d::record(id);
    if (f.resident) r.free_resident -= f.cap;
    f.resident = false;
  } else {
    id = d::make_span(r, d::page() << cls);
    if (id == 0) return fail(cudaErrorMemoryAllocation);
  }
  d::rec& b = *d::record(id);
  b.size.store(size);
  b.device.store(d::current_device());
  b.where.store(where);
  b.open.store(false);
  d::fill_new_block(b);
  b.state.store(d::st_live, std::memory_order_release);
  d::live_add(r, id);
  r.bytes += size;
  *ptr = reinterpret_cast<void*>(b.data);
  return cudaSuccess;
}

namespace kelcuda {
namespace hostemu {
namespace detail {
namespace {
cudaError_t free_block(void* ptr, bool quarantine) {
  namespace d = kelcuda::hostemu::detail;
  // Without a device the runtime cannot start, whatever the pointer. After
  // a kernel fault the call fails, but the block is released all the same,
  // as the context that held it is lost.
  const cudaError_t ready = d::device_ready();
  if (ready != cudaSuccess && kelcuda::hostemu::sticky_error() == cudaSuccess) return fail(ready);
  if (!ptr) return ready == cudaSuccess ? cudaSuccess : fail(ready);
  registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  d::rec* b = d::live_holding(ptr);
  if (b == nullptr || b->data != reinterpret_cast<std::uintptr_t>(ptr))
    return fail(ready != cudaSuccess ? ready : cudaErrorInvalidValue);
  d::release(r, b->id, quarantine);
  return ready == cudaSuccess ? cudaSuccess : fail(ready);
}
}  // namespace

cudaError_t free_scratch(void* ptr) { return free_block(ptr, false); }
}  // namespace detail
}  // namespace hostemu
}  // namespace kelcuda

cudaError_t cudaFree(void* ptr) { return kelcuda::hostemu::detail::free_block(ptr, true); }

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
  namespace d = kelcuda::hostemu::detail;
  if (cudaError_t e = d::device_ready()) return fail(e);
  registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  if (d::countdown_hits(r.memcpy_countdown)) return fail(cudaErrorInvalidValue);
  if (count == 0) return cudaSuccess;
  if (cudaError_t e = d::check_sides(dst, count, src, count, kind)) return fail(e);
  d::copy_access open(r, dst, src);
  d::bulk({static_cast<char*>(dst), static_cast<const char*>(src), 0, count});
  return cudaSuccess;
}

cudaError_t cudaMemset(void* ptr, int value, std::size_t count) {
  namespace d = kelcuda::hostemu::detail;
  if (cudaError_t e = d::device_ready()) return fail(e);
  registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  if (count == 0) return cudaSuccess;
  if (!d::inside_live(ptr, count)) return fail(cudaErrorInvalidValue);
  d::copy_access open(r, ptr, nullptr);
  d::bulk({static_cast<char*>(ptr), nullptr, value, count});
  return cudaSuccess;
}

cudaError_t cudaMallocHost(void** ptr, std::size_t size) { return cudaHostAlloc(ptr, size, cudaHostAllocDefault); }

cudaError_t cudaHostAlloc(void** ptr, std::size_t size, unsigned flags) {
  namespace d = kelcuda::hostemu::detail;
  if (!ptr || flags > 0xf) return fail(cudaErrorInvalidValue);
  if (cudaError_t e = d::device_ready()) return fail(e);
  if (size == 0) {
    *ptr = nullptr;
    return cudaSuccess;
  }
  void* p = ::operator new(size, std::align_val_t(d::kAlign), std::nothrow);
  if (!p) return fail(cudaErrorMemoryAllocation);
  registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  r.host_blocks.emplace(reinterpret_cast<std::uintptr_t>(p), size);
  *ptr = p;
  return cudaSuccess;
}

cudaError_t cudaFreeHost(void* ptr) {
  namespace d = kelcuda::hostemu::detail;
  if (cudaError_t e = d::device_ready()) return fail(e);
  if (!ptr) return cudaSuccess;
  registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  auto it = r.host_blocks.find(reinterpret_cast<std::uintptr_t>(ptr));
  if (it == r.host_blocks.end()) return fail(cudaErrorInvalidValue);
  r.host_blocks.erase(it);
  ::operator delete(ptr, std::align_val_t(d::kAlign));
  return cudaSuccess;
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind, cudaStream_t stream) {
  if (!kelcuda::hostemu::detail::stream_known(stream)) return fail(cudaErrorInvalidResourceHandle);
  return cudaMemcpy(dst, src, count, kind);
}

cudaError_t cudaMemsetAsync(void* ptr, int value, std::size_t count, cudaStream_t stream) {
  if (!kelcuda::hostemu::detail::stream_known(stream)) return fail(cudaErrorInvalidResourceHandle);
  return cudaMemset(ptr, value, count);
}

cudaError_t cudaMemGetInfo(std::size_t* free, std::size_t* total) {
  if (!free || !total) return fail(cudaErrorInvalidValue);
  if (cudaError_t e = kelcuda::hostemu::detail::device_ready()) return fail(e);
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  *total = page * static_cast<std::size_t>(sysconf(_SC_PHYS_PAGES));
  *free = page * static_cast<std::size_t>(sysconf(_SC_AVPHYS_PAGES));
  return cudaSuccess;
}

namespace kelcuda {
namespace hostemu {
namespace detail {
cudaError_t symbol_copy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind, bool to_symbol) {
  if (cudaError_t e = device_ready()) return fail(e);
  if (!dst || !src) return fail(cudaErrorInvalidValue);
  // The symbol side is device memory; the other side follows the kind.
  const bool other_dev = kind == cudaMemcpyDeviceToDevice;
  const bool ok_kind =
      to_symbol ? (kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice || kind == cudaMemcpyDefault)
                : (kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice || kind == cudaMemcpyDefault);
  if (!ok_kind) return fail(cudaErrorInvalidMemcpyDirection);
  registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  if (other_dev && !inside_live(to_symbol ? src : dst, count)) return fail(cudaErrorInvalidValue);
  copy_access open(r, dst, src);
  std::memmove(dst, src, count);
  return cudaSuccess;
}
}  // namespace detail
}  // namespace hostemu
}  // namespace kelcuda

// Registered host memory and pitched copies.
namespace kelcuda {
namespace hostemu {
namespace detail {
namespace {
// The host range holding p in m (a map of start to size), or m.end().
std::map<std::uintptr_t, std::size_t>::const_iterator range_holding(const std::map<std::uintptr_t, std::size_t>& m,
                                                                    const void* p) {
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  auto h = m.upper_bound(a);
  if (h == m.begin()) return m.end();
  --h;
  return a - h->first < h->second ? h : m.end();
}

// Bytes a pitched region of height rows of width bytes spans.
bool pitched_extent(std::size_t pitch, std::size_t width, std::size_t height, std::size_t* extent) {
  if (__builtin_mul_overflow(pitch, height - 1, extent) || __builtin_add_overflow(*extent, width, extent)) return false;
  return true;
}

}  // namespace
}  // namespace detail
}  // namespace hostemu
}  // namespace kelcuda

cudaError_t cudaHostRegister(void* ptr, std::size_t size, unsigned flags) {
  namespace d = kelcuda::hostemu::detail;
  if (cudaError_t e = d::device_ready()) return fail(e);
  if (!ptr || size == 0 || flags > 0xf) return fail(cudaErrorInvalidValue);
  const auto a = reinterpret_cast<std::uintptr_t>(ptr);
  if (a + size < a) return fail(cudaErrorInvalidValue);
  registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  if (d::inside_live(ptr, 1)) return fail(cudaErrorInvalidValue);
  // No overlap with a range registered or pinned before.
  for (const auto* m : {&r.host_blocks, &r.registered}) {
    auto h = m->lower_bound(a + size);
    if (h != m->begin()) {
      --h;
      if (h->first + h->second > a) return fail(cudaErrorHostMemoryAlreadyRegistered);
    }
  }
  r.registered.emplace(a, size);
  return cudaSuccess;
}

cudaError_t cudaHostUnregister(void* ptr) {
  namespace d = kelcuda::hostemu::detail;
  if (cudaError_t e = d::device_ready()) return fail(e);
  if (!ptr) return fail(cudaErrorInvalidValue);
  registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  auto it = r.registered.find(reinterpret_cast<std::uintptr_t>(ptr));
  if (it == r.registered.end()) return fail(cudaErrorHostMemoryNotRegistered);
  r.registered.erase(it);
  return cudaSuccess;
}

cudaError_t cudaHostGetDevicePointer(void** pDevice, void* pHost, unsigned flags) {
  namespace d = kelcuda::hostemu::detail;
  if (cudaError_t e = d::device_ready()) return fail(e);
  if (!pDevice || !pHost || flags != 0) return fail(cudaErrorInvalidValue);
  registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  if (d::range_holding(r.host_blocks, pHost) == r.host_blocks.end() &&
      d::range_holding(r.registered, pHost) == r.registered.end())
    return fail(cudaErrorInvalidValue);
  *pDevice = pHost;  // one address space
  return cudaSuccess;
}

cudaError_t cudaPointerGetAttributes(cudaPointerAttributes* attributes, const void* ptr) {
  namespace d = kelcuda::hostemu::detail;
  if (!attributes) return fail(cudaErrorInvalidValue);
  if (cudaError_t e = d::device_ready()) return fail(e);
  *attributes = cudaPointerAttributes{};
  attributes->type = cudaMemoryTypeUnregistered;
  attributes->device = -2;  // none, as the runtime says for plain host memory
  if (!ptr) return cudaSuccess;
  registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  void* p = const_cast<void*>(ptr);
  if (d::rec* b = d::live_holding(ptr)) {
    attributes->type = cudaMemoryTypeDevice;
    attributes->device = b->device.load();
    attributes->devicePointer = p;
  } else if (d::range_holding(r.host_blocks, ptr) != r.host_blocks.end() ||
             d::range_holding(r.registered, ptr) != r.registered.end()) {
    attributes->type = cudaMemoryTypeHost;
    attributes->device = d::current_device();
    attributes->devicePointer = attributes->hostPointer = p;
  }
  return cudaSuccess;
}

cudaError_t cudaMallocPitch(void** ptr, std::size_t* pitch, std::size_t width, std::size_t height) {
  if (!ptr || !pitch) return fail(cudaErrorInvalidValue);
  constexpr std::size_t kPitchAlign = 512;
  std::size_t p = 0, bytes = 0;
  if (width > SIZE_MAX - kPitchAlign ||
      __builtin_mul_overflow(kelcuda::hostemu::detail::round_up(width, kPitchAlign), height, &bytes))
    return fail(cudaErrorMemoryAllocation);
  p = kelcuda::hostemu::detail::round_up(width, kPitchAlign);
  if (cudaError_t e = cudaMalloc(ptr, bytes)) return e;
  *pitch = p;
  return cudaSuccess;
}

cudaError_t cudaMemcpy2D(void* dst, std::size_t dpitch, const void* src, std::size_t spitch, std::size_t width,
                         std::size_t height, cudaMemcpyKind kind) {
  namespace d = kelcuda::hostemu::detail;
  if (cudaError_t e = d::device_ready()) return fail(e);
  registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  if (d::countdown_hits(r.memcpy_countdown)) return fail(cudaErrorInvalidValue);
  if (width > dpitch || width > spitch) return fail(cudaErrorInvalidPitchValue);
  if (width == 0 || height == 0) return cudaSuccess;
  std::size_t dn = 0, sn = 0;
  if (!d::pitched_extent(dpitch, width, height, &dn) || !d::pitched_extent(spitch, width, height, &sn))
    return fail(cudaErrorInvalidValue);
  if (cudaError_t e = d::check_sides(dst, dn, src, sn, kind)) return fail(e);
  d::copy_access open(r, dst, src);
  for (std::size_t row = 0; row < height; ++row)
    std::memmove(static_cast<char*>(dst) + row * dpitch, static_cast<const char*>(src) + row * spitch, width);
  return cudaSuccess;
}

cudaError_t cudaMemcpy2DAsync(void* dst, std::size_t dpitch, const void* src, std::size_t spitch, std::size_t width,
                              std::size_t height, cudaMemcpyKind kind, cudaStream_t stream) {
  if (!kelcuda::hostemu::detail::stream_known(stream)) return fail(cudaErrorInvalidResourceHandle);
  return cudaMemcpy2D(dst, dpitch, src, spitch, width, height, kind);
}

cudaError_t cudaMemset2D(void* ptr, std::size_t pitch, int value, std::size_t width, std::size_t height) {
  namespace d = kelcuda::hostemu::detail;
  if (cudaError_t e = d::device_ready()) return fail(e);
  registry& r = reg();
  std::lock_guard<std::mutex> lk(r.mu);
  if (width > pitch) return fail(cudaErrorInvalidPitchValue);
  if (width == 0 || height == 0) return cudaSuccess;
  std::size_t n = 0;
  if (!d::pitched_extent(pitch, width, height, &n) || !d::inside_live(ptr, n)) return fail(cudaErrorInvalidValue);
  d::copy_access open(r, ptr, nullptr);
  for (std::size_t row = 0; row < height; ++row) std::memset(static_cast<char*>(ptr) + row * pitch, value, width);
  return cudaSuccess;
}
