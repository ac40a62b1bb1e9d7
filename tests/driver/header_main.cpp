// Host-only main of the header_launch program, compiled as plain C++.
#include <cstdio>
#include <vector>

int iota_on_device(long long* host, int n, long long start);

int main() {
  const int n = 1000;
  std::vector<long long> v(n, -1);
  if (iota_on_device(v.data(), n, 1LL << 40) != 0) return std::printf("header_launch: runtime error\n"), 1;
  for (int i = 0; i < n; ++i)
    if (v[i] != (1LL << 40) + i) return std::printf("header_launch: element %d is %lld\n", i, v[i]), 1;
  std::printf("header_launch: launch from a header ran\n");
  return 0;
}
