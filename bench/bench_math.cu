// Small math against GLM and Eigen (vectors, 4x4 products, determinants,
// inverses, axis-angle rotation) and complex arithmetic against
// std::complex, in both precisions. Each benchmark runs one operation over
// 1024 prepared inputs; ratios are ours over the anchor.
#include <Eigen/Dense>
#include <complex>
#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>
#include <random>
#include <string>
#include <vector>

#include "cuvec3.hpp"
#include "cuvec3f.hpp"
#include "cuvec4.hpp"
#include "cuvec4f.hpp"
#include "kelcu_bench.hpp"
#include "kelcu_comp128.hpp"
#include "kelcu_comp64.hpp"
#include "kelcudets.hpp"

namespace k = kelcuda;

namespace {

constexpr int K = 1024;

std::vector<double> numbers(int count, unsigned seed, double lo, double hi) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<double> v(count);
  for (double& x : v) x = u(g);
  return v;
}

// Inputs of every kind, built once from the same numbers.
template <class V, class Make>
const std::vector<V>& inputs(Make make, int per) {
  static std::vector<V> v = [&] {
    std::vector<double> n = numbers(K * per, 99u, -2.0, 2.0);
    std::vector<V> out;
    for (int i = 0; i < K; ++i) out.push_back(make(&n[i * per]));
    return out;
  }();
  return v;
}

// Matrices made diagonally dominant, so the inverses are well defined.
inline double diag(const double* p, int i, int j, int n) { return p[i * n + j] + (i == j ? 4.0 : 0.0); }

template <class In, class F>
void loop(benchmark::State& st, const std::vector<In>& a, F f) {
  using Out = decltype(f(a[0], a[1]));
  std::vector<Out> out(a.size());
  for (auto _ : st) {
    kelcu_bench::counted c;
    for (size_t i = 0; i + 1 < a.size(); ++i) out[i] = f(a[i], a[i + 1]);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(st.iterations() * static_cast<long>(a.size() - 1));
}

template <class T>
using ours3 = std::conditional_t<std::is_same<T, float>::value, k::cuvec3f, k::cuvec3>;
template <class T>
using ours4 = std::conditional_t<std::is_same<T, float>::value, k::cuvec4f, k::cuvec4>;
template <class T>
using ourm3 = std::conditional_t<std::is_same<T, float>::value, k::cumat3f, k::cumat3>;
template <class T>
using ourm4 = std::conditional_t<std::is_same<T, float>::value, k::cumat4f, k::cumat4>;
template <class T>
using glm3 = glm::vec<3, T, glm::defaultp>;
template <class T>
using glm4 = glm::vec<4, T, glm::defaultp>;
template <class T>
using glmm3 = glm::mat<3, 3, T, glm::defaultp>;
template <class T>
using glmm4 = glm::mat<4, 4, T, glm::defaultp>;
template <class T>
using eig3 = Eigen::Matrix<T, 3, 1>;
template <class T>
using eig4 = Eigen::Matrix<T, 4, 1>;
template <class T>
using eigm3 = Eigen::Matrix<T, 3, 3>;
template <class T>
using eigm4 = Eigen::Matrix<T, 4, 4>;

template <class T>
const std::vector<ours3<T>>& o3() {
  return inputs<ours3<T>>([](const double* p) { return ours3<T>(T(p[0]), T(p[1]), T(p[2])); }, 3);
}
template <class T>
const std::vector<glm3<T>>& g3() {
  return inputs<glm3<T>>([](const double* p) { return glm3<T>(T(p[0]), T(p[1]), T(p[2])); }, 3);
}
template <class T>
const std::vector<eig3<T>>& e3() {
  return inputs<eig3<T>>([](const double* p) { return eig3<T>(T(p[0]), T(p[1]), T(p[2])); }, 3);
}
template <class T, int N, class M>
M build(const double* p, M m) {  // element (i, j) through each library's own access
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < N; ++j) m(i, j) = T(diag(p, i, j, N));
  return m;
}
template <class T, int N>
const std::vector<std::conditional_t<N == 3, ourm3<T>, ourm4<T>>>& om() {
  using M = std::conditional_t<N == 3, ourm3<T>, ourm4<T>>;
  return inputs<M>([](const double* p) { return build<T, N>(p, M()); }, N * N);
}
template <class T, int N>
const std::vector<std::conditional_t<N == 3, glmm3<T>, glmm4<T>>>& gm() {
  using M = std::conditional_t<N == 3, glmm3<T>, glmm4<T>>;
  return inputs<M>(
      [](const double* p) {
        M m(T(0));
        for (int i = 0; i < N; ++i)
          for (int j = 0; j < N; ++j) m[j][i] = T(diag(p, i, j, N));  // glm: column j, row i
        return m;
      },
      N * N);
}
template <class T, int N>
const std::vector<std::conditional_t<N == 3, eigm3<T>, eigm4<T>>>& em() {
  using M = std::conditional_t<N == 3, eigm3<T>, eigm4<T>>;
  return inputs<M>([](const double* p) { return build<T, N>(p, M()); }, N * N);
}
template <class T>
const std::vector<ours4<T>>& o4() {
  return inputs<ours4<T>>([](const double* p) { return ours4<T>(T(p[0]), T(p[1]), T(p[2]), T(p[3])); }, 4);
}

template <class T>
struct vecops {
  static void normalize_ours(benchmark::State& st) {
    loop(st, o3<T>(), [](const ours3<T>& a, const ours3<T>&) { return k::detail::vnormalize(a); });
  }
  static void normalize_glm(benchmark::State& st) {
    loop(st, g3<T>(), [](const glm3<T>& a, const glm3<T>&) { return glm::normalize(a); });
  }
  static void normalize_eigen(benchmark::State& st) {
    loop(st, e3<T>(), [](const eig3<T>& a, const eig3<T>&) -> eig3<T> { return a.normalized(); });
  }
  static void cross_ours(benchmark::State& st) {
    loop(st, o3<T>(), [](const ours3<T>& a, const ours3<T>& b) { return k::detail::vcross(a, b); });
  }
  static void cross_glm(benchmark::State& st) {
    loop(st, g3<T>(), [](const glm3<T>& a, const glm3<T>& b) { return glm::cross(a, b); });
  }
  static void cross_eigen(benchmark::State& st) {
    loop(st, e3<T>(), [](const eig3<T>& a, const eig3<T>& b) -> eig3<T> { return a.cross(b); });
  }
  static void mat4mul_ours(benchmark::State& st) {
    loop(st, om<T, 4>(), [](const ourm4<T>& a, const ourm4<T>& b) { return a * b; });
  }
  static void mat4mul_glm(benchmark::State& st) {
    loop(st, gm<T, 4>(), [](const glmm4<T>& a, const glmm4<T>& b) { return a * b; });
  }
  static void mat4mul_eigen(benchmark::State& st) {
    loop(st, em<T, 4>(), [](const eigm4<T>& a, const eigm4<T>& b) -> eigm4<T> { return a * b; });
  }
  static void matvec4_ours(benchmark::State& st) {
    const auto& v = o4<T>();
    loop(st, om<T, 4>(), [&](const ourm4<T>& a, const ourm4<T>& b) { return a * v[&b - &om<T, 4>()[0]]; });
  }
  static void matvec4_glm(benchmark::State& st) {
    std::vector<glm4<T>> v;
    for (const auto& x : o4<T>()) v.emplace_back(x.x, x.y, x.z, x.w);
    loop(st, gm<T, 4>(), [&](const glmm4<T>& a, const glmm4<T>& b) { return a * v[&b - &gm<T, 4>()[0]]; });
  }
  static void matvec4_eigen(benchmark::State& st) {
    std::vector<eig4<T>> v;
    for (const auto& x : o4<T>()) v.emplace_back(x.x, x.y, x.z, x.w);
    loop(st, em<T, 4>(), [&](const eigm4<T>& a, const eigm4<T>& b) -> eig4<T> { return a * v[&b - &em<T, 4>()[0]]; });
  }
  static void det3_ours(benchmark::State& st) {
    loop(st, om<T, 3>(), [](const ourm3<T>& a, const ourm3<T>&) { return a.det(); });
  }
  static void det3_glm(benchmark::State& st) {
    loop(st, gm<T, 3>(), [](const glmm3<T>& a, const glmm3<T>&) { return glm::determinant(a); });
  }
  static void det3_eigen(benchmark::State& st) {
    loop(st, em<T, 3>(), [](const eigm3<T>& a, const eigm3<T>&) { return a.determinant(); });
  }
  static void det4_ours(benchmark::State& st) {
    loop(st, om<T, 4>(), [](const ourm4<T>& a, const ourm4<T>&) { return a.det(); });
  }
  static void det4_glm(benchmark::State& st) {
    loop(st, gm<T, 4>(), [](const glmm4<T>& a, const glmm4<T>&) { return glm::determinant(a); });
  }
  static void det4_eigen(benchmark::State& st) {
    loop(st, em<T, 4>(), [](const eigm4<T>& a, const eigm4<T>&) { return a.determinant(); });
  }
  // The same determinants and inverses through the calls for many
  // matrices at once, against the same anchors' loops.
  template <int N, class Out, class F>
  static void many(benchmark::State& st, F call) {
    const auto& a = om<T, N>();
    std::vector<Out> out(a.size());
    for (auto _ : st) {
      kelcu_bench::counted c;
      call(a.data(), a.size() - 1, out.data());
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations() * static_cast<long>(a.size() - 1));
  }
  template <int N>
  static void dets(benchmark::State& st) {
    many<N, T>(st, [](const auto* m, std::size_t n, auto* out) { k::dets(m, n, out); });
  }
  template <int N>
  static void inverses(benchmark::State& st) {
    many<N, std::decay_t<decltype(om<T, N>()[0])>>(
        st, [](const auto* m, std::size_t n, auto* out) { k::inverses(m, n, out); });
  }
  static void dets3_ours(benchmark::State& st) { dets<3>(st); }
  static void dets4_ours(benchmark::State& st) { dets<4>(st); }
  static void inverses3_ours(benchmark::State& st) { inverses<3>(st); }
  static void inverses4_ours(benchmark::State& st) { inverses<4>(st); }
  static void inverse3_ours(benchmark::State& st) {
    loop(st, om<T, 3>(), [](const ourm3<T>& a, const ourm3<T>&) { return a.inverse(); });
  }
  static void inverse3_glm(benchmark::State& st) {
    loop(st, gm<T, 3>(), [](const glmm3<T>& a, const glmm3<T>&) { return glm::inverse(a); });
  }
  static void inverse3_eigen(benchmark::State& st) {
    loop(st, em<T, 3>(), [](const eigm3<T>& a, const eigm3<T>&) -> eigm3<T> { return a.inverse(); });
  }
  static void inverse4_ours(benchmark::State& st) {
    loop(st, om<T, 4>(), [](const ourm4<T>& a, const ourm4<T>&) { return a.inverse(); });
  }
  static void inverse4_glm(benchmark::State& st) {
    loop(st, gm<T, 4>(), [](const glmm4<T>& a, const glmm4<T>&) { return glm::inverse(a); });
  }
  static void inverse4_eigen(benchmark::State& st) {
    loop(st, em<T, 4>(), [](const eigm4<T>& a, const eigm4<T>&) -> eigm4<T> { return a.inverse(); });
  }
  static void axisangle_ours(benchmark::State& st) {
    loop(st, o3<T>(), [](const ours3<T>& a, const ours3<T>& b) { return k::detail::axisangle(a, b.x); });
  }
  static void axisangle_glm(benchmark::State& st) {
    loop(st, g3<T>(),
         [](const glm3<T>& a, const glm3<T>& b) { return glm::mat3_cast(glm::angleAxis(b.x, glm::normalize(a))); });
  }
  static void axisangle_eigen(benchmark::State& st) {
    loop(st, e3<T>(), [](const eig3<T>& a, const eig3<T>& b) -> eigm3<T> {
      return Eigen::AngleAxis<T>(b.x(), a.normalized()).toRotationMatrix();
    });
  }
};

template <class T>
using ourc = std::conditional_t<std::is_same<T, float>::value, k::cmp::cucomp64, k::cmp::cucomp128>;

template <class T>
struct compops {
  static const std::vector<ourc<T>>& oc() {
    return inputs<ourc<T>>([](const double* p) { return ourc<T>(T(p[0]), T(p[1])); }, 2);
  }
  static const std::vector<std::complex<T>>& sc() {
    return inputs<std::complex<T>>([](const double* p) { return std::complex<T>(T(p[0]), T(p[1])); }, 2);
  }
#define KELCU_COMPLEX_OP(NAME, OURS, STD)                                                                    \
  static void NAME##_ours(benchmark::State& st) {                                                            \
    loop(st, oc(), [](const ourc<T>& a, [[maybe_unused]] const ourc<T>& b) { return OURS; });                \
  }                                                                                                          \
  static void NAME##_std(benchmark::State& st) {                                                             \
    loop(st, sc(), [](const std::complex<T>& a, [[maybe_unused]] const std::complex<T>& b) { return STD; }); \
  }
  KELCU_COMPLEX_OP(cmul, a* b, a* b)
  KELCU_COMPLEX_OP(cdiv, a / b, a / b)
  KELCU_COMPLEX_OP(cexp, k::cmp::exp(a), std::exp(a))
  KELCU_COMPLEX_OP(clog, k::cmp::log(a), std::log(a))
  KELCU_COMPLEX_OP(cpow, k::cmp::pow(a, b), std::pow(a, b))
#undef KELCU_COMPLEX_OP
};

const char* const kVecOps[] = {"normalize", "cross",    "mat4mul",  "matvec4",  "det3",
                               "det4",      "inverse3", "inverse4", "axisangle"};
const char* const kComplexOps[] = {"cmul", "cdiv", "cexp", "clog", "cpow"};

}  // namespace

#define KELCU_REGISTER_VEC(T, OP)                                                        \
  benchmark::RegisterBenchmark(#OP "_" #T "_ours", vecops<T>::OP##_ours)->UseRealTime(); \
  benchmark::RegisterBenchmark(#OP "_" #T "_glm", vecops<T>::OP##_glm)->UseRealTime();   \
  benchmark::RegisterBenchmark(#OP "_" #T "_eigen", vecops<T>::OP##_eigen)->UseRealTime()
#define KELCU_REGISTER_ALL_VEC(T)   \
  KELCU_REGISTER_VEC(T, normalize); \
  KELCU_REGISTER_VEC(T, cross);     \
  KELCU_REGISTER_VEC(T, mat4mul);   \
  KELCU_REGISTER_VEC(T, matvec4);   \
  KELCU_REGISTER_VEC(T, det3);      \
  KELCU_REGISTER_VEC(T, det4);      \
  benchmark::RegisterBenchmark("dets3_" #T "_ours", vecops<T>::dets3_ours)->UseRealTime(); \
  benchmark::RegisterBenchmark("dets4_" #T "_ours", vecops<T>::dets4_ours)->UseRealTime(); \
  KELCU_REGISTER_VEC(T, inverse3);  \
  KELCU_REGISTER_VEC(T, inverse4);  \
  benchmark::RegisterBenchmark("inverses3_" #T "_ours", vecops<T>::inverses3_ours)->UseRealTime(); \
  benchmark::RegisterBenchmark("inverses4_" #T "_ours", vecops<T>::inverses4_ours)->UseRealTime(); \
  KELCU_REGISTER_VEC(T, axisangle)
#define KELCU_REGISTER_COMPLEX(T, OP)                                                     \
  benchmark::RegisterBenchmark(#OP "_" #T "_ours", compops<T>::OP##_ours)->UseRealTime(); \
  benchmark::RegisterBenchmark(#OP "_" #T "_std", compops<T>::OP##_std)->UseRealTime()
#define KELCU_REGISTER_ALL_COMPLEX(T) \
  KELCU_REGISTER_COMPLEX(T, cmul);    \
  KELCU_REGISTER_COMPLEX(T, cdiv);    \
  KELCU_REGISTER_COMPLEX(T, cexp);    \
  KELCU_REGISTER_COMPLEX(T, clog);    \
  KELCU_REGISTER_COMPLEX(T, cpow)

int main(int argc, char** argv) {
  KELCU_REGISTER_ALL_VEC(float);
  KELCU_REGISTER_ALL_VEC(double);
  KELCU_REGISTER_ALL_COMPLEX(float);
  KELCU_REGISTER_ALL_COMPLEX(double);
  std::vector<kelcu_bench::pair> pairs;
  for (const char* t : {"float", "double"}) {
    for (const char* op : kVecOps) {
      std::string base = std::string(op) + "_" + t;
      pairs.push_back({base + "_ours", base + "_glm"});
      pairs.push_back({base + "_ours", base + "_eigen"});
      const bool det = base.rfind("det", 0) == 0, inverse = base.rfind("inverse", 0) == 0;
      if (det || inverse) {  // the many-matrix calls against the same anchors
        const std::string many = det ? "dets" + base.substr(3) : "inverses" + base.substr(7);
        pairs.push_back({many + "_ours", base + "_glm"});
        pairs.push_back({many + "_ours", base + "_eigen"});
      }
    }
    for (const char* op : kComplexOps) {
      std::string base = std::string(op) + "_" + t;
      pairs.push_back({base + "_ours", base + "_std"});
    }
  }
  return kelcu_bench::run_with_ratios(argc, argv, pairs);
}
