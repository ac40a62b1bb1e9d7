// Writes the records that tests/check_ndarray_reader.py reads back.
#include <cstdio>

#include "kelcuarray.hpp"

using kelcuda::cuarray;

static int write(std::FILE* f, std::initializer_list<int> shape, int count) {
  cuarray<int> s;
  cuarray<float> b;
  if (shape.size() > 0) {
    s.resize(static_cast<int>(shape.size()));
    int i = 0;
    for (int e : shape) s.data[i++] = e;
  }
  if (count > 0) {
    b.resize(count);
    for (int i = 0; i < count; ++i) b.data[i] = 0.5f * i - 3.0f;
  }
  return kelcuda::fwrite_ndarray(f, &s, &b) == kelcuda::kelcu_success ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::FILE* f = std::fopen(argv[1], "wb");
  if (f == nullptr) return 2;
  int bad = write(f, {3}, 3) + write(f, {2, 3, 4}, 24) + write(f, {4, 0}, 0) + write(f, {}, 1) + write(f, {5}, 5);
  return (std::fclose(f) == 0 && bad == 0) ? 0 : 1;
}
