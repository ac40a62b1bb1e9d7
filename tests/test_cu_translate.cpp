// The CUDA source translation of duverovo3-cc: what must stay byte for
// byte, what each launch and extern __shared__ form becomes, that line
// breaks stay where they were, and the errors with their lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cu_translate.hpp"

namespace {

using duverovo3::cutr::options;
using duverovo3::cutr::translate;

// Options for raw source, with the prelude off so that output and input can be compared byte for
// byte. The options not set here keep their defaults, and the diagnostics checked below carry the
// name t.cu.
options source_mode() {
  options o;
  o.file_name = "t.cu";
  o.prelude = false;
  return o;
}

// Counts newline characters; equal counts before and after a translation show that no line break
// was lost or added.
long lines(const std::string& s) { return std::count(s.begin(), s.end(), '\n'); }

// Host C++ that merely looks like the syntax being translated.
TEST(CuTranslate, LeavesHostCodeAsWritten) {
  // These texts hold what a plain search for the CUDA syntax or a simple lexer would misread:
  // nested template closers, shifts, comments, a raw string whose delimiter x lets )" appear
  // inside it, digit separators, and operator<< followed by an empty template argument list. The
  // last two entries are shared arrays that stay as declared, one because it has a bound, the
  // other because it stands at file scope.
  const char* const cases[] = {
      "std::vector<std::vector<std::vector<int>>> v;\n",
      "x = (a >> 3) >> 2; y = a<b>>c;\n",
      "// k<<<1, 2>>>(p); extern __shared__ float s[];\n",
      "/* k<<<1, 2>>>(p);\n   extern __shared__ float s[]; */ int x;\n",
      "const char* s = \"k<<<1, 2>>>(p)\"; char c = '<'; char d = '\\'';\n",
      "auto r = R\"x(k<<<1, 2>>>(p); \" )\" )x\"; auto q = u8R\"(<<<)\";\n",
      "long n = 1'000'000; double d = 0x1.8p-3; int m = 0b1010'0101;\n",
      "template <class T> friend std::ostream& operator<<<>(std::ostream&, const S<T>&);\n",
      "std::cout << a << (b <<1) << std::endl;\n",
      "#include <vector>\n#include \"a<<<b>>>.h\"\nint x;\n",
      "extern \"C\" { int f(); }\nextern int g;\nextern __shared__ float fixed[16];\n",
      "__shared__ float tile[32][33];\n",
  };
  for (const char* c : cases) {
    const auto r = translate(c, source_mode());
    // Needed besides the text comparison, because a rejected launch is left as written too: the
    // text alone would not show an error reported for host code.
    EXPECT_TRUE(r.ok()) << c;
    EXPECT_EQ(r.text, c);
  }
}

// The result is described by fragments, not in full. The kernel expression recurs in the name, the
// call lambda and the key lambda, so the order of the fragments tells these places apart.
struct launch_case {
  const char* what;
  const char* in;
  std::vector<const char*> out;  // each in the translation, in this order
};

TEST(CuTranslate, Launches) {
  // The null cases pin two rules. An argument that is the single token 0, NULL or nullptr is
  // written into the lambda's body, and null_slot{} is passed in its place; in a + 0 or f(0) the
  // zero is only part of an expression, so the arguments go through as a pack. The macro case
  // expects #kern, which names the kernel the macro is used with, not the parameter.
  const std::vector<launch_case> cases = {
      {"plain",
       "k<<<g, b>>>(x, y);",
       {"::kelcuda::hostemu::launch_named(::kelcuda::hostemu::launch_config(g, b), \"k\", "
        "[&](auto&&... kelcu_a_) { k(kelcu_a_...); }, ",
        "kernel_key(::kelcuda::hostemu::detail::key_rank<1>{}, kelcu_t_, k)", "}, x, y);"}},
      {"shared memory and stream",
       "k<<<dim3(g, 2), 256, n * sizeof(float), s>>>(p);",
       {"launch_config(dim3(g, 2), 256, n * sizeof(float), s), \"k\"", ", p);"}},
      {"template arguments with commas",
       "scale<float, 4><<<1, 32>>>(o, i);",
       {"\"scale<float, 4>\"", "{ scale<float, 4>(kelcu_a_...); }", "kelcu_t_, scale<float, 4>)", ", o, i);"}},
      {"nested template arguments",
       "k<pair<int, int>, (3 > 2)><<<1, 1>>>();",
       {"\"k<pair<int, int>, (3 > 2)>\"", "{ k<pair<int, int>, (3 > 2)>(kelcu_a_...); }"}},
      {"template argument closing with >>", "k<A<B>><<<1, 1>>>(p);", {"\"k<A<B>>\"", "{ k<A<B>>(kelcu_a_...); }"}},
      {"comment before the arguments", "k<<<1, 1>>> /* go */ (p);", {"launch_config(1, 1), \"k\"", ", p);"}},
      {"lambda argument",
       "k<<<1, 1>>>([=](int x) { return x, 0; }, 0);",
       {"{ k(kelcu_a0_, 0); }", ", [=](int x) { return x, 0; }, ::kelcuda::hostemu::null_slot{});"}},
      {"parenthesised kernel", "(k<float>)<<<1, 1>>>(p);", {"\"(k<float>)\"", "{ (k<float>)(kelcu_a_...); }"}},
      {"qualified kernel",
       "::ns::S<int>::k<<<1, 1>>>(p);",
       {"\"::ns::S<int>::k\"", "{ ::ns::S<int>::k(kelcu_a_...); }"}},
      {"no arguments", "k<<<1, 1>>>();", {"kelcu_t_, k); })"}},
      {"NULL and 0 passed as written",
       "k<<<1, 1>>>(p, NULL, 0, nullptr, n);",
       {"[&](auto&& kelcu_a0_, auto&&, auto&&, auto&&, auto&& kelcu_a4_) { k(kelcu_a0_, NULL, 0, nullptr, kelcu_a4_); "
        "}",
        ", p, ::kelcuda::hostemu::null_slot{}, ::kelcuda::hostemu::null_slot{}, ::kelcuda::hostemu::null_slot{}, n);"}},
      {"0 inside an expression is a value", "k<<<1, 1>>>(a + 0, f(0));", {"{ k(kelcu_a_...); }", ", a + 0, f(0));"}},
      {"shift inside the configuration", "k<<<(n + 255) >> 8, 256>>>(p);", {"launch_config((n + 255) >> 8, 256)"}},
      {"template closing inside the configuration",
       "k<<<std::max<int>(a, b), v[0]>>>(p);",
       {"launch_config(std::max<int>(a, b), v[0])"}},
      {"two launches on one line",
       "a<<<1, 1>>>(p); b<<<2, 2>>>(q);",
       {"\"a\"", ", p); ::kelcuda::hostemu::launch_named(", "\"b\"", ", q);"}},
      {"macro body, continuations kept",
       "#define RUN(kern, n) \\\n  kern<<<1, \\\n n>>>(d, \\\n 0)\nint x;",
       {"#define RUN(kern, n) \\\n  ::kelcuda::hostemu::launch_named(::kelcuda::hostemu::launch_config(1, \\\n n), "
        "#kern, ",
        "{ kern(kelcu_a0_, 0); }", ", d, \\\n ::kelcuda::hostemu::null_slot{})\nint x;"}},
      {"arguments over several lines",
       "k<<<1,\n  1>>>(a,\n    b);\nint x;",
       {"launch_config(1,\n  1)", ", a,\n    b);\nint x;"}},
  };
  for (const launch_case& c : cases) {
    const auto r = translate(c.in, source_mode());
    ASSERT_TRUE(r.ok()) << c.what;
    std::size_t pos = 0;
    for (const char* part : c.out) {
      const std::size_t at = r.text.find(part, pos);
      EXPECT_NE(at, std::string::npos) << c.what << ": no\n  " << part << "\nin\n  " << r.text;
      // The next search begins behind the fragment just found, so fragments must follow each other
      // without overlap. After a miss pos stays put, and the later fragments are still looked for.
      if (at != std::string::npos) pos = at + std::string(part).size();
    }
    EXPECT_EQ(r.text.find("<<<"), std::string::npos) << c.what;
    // The macro case, for one, has four line breaks, three of them behind a backslash, and all
    // four must come out again.
    EXPECT_EQ(lines(r.text), lines(c.in)) << c.what;
  }
}

// Unlike launches, these are compared whole, so blanks and the position of kept line breaks count
// as well.
struct shared_case {
  const char* what;
  const char* in;
  const char* out;
};

TEST(CuTranslate, ExternSharedArrays) {
  const std::vector<shared_case> cases = {
      {"block scope", "__global__ void k() { extern __shared__ float s[]; }",
       "__global__ void k() { float (&s)[] = ::kelcuda::hostemu::dynamic_shared_as<float>(); }"},
      {"__align__ before the type", "void k() { extern __shared__ __align__(16) unsigned char raw[]; }",
       "void k() { unsigned char (&raw)[] = ::kelcuda::hostemu::dynamic_shared_as<unsigned char>(); }"},
      {"__align__ after the type", "void k() { extern __shared__ int __align__(8) w[]; }",
       "void k() { int (&w)[] = ::kelcuda::hostemu::dynamic_shared_as<int>(); }"},
      {"template element type", "template <class T> void k() { extern __shared__ pair<T, int> s[]; }",
       "template <class T> void k() { pair<T, int> (&s)[] = ::kelcuda::hostemu::dynamic_shared_as<pair<T, int>>(); }"},
      {"volatile elements", "void k() { extern __shared__ volatile double v[]; }",
       "void k() { volatile double (&v)[] = ::kelcuda::hostemu::dynamic_shared_as<volatile double>(); }"},
      {"inside a member of a template struct",
       "template <class T> struct M { operator T*() { extern __shared__ int m[]; return (T*)m; } };",
       "template <class T> struct M { operator T*() { int (&m)[] = ::kelcuda::hostemu::dynamic_shared_as<int>(); "
       "return (T*)m; } };"},
      {"namespace scope", "namespace a { extern __shared__ float g[]; }",
       "namespace a { static ::kelcuda::hostemu::dynamic_shared_array<float> g; }"},
      {"two names at file scope", "extern __shared__ float g[], h[];",
       "static ::kelcuda::hostemu::dynamic_shared_array<float> g; static "
       "::kelcuda::hostemu::dynamic_shared_array<float> h;"},
      {"over two lines", "void k() { extern __shared__\n  float s[]; }\nint x;",
       "void k() { float (&s)[] = ::kelcuda::hostemu::dynamic_shared_as<float>();\n }\nint x;"},
      {"in a macro", "#define SMEM(T) extern __shared__ T sm[]\n",
       "#define SMEM(T) static ::kelcuda::hostemu::dynamic_shared_array<T> sm\n"},
  };
  for (const shared_case& c : cases) {
    const auto r = translate(c.in, source_mode());
    ASSERT_TRUE(r.ok()) << c.what;
    EXPECT_EQ(r.text, c.out) << c.what;
  }
}

// Block-scope __shared__ variables become guarded slots of their own;
// what the slot cannot hold stays a thread_local.
TEST(CuTranslate, StaticSharedVariables) {
  // Tags are numbered from 1 in each translation and advance with each name: a[N] and *p of one
  // declaration get kelcu_shared_1_ and kelcu_shared_2_, both with alignment 16. static
  // disappears, while volatile stays part of the type.
  const std::vector<shared_case> cases = {
      {"2-D array", "void k() { __shared__ float t[16][17]; }",
       "void k() { struct kelcu_shared_1_; float (&t)[16][17] = ::kelcuda::hostemu::shared_variable<float[16][17], "
       "kelcu_shared_1_>(\"t\"); }"},
      {"scalar, static and volatile", "void k() { static volatile __shared__ int n; }",
       "void k() { struct kelcu_shared_1_; volatile int& n = ::kelcuda::hostemu::shared_variable<volatile int, "
       "kelcu_shared_1_>(\"n\"); }"},
      {"several names, a pointer, __align__",
       "template <class T, int N> void k() { __shared__ __align__(16) T a[N], *p; }",
       "template <class T, int N> void k() { struct kelcu_shared_1_; T (&a)[N] = "
       "::kelcuda::hostemu::shared_variable<T[N], "
       "kelcu_shared_1_>(\"a\", 16); struct kelcu_shared_2_; T*& p = ::kelcuda::hostemu::shared_variable<T*, "
       "kelcu_shared_2_>(\"p\", 16); }"},
      {"template type with a comma", "void k() { __shared__ pair<int, float> q[2]; }",
       "void k() { struct kelcu_shared_1_; pair<int, float> (&q)[2] = ::kelcuda::hostemu::shared_variable<pair<int, "
       "float>[2], kelcu_shared_1_>(\"q\"); }"},
      {"over two lines", "void k() { __shared__\n int x; }\nint y;",
       "void k() { struct kelcu_shared_1_; int& x = ::kelcuda::hostemu::shared_variable<int, "
       "kelcu_shared_1_>(\"x\");\n "
       "}\nint y;"},
      {"an initializer stays", "void k() { __shared__ int x = 1; }", "void k() { __shared__ int x = 1; }"},
      {"namespace scope stays", "__shared__ float g[4];", "__shared__ float g[4];"},
      {"macro body stays", "#define TILE __shared__ float t[4]\n", "#define TILE __shared__ float t[4]\n"},
      {"the void* cast of a cooperative launch's kernel goes",
       "void h() { cudaLaunchCooperativeKernel((void *)k<float>, g, b, args); }",
       "void h() { cudaLaunchCooperativeKernel(k<float>, g, b, args); }"},
      {"and of cudaLaunchKernel's, const too", "void h() { cudaLaunchKernel((const void*)k, g, b, a, 0, s); }",
       "void h() { cudaLaunchKernel(k, g, b, a, 0, s); }"},
      {"another cast stays", "void h() { cudaLaunchKernel((fn_t)k, g, b, a); }",
       "void h() { cudaLaunchKernel((fn_t)k, g, b, a); }"},
  };
  for (const shared_case& c : cases) {
    const auto r = translate(c.in, source_mode());
    ASSERT_TRUE(r.ok()) << c.what;
    EXPECT_EQ(r.text, c.out) << c.what;
  }
  // The driver's first pass (before the preprocessor) does only these.
  options first = source_mode();
  // This one flag governs launches and extern __shared__ arrays alike, so of the three constructs
  // in the text only the variable x may change.
  first.launches = false;
  const auto r = translate("void k() { __shared__ int x; extern __shared__ int d[]; k<<<1, 1>>>(); }", first);
  EXPECT_EQ(
      r.text,
      "void k() { struct kelcu_shared_1_; int& x = ::kelcuda::hostemu::shared_variable<int, kelcu_shared_1_>(\"x\"); "
      "extern __shared__ int d[]; k<<<1, 1>>>(); }");
  // After it a thread_local may be the host's own: left alone.
  options pre = source_mode();
  // With this set, block-scope variables are not rewritten, and thread_local is read as __shared__
  // only behind extern.
  pre.preprocessed = true;
  const std::string host = "int f() { static thread_local int calls; return ++calls; }";
  EXPECT_EQ(translate(host, pre).text, host);
}

TEST(CuTranslate, PreludeIncludesTheRuntimeAndKeepsLines) {
  options o;
  o.file_name = "dir/a \"b\".cu";
  const auto r = translate("int x;\n", o);
  EXPECT_EQ(r.text, "#include <cuda_runtime.h>\n#line 1 \"dir/a \\\"b\\\".cu\"\nint x;\n");
}

// After the preprocessor: __shared__ is spelled thread_local, NULL __null,
// and errors are placed by the line markers.
TEST(CuTranslate, PreprocessedInput) {
  // The prelude option is not switched off here; preprocessed input gets none in any case, which
  // the equal line counts below confirm.
  options o;
  o.preprocessed = true;
  o.file_name = "main.cu";
  const std::string in =
      "# 1 \"main.cu\"\n"
      "# 1 \"kernels.cuh\" 1\n"
      "void k(float*);\n"
      "void f() { extern thread_local __attribute__((aligned(16))) float s[]; k<<<1, 1>>>(__null); }\n"
      "# 5 \"main.cu\" 2\n"
      "\n"
      "int main() { k<<<1, 1>>(0); }\n";
  const auto r = translate(in, o);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(duverovo3::cutr::format(r.errors[0]), "main.cu:6: error: '<<<' without a matching '>>>'");
  // An error does not stop the translation: the array and the launch from the header are rewritten
  // although main holds a broken launch.
  EXPECT_NE(r.text.find("float (&s)[] = ::kelcuda::hostemu::dynamic_shared_as<float>();"), std::string::npos);
  EXPECT_NE(r.text.find("{ k(__null); }"), std::string::npos);
  EXPECT_EQ(lines(r.text), lines(in));
  // The host's own extern thread_local variables stay.
  const std::string host = "extern thread_local int errno_like;\nextern thread_local char buf[8];\n";
  // Neither variable is an unbounded array. For thread_local such a mismatch is passed over in
  // silence, while for __shared__ it can be an error.
  const auto h = translate(host, o);
  EXPECT_TRUE(h.ok());
  EXPECT_EQ(h.text, host);
}

struct error_case {
  const char* in;
  int line;
  const char* message;
};

TEST(CuTranslate, ErrorsNameTheLine) {
  const std::vector<error_case> cases = {
      {"int a;\nk<<<1, 1>>(p);\n", 2, "'<<<' without a matching '>>>'"},
      {"k<<<1, 1;\n", 1, "'<<<' without a matching '>>>'"},
      {"\n\n<<<1, 1>>>(p);", 3, "expected a kernel name before '<<<'"},
      {"k<<<>>>(p);", 1, "empty launch configuration"},
      {"k<<<1, 1>>>;", 1, "expected '(' and the kernel's arguments"},
      {"k<<<1, 1>>>(p, q;\n", 1, "not closed"},
      {"#define L(k) k<<<1, \\\n 2 (p)\nint x;\n", 1, "'<<<' without a matching '>>>'"},
      {"void k() {\n extern __shared__ float *p;\n}", 2, "cannot translate this extern __shared__ declaration"},
      // Not C++ either: <<< after a name is always taken for a launch.
      {"int a = b << 2, c = d >> 1, e = f<<<3;\n", 1, "'<<<' without a matching '>>>'"},
  };
  for (const error_case& c : cases) {
    const auto r = translate(c.in, source_mode());
    // Ends the test before errors[0] is read if a case translates without an error.
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.errors[0].file, "t.cu");
    EXPECT_EQ(r.errors[0].line, c.line) << c.in;
    EXPECT_NE(r.errors[0].message.find(c.message), std::string::npos) << c.in << ": " << r.errors[0].message;
  }
}

}  // namespace
