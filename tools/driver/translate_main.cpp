// duverovo3-translate in.cu out.cpp: the source translation alone, for
// build systems (duverovo3_host_cuda in CMake). The output includes
// <cuda_runtime.h> first and reports its lines as those of in.cu.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "cu_translate.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: duverovo3-translate in.cu out.cpp\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "duverovo3-translate: error: cannot read %s\n", argv[1]);
    return 1;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  duverovo3::cutr::options opt;
  opt.file_name = argv[1];
  const duverovo3::cutr::result r = duverovo3::cutr::translate(ss.str(), opt);
  for (const duverovo3::cutr::diagnostic& d : r.errors)
    std::fprintf(stderr, "%s\n", duverovo3::cutr::format(d).c_str());
  if (!r.ok()) return 1;
  // Written only when changed, so an unchanged translation rebuilds nothing.
  {
    std::ifstream old(argv[2], std::ios::binary);
    if (old) {
      std::stringstream os;
      os << old.rdbuf();
      if (os.str() == r.text) return 0;
    }
  }
  std::ofstream out(argv[2], std::ios::binary);
  out << r.text;
  if (!out) {
    std::fprintf(stderr, "duverovo3-translate: error: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
