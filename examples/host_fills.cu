// Host fills on threads: a million uniform and normal floats drawn by the
// library's worker threads from one seeded state, then their moments.
#include <cmath>
#include <cstdio>
#include <duverovo3/kelcurandom1_hbuff.hpp>
#include <vector>

namespace kr = kelcuda::random;

int main() {
  const int n = 1 << 20;
  std::vector<float> u(n), g(n);
  kr::xs64ss_state state(2024u);  // or a null pointer for the global state (kr::rand_seed)
  if (kr::hbuff_randf(u.data(), n, &state) != kelcuda::kelcu_success ||
      kr::hbuff_randnf(g.data(), n, &state) != kelcuda::kelcu_success) {
    std::printf("host_fills: a worker could not start\n");
    return 1;
  }
  double mu = 0, mg = 0, vg = 0;
  for (int i = 0; i < n; ++i) {
    mu += u[i];
    mg += g[i];
    vg += static_cast<double>(g[i]) * g[i];
  }
  mu /= n;
  mg /= n;
  vg = vg / n - mg * mg;
  // Standard errors: 0.0003 for the uniform mean, 0.001 for the normal
  // moments; the tolerances are about five of them.
  std::printf("host_fills: uniform mean %s, normal mean %s, normal variance %s\n",
              std::fabs(mu - 0.5) < 0.0015 ? "0.5" : "OFF", std::fabs(mg) < 0.005 ? "0" : "OFF",
              std::fabs(vg - 1) < 0.007 ? "1" : "OFF");
  return 0;
}
