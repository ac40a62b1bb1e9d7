// Loads the plugin at argv[1] with dlopen and checks what it computes.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  void* h = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    std::printf("dlopen: %s\n", dlerror());
    return 1;
  }
  auto sum = reinterpret_cast<double (*)(int)>(dlsym(h, "duverovo3_plugin_sum"));
  auto word = reinterpret_cast<unsigned (*)(unsigned long long)>(dlsym(h, "duverovo3_plugin_word"));
  if (sum == nullptr || word == nullptr) {
    std::printf("dlsym: %s\n", dlerror());
    return 1;
  }
  const double s = sum(1000);
  // Word 0 of seed 7 (counter 0, key (7, 0)), as cuRAND's curand() gives it
  // after curand_init(7, 0, 0).
  const unsigned w = word(0);
  std::printf("plugin: sum %g word %08x\n", s, w);
  dlclose(h);
  return s == 2000.0 && w == 0xf4607a2du ? 0 : 1;
}
