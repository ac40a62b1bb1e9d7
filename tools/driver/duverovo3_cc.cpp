// duverovo3-cc: builds CUDA sources for the host backend, in place of nvcc.
// A .cu file is preprocessed by the host compiler with the backend's
// headers first on the path (its <cuda_runtime.h> included first, as nvcc
// does), translated (launches and extern __shared__ arrays, in the file
// and in every header it includes), and compiled; other C++ files are
// compiled as they are; the link adds the host library.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cu_translate.hpp"
#include "duverovo3_cc_config.hpp"

namespace {

using strings = std::vector<std::string>;

// One file named on the command line. parse() settles lang once, and main() branches on it: cu
// goes through both translation passes, cxx and c are compiled directly, and link means the path
// is handed to the linker untouched.
struct input {
  std::string path;
  enum { cu, cxx, c, link } lang;
};

// Everything parse() learns from the command line. The option lists stay apart because each goes
// to different commands: pre to preprocessing and to direct compiles, compile to each compiler
// call, link to the final link alone.
struct settings {
  std::string cxx;
  strings pre;      // preprocessor options: -I -D -U -include -isystem
  strings compile;  // code generation and language options
  strings link;     // -l -L -Xlinker, objects and archives in order
  std::vector<input> inputs;
  std::string output;
  bool compile_only = false, preprocess_only = false, verbose = false, dryrun = false, keep = false;
  // Set by -std or --std; while it is false main() supplies -std=c++17.
  bool std_given = false;
};

[[noreturn]] void fail(const std::string& msg) {
  std::fprintf(stderr, "duverovo3-cc: error: %s\n", msg.c_str());
  std::exit(1);
}

// Follows symbolic links, and is false for any stat failure, not just for a missing file.
bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}
bool is_dir(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool ends_with(const std::string& s, const std::string& e) {
  return s.size() >= e.size() && s.compare(s.size() - e.size(), e.size(), e) == 0;
}
// compare() clamps the length to what s holds, so an s shorter than p compares unequal instead of
// reading past its end.
bool starts_with(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }
// Splits at sep and drops empty pieces, so "a,,b" gives a and b, and an empty string gives an
// empty list. Used with ',' for option values and with '|' for the configured lists.
strings split_list(const std::string& s, char sep = ',') {
  strings out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Directory of the running executable, taken from the kernel's link rather than argv[0], so it
// holds when the driver was found through PATH or a symbolic link. /opt/x/bin/tool gives
// /opt/x/bin; if the link can't be read the result is ".".
std::string self_dir() {
  std::vector<char> buf(4096);
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return ".";
  // readlink() writes no terminating NUL, so the string is built from the returned length.
  std::string p(buf.data(), static_cast<std::size_t>(n));
  const std::size_t s = p.rfind('/');
  return s == std::string::npos ? "." : p.substr(0, s);
}

// Where the library is: beside the driver in an install (bin/ and lib/
// under one prefix), or the build tree the driver was built in.
struct layout {
  strings include_dirs;
  std::string library;
};
// The presence of the installed library decides which layout is used, and the install is tried
// first. If neither library exists the driver ends here, naming both places it looked in.
layout find_layout() {
  const std::string prefix = self_dir() + "/" + DUVEROVO3_CC_BIN_TO_PREFIX;
  const std::string lib = prefix + "/" + DUVEROVO3_CC_INSTALL_LIB;
  if (exists(lib)) {
    layout l;
    // The configured install directories are relative to the prefix, so an installed tree can be
    // moved as a whole.
    for (const std::string& d : split_list(DUVEROVO3_CC_INSTALL_INCLUDES, '|'))
      l.include_dirs.push_back(prefix + "/" + d);
    l.library = lib;
    return l;
  }
  layout l{split_list(DUVEROVO3_CC_BUILD_INCLUDES, '|'), DUVEROVO3_CC_BUILD_LIB};
  if (!exists(l.library)) fail("the host library is neither at " + lib + " nor at " + l.library);
  return l;
}

void print_help() {
  std::printf(
      "usage: duverovo3-cc [options] files...\n"
      "Builds CUDA programs for the duverovo3 host backend (kernels on CPU threads), in place of nvcc.\n"
      "  files           .cu (translated, then compiled), .cpp/.cc/.cxx/.C (C++), .c (C), anything else linked\n"
      "  -c, -dc         compile only; -o names the object (one input) or the program (default a.out)\n"
      "  -E              preprocess and translate a .cu file to standard output (or -o)\n"
      "  -x cu|c++|c|none  language of the following files\n"
      "  -I -D -U -include -isystem -O* -g -std= -W* -f* -m* -pthread   as for the host compiler\n"
      "  -l -L -Xlinker a,b  link options; -Xcompiler a,b / --compiler-options a,b  host compiler options\n"
      "  -ccbin X        host compiler (a file, or a directory holding g++); also DUVEROVO3_CXX\n"
      "  -G              -g;  --fmad=false  -ffp-contract=off\n"
      "  device options (-arch, -gencode, -code, -rdc, --expt-relaxed-constexpr, --use_fast_math, -lineinfo,\n"
      "  -Xptxas, -maxrregcount, -Wno-deprecated-gpu-targets, ...) are accepted and have no effect\n"
      "  -v              print the commands;  --dryrun  print them without running;  -keep  keep temporary files\n"
      "  --version, --help\n");
}

// nvcc options that take a value and mean nothing on the host.
bool ignored_with_value(const std::string& o) {
  static const char* const names[] = {"-arch",
                                      "--gpu-architecture",
                                      "-code",
                                      "--gpu-code",
                                      "-gencode",
                                      "--generate-code",
                                      "-Xptxas",
                                      "--ptxas-options",
                                      "-Xnvlink",
                                      "--nvlink-options",
                                      "-Xfatbin",
                                      "--fatbin-options",
                                      "-maxrregcount",
                                      "--maxrregcount",
                                      "-rdc",
                                      "--relocatable-device-code",
                                      "--default-stream",
                                      "-default-stream",
                                      "-ftz",
                                      "--ftz",
                                      "-prec-div",
                                      "--prec-div",
                                      "-prec-sqrt",
                                      "--prec-sqrt",
                                      "--keep-dir",
                                      "-keep-dir",
                                      "-t",
                                      "--threads",
                                      "-split-compile",
                                      "--split-compile",
                                      "-diag-suppress",
                                      "--diag-suppress",
                                      "--diag_suppress",
                                      "-err-no",
                                      "--resource-usage",
                                      "-cudart",
                                      "--cudart",
                                      "-cudadevrt",
                                      "--cudadevrt",
                                      "--machine"};
  for (const char* n : names)
    if (o == n) return true;
  return false;
}
// Options dropped without a value. parse() asks this before ignored_with_value(), so
// --resource-usage, which is in both lists, does not swallow the argument after it.
bool ignored_flag(const std::string& o) {
  static const char* const names[] = {"--expt-relaxed-constexpr",
                                      "-expt-relaxed-constexpr",
                                      "--expt-extended-lambda",
                                      "-expt-extended-lambda",
                                      "--extended-lambda",
                                      "-extended-lambda",
                                      "--use_fast_math",
                                      "-use_fast_math",
                                      "--use-fast-math",
                                      "-lineinfo",
                                      "--generate-line-info",
                                      "-Wno-deprecated-gpu-targets",
                                      "--Wno-deprecated-gpu-targets",
                                      "-m64",
                                      "--resource-usage",
                                      "-res-usage",
                                      "-src-in-ptx",
                                      "--source-in-ptx",
                                      "-restrict",
                                      "--restrict",
                                      "-Wreorder",
                                      "--display-error-number",
                                      "--no-display-error-number",
                                      "-static-global-template-stub=true",
                                      "--forward-unknown-to-host-compiler",
                                      "-forward-unknown-to-host-compiler"};
  for (const char* n : names)
    if (o == n) return true;
  return false;
}

// Turns the command line into settings, left to right. The order of the branches matters: the
// ignored names are tested before the general -l, -f, -m and -W forms. Otherwise -lineinfo would
// be read as the library "ineinfo", and -ftz or -maxrregcount would reach the host compiler.
settings parse(int argc, char** argv) {
  settings s;
  const char* env = std::getenv("DUVEROVO3_CXX");
  // A non-empty DUVEROVO3_CXX wins over the configured compiler, and plain g++, looked up in PATH
  // by run(), is the last resort. A -ccbin met in the loop below replaces any of them.
  s.cxx = env != nullptr && *env != '\0' ? env : (exists(DUVEROVO3_CC_DEFAULT_CXX) ? DUVEROVO3_CC_DEFAULT_CXX : "g++");
  // Stays in force for the files that follow until another -x changes it; files named earlier keep
  // the language they got.
  std::string lang;  // from -x
  strings args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A copy, since value() may move i on to the option's value while the branches below still
    // compare the option itself.
    const std::string a = args[i];
    // -opt value, -opt=value and (for one-letter options) -ovalue.
    auto value = [&](const std::string& name, std::string* out) {
      // The separate form consumes the next argument by advancing i. When nothing matches, i and
      // *out are left alone, which is what lets the branches chain several calls with ||.
      if (a == name) {
        if (i + 1 >= args.size()) fail("option " + name + " needs a value");
        *out = args[++i];
        return true;
      }
      if (starts_with(a, name + "=")) {
        *out = a.substr(name.size() + 1);
        return true;
      }
      return false;
    };
    // Adds the attached form for one-letter options: -Iinc gives "inc" and -DN=4 gives "N=4". The
    // size test keeps longer names from matching as mere prefixes.
    auto joined = [&](const std::string& name, std::string* out) {
      if (value(name, out)) return true;
      if (name.size() == 2 && starts_with(a, name) && a.size() > 2) {
        *out = a.substr(2);
        return true;
      }
      return false;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      print_help();
      std::exit(0);
    } else if (a == "--version" || a == "-V") {
      std::printf("duverovo3-cc %s (host backend of duverovo3, kernels on CPU threads)\n", DUVEROVO3_CC_VERSION);
      std::exit(0);
    } else if (a == "-v" || a == "--verbose") {
      s.verbose = true;
    } else if (a == "--dryrun" || a == "-dryrun") {
      // A dry run turns on verbose too, because printing the commands is all that run() and
      // translate_file() then do.
      s.dryrun = s.verbose = true;
    } else if ((a == "-Werror" || a == "--Werror") && i + 1 < args.size() &&
               (args[i + 1] == "all-warnings" || args[i + 1] == "cross-execution-space-call" ||
                args[i + 1] == "reorder" || args[i + 1] == "deprecated-declarations" ||
                args[i + 1] == "default-stream-launch" || args[i + 1] == "ext-lambda-captures-this")) {
      // Skips the kind along with the option. A -Werror followed by anything else falls through to
      // the general -W branch and reaches the host compiler.
      ++i;  // nvcc's kinds of device-compiler warnings
    } else if (ignored_flag(a)) {
    } else if (ignored_with_value(a)) {
      // Unlike value(), a missing value at the end of the line is not an error here, as the option
      // has no effect anyway.
      if (i + 1 < args.size()) ++i;
    } else if (a.find('=') != std::string::npos && ignored_with_value(a.substr(0, a.find('=')))) {
    } else if (a == "-keep" || a == "--keep") {
      s.keep = true;
    } else if (a == "-c" || a == "--compile" || a == "-dc" || a == "--device-c" || a == "-dw" || a == "--device-w") {
      s.compile_only = true;
    } else if (a == "-E" || a == "--preprocess") {
      s.preprocess_only = true;
    } else if (value("-o", &v) || value("--output-file", &v)) {
      s.output = v;
    } else if (value("-x", &v) || value("--x", &v)) {
      lang = v;
    } else if (joined("-I", &v) || value("--include-path", &v)) {
      s.pre.push_back("-I" + v);
    } else if (value("-isystem", &v) || value("--system-include", &v)) {
      s.pre.insert(s.pre.end(), {"-isystem", v});
    } else if (value("-include", &v) || value("--pre-include", &v)) {
      s.pre.insert(s.pre.end(), {"-include", v});
    } else if (joined("-D", &v) || value("--define-macro", &v)) {
      s.pre.push_back("-D" + v);
    } else if (joined("-U", &v) || value("--undefine-macro", &v)) {
      s.pre.push_back("-U" + v);
    } else if (joined("-l", &v) || value("--library", &v)) {
      s.link.push_back("-l" + v);
    } else if (joined("-L", &v) || value("--library-path", &v)) {
      s.link.push_back("-L" + v);
    } else if (value("-Xcompiler", &v) || value("--compiler-options", &v)) {
      // One argument may carry several options: "-O3,-march=native" becomes two entries.
      for (const std::string& o : split_list(v)) s.compile.push_back(o);
    } else if (value("-Xlinker", &v) || value("--linker-options", &v)) {
      // Each piece needs its own -Xlinker, since the host compiler passes on one argument at a
      // time: "-rpath,/x" becomes -Xlinker -rpath -Xlinker /x.
      for (const std::string& o : split_list(v)) s.link.insert(s.link.end(), {"-Xlinker", o});
    } else if (value("-ccbin", &v) || value("--compiler-bindir", &v)) {
      // A directory stands for the g++ inside it; any other value is used as the compiler command
      // as it is.
      s.cxx = is_dir(v) ? v + "/g++" : v;
    } else if (value("-std", &v) || value("--std", &v)) {
      s.compile.push_back("-std=" + v);
      s.std_given = true;
    } else if (value("--optimize", &v) || value("-O", &v)) {
      s.compile.push_back("-O" + v);
    } else if (a == "-G" || a == "--device-debug" || a == "-g" || a == "--debug") {
      s.compile.push_back("-g");
    } else if (value("-fmad", &v) || value("--fmad", &v)) {
      // nvcc's contraction switch; the host compiler's matching one.
      if (v == "false") s.compile.push_back("-ffp-contract=off");
    } else if (starts_with(a, "-O") || starts_with(a, "-g") || starts_with(a, "-W") || starts_with(a, "-f") ||
               starts_with(a, "-m") || a == "-pthread" || a == "-shared" || a == "-static" || a == "-pie" ||
               a == "-no-pie" || a == "-rdynamic") {
      // These matter to the linking step, so they go to s.link and stay off the compile commands.
      // -Wl, has to be picked out here because it also begins with -W.
      if (a == "-shared" || a == "-static" || a == "-rdynamic" || a == "-pie" || a == "-no-pie" ||
          starts_with(a, "-Wl,"))
        s.link.push_back(a);
      else
        s.compile.push_back(a);
    } else if (!a.empty() && a[0] == '-') {
      // An unrecognized option stops the build instead of being mistaken for a file name.
      fail("unknown option " + a + " (host compiler options go through -Xcompiler)");
    } else {
      // A language set by -x wins over the suffix. Any other value, such as none, falls through to
      // the suffix tests, and a file with no known suffix stays a link input.
      input in{a, input::link};
      if (lang == "cu" || lang == "cuda")
        in.lang = input::cu;
      else if (lang == "c++")
        in.lang = input::cxx;
      else if (lang == "c")
        in.lang = input::c;
      else if (ends_with(a, ".cu"))
        in.lang = input::cu;
      else if (ends_with(a, ".cpp") || ends_with(a, ".cc") || ends_with(a, ".cxx") || ends_with(a, ".c++") ||
               ends_with(a, ".C"))
        in.lang = input::cxx;
      else if (ends_with(a, ".c"))
        in.lang = input::c;
      // Link inputs are recorded twice, here and in s.inputs. main() places them by their position
      // in s.inputs and filters this copy out when it adds the rest of s.link.
      if (in.lang == input::link) s.link.push_back(a);
      s.inputs.push_back(in);
    }
  }
  return s;
}

// Makes a command readable for -v and --dryrun; run() executes the unquoted words. Inside single
// quotes a quote is closed, escaped and reopened, so it's prints as 'it'\''s', and an empty
// argument prints as ''.
std::string quoted(const strings& cmd) {
  std::string out;
  for (const std::string& a : cmd) {
    if (!out.empty()) out += ' ';
    if (a.find_first_of(" \t\"'\\$") == std::string::npos && !a.empty()) {
      out += a;
    } else {
      out += '\'';
      for (char c : a) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
      out += '\'';
    }
  }
  return out;
}

// Runs one command and waits for it. Returns its exit status, 0 without starting anything in a dry
// run, 1 if a signal ended it, and 127 if it could not be executed. Callers treat any nonzero
// value as failure.
int run(const settings& s, const strings& cmd) {
  if (s.verbose) std::fprintf(stderr, "#$ %s\n", quoted(cmd).c_str());
  if (s.dryrun) return 0;
  // Buffered output is written before the fork, so it appears ahead of the child's and is not
  // duplicated in the child's copy of the buffers.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) fail(std::string("cannot start ") + cmd[0] + ": " + std::strerror(errno));
  if (pid == 0) {
    std::vector<char*> argv;
    // execvp() wants char* but does not modify the strings; cmd outlives the pointers because the
    // child either becomes the new program or exits.
    for (const std::string& a : cmd) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Searches PATH, so bare names such as g++ and rm work. It returns only on failure, which
    // makes the lines after it the error path.
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "duverovo3-cc: error: cannot run %s: %s\n", argv[0], std::strerror(errno));
    // _exit() ends the child without running exit handlers or flushing streams that belong to the
    // parent.
    _exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait while the child still runs, so EINTR means wait again.
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) fail("waitpid failed");
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 1;
}

// Before the preprocessor (the file's own __shared__ variables, which the
// preprocessor turns into thread_local) or after it (launches and
// extern __shared__ arrays, in the file, its macros and its headers).
bool translate_file(const settings& s, const std::string& in, const std::string& out, const std::string& shown,
                    bool preprocessed) {
  if (s.verbose) std::fprintf(stderr, "#$ translate %s > %s\n", in.c_str(), out.c_str());
  if (s.dryrun) return true;
  std::ifstream f(in, std::ios::binary);
  if (!f) fail("cannot read " + in);
  std::stringstream ss;
  ss << f.rdbuf();
  duverovo3::cutr::options opt;
  // Errors name the user's file, not the numbered temporary that is actually being read.
  opt.file_name = shown;
  opt.preprocessed = preprocessed;
  // The first pass leaves launches alone; they are rewritten once, in the second.
  opt.launches = preprocessed;
  const duverovo3::cutr::result r = duverovo3::cutr::translate(ss.str(), opt);
  for (const duverovo3::cutr::diagnostic& d : r.errors)
    std::fprintf(stderr, "%s\n", duverovo3::cutr::format(d).c_str());
  // All errors have been printed by now, and no output file is written, so the caller must stop
  // rather than go on to the next step.
  if (!r.ok()) return false;
  std::ofstream o(out, std::ios::binary);
  o << r.text;
  if (!o) fail("cannot write " + out);
  return true;
}

std::string object_name(const std::string& src) {
  std::string base = src.substr(src.rfind('/') == std::string::npos ? 0 : src.rfind('/') + 1);
  const std::size_t dot = base.rfind('.');
  if (dot != std::string::npos) base = base.substr(0, dot);
  return base + ".o";
}

}  // namespace

int main(int argc, char** argv) {
  settings s = parse(argc, argv);
  // Link inputs count as well, so a command line with nothing but objects is valid and goes
  // straight to the link.
  if (s.inputs.empty()) fail("no input files (duverovo3-cc --help)");
  const layout lay = find_layout();

  strings pre;  // the backend's headers first: its cuda_runtime.h is the one found
  for (const std::string& d : lay.include_dirs) pre.push_back("-I" + d);
  pre.push_back("-DKELCUDA_HOSTEMU");
  pre.insert(pre.end(), s.pre.begin(), s.pre.end());
  // Defaults come first and the user's options last, because the host compiler lets the later of
  // two conflicting options win. That is also how a -std passed through -Xcompiler overrides the
  // default one.
  strings flags;
  if (!s.std_given) flags.push_back("-std=c++17");
  for (const std::string& f : split_list(DUVEROVO3_CC_HOST_FLAGS, '|')) flags.push_back(f);
  flags.push_back("-pthread");
  flags.insert(flags.end(), s.compile.begin(), s.compile.end());

  std::size_t sources = 0;
  // Adds 1 for each file that is compiled. With two or more, -c or -E would write each result over
  // the last one under the same -o name.
  for (const input& in : s.inputs) sources += in.lang != input::link;
  if ((s.compile_only || s.preprocess_only) && !s.output.empty() && sources > 1)
    fail("-o with -c or -E takes one source file");

  std::string tmp;
  if (!s.dryrun) {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t != nullptr && *t != '\0' ? t : "/tmp") + "/duverovo3-cc.XXXXXX";
    // mkdtemp() replaces the X characters in place, so it needs a writable, NUL-terminated buffer;
    // the final name is read back from it.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) fail("cannot make a temporary directory");
    tmp = buf.data();
  } else {
    // No directory is made in a dry run; this text only fills the paths in the printed commands.
    tmp = "<tmp>";
  }
  auto cleanup = [&]() {
    if (s.dryrun) return;
    if (s.keep) {
      std::fprintf(stderr, "duverovo3-cc: temporary files kept in %s\n", tmp.c_str());
      return;
    }
    // Default settings make the removal run without being echoed, even under -v.
    run(settings{}, {"rm", "-rf", tmp});
  };
  // std::exit() does not unwind main(), so the temporary directory has to be dealt with before it.
  // The status of the failed command becomes the driver's own.
  auto stop = [&](int rc) {
    cleanup();
    std::exit(rc);
  };

  strings objects;  // link inputs in command-line order
  int n = 0;
  for (const input& in : s.inputs) {
    if (in.lang == input::link) {
      objects.push_back(in.path);
      continue;
    }
    // Numbered names keep a/x.cu and b/x.cu apart in the one temporary directory: they become 0
    // and 1.
    const std::string stem = tmp + "/" + std::to_string(n++);
    // Only with -c does the object land where the user sees it; otherwise it is a temporary for
    // the link below.
    const std::string obj = s.compile_only ? (s.output.empty() ? object_name(in.path) : s.output) : stem + ".o";
    if (in.lang == input::cu) {
      // A .cu file moves through N.cu (first pass), N.ii (preprocessed), N.cu.ii (second pass) and
      // then the object. Each step reads what the one before wrote, so the first failure ends the
      // build.
      if (!translate_file(s, in.path, stem + ".cu", in.path, false)) stop(1);
      // Quoted includes still look beside the original first.
      const std::size_t slash = in.path.rfind('/');
      // The compiler reads the copy in the temporary directory, so the source's own directory must
      // be given: src for src/a.cu, "." for a bare a.cu.
      strings e{s.cxx, "-E", "-x", "c++", "-iquote", slash == std::string::npos ? "." : in.path.substr(0, slash)};
      e.insert(e.end(), pre.begin(), pre.end());
      // Preprocessing gets the same flags as compiling, since options such as -std, -O and
      // -pthread change the predefined macros that headers test.
      e.insert(e.end(), flags.begin(), flags.end());
      e.insert(e.end(), {"-include", "cuda_runtime.h", stem + ".cu", "-o", stem + ".ii"});
      if (int rc = run(s, e)) stop(rc);
      const std::string translated =
          s.preprocess_only ? (s.output.empty() ? "/dev/stdout" : s.output) : stem + ".cu.ii";
      if (!translate_file(s, stem + ".ii", translated, in.path, true)) stop(1);
      if (s.preprocess_only) continue;
      // c++-cpp-output marks the text as already preprocessed, so it is not expanded a second
      // time. That is why pre is not passed here.
      strings c{s.cxx, "-c", "-x", "c++-cpp-output"};
      c.insert(c.end(), flags.begin(), flags.end());
      c.insert(c.end(), {translated, "-o", obj});
      if (int rc = run(s, c)) stop(rc);
    } else {
      // With -E only .cu files produce output; other sources are passed over.
      if (s.preprocess_only) continue;
      strings c{s.cxx, "-c"};
      // Stated explicitly because g++ would otherwise compile a .c file as C++.
      if (in.lang == input::c) c.insert(c.end(), {"-x", "c"});
      c.insert(c.end(), pre.begin(), pre.end());
      // A C file shares the flags except for a C++ standard: the default -std=c++17 is dropped for
      // it, while -std=c11 would pass.
      for (const std::string& f : flags)
        if (in.lang == input::cxx || !starts_with(f, "-std=c++")) c.push_back(f);
      c.insert(c.end(), {in.path, "-o", obj});
      if (int rc = run(s, c)) stop(rc);
    }
    objects.push_back(obj);
  }
  if (!s.compile_only && !s.preprocess_only) {
    strings l{s.cxx};
    // Of the compile options only those that can also affect linking are repeated; -O, -g and -W
    // stay behind.
    for (const std::string& f : s.compile)
      if (starts_with(f, "-f") || starts_with(f, "-m") || f == "-pthread") l.push_back(f);  // sanitizers, -fopenmp
    for (const std::string& f : split_list(DUVEROVO3_CC_LINK_FLAGS, '|')) l.push_back(f);
    l.push_back("-pthread");
    // Objects come before libraries because a linker takes from a static archive only what is
    // still unresolved when it reaches it. The host library follows the user's libraries, and the
    // libraries it is configured with come last.
    l.insert(l.end(), objects.begin(), objects.end());
    // Adds the remaining link options in their order. For "a.cu -lm b.o", objects holds the
    // temporary for a.cu and b.o, so b.o is skipped here and only -lm is added.
    for (const std::string& a : s.link)
      if (std::find(objects.begin(), objects.end(), a) == objects.end()) l.push_back(a);
    l.push_back(lay.library);
    for (const std::string& f : split_list(DUVEROVO3_CC_HOST_LIBS, '|')) l.push_back(f);
    l.insert(l.end(), {"-o", s.output.empty() ? "a.out" : s.output});
    if (int rc = run(s, l)) stop(rc);
  }
  // Success leaves through stop() too, so the temporary directory is removed or, with -keep,
  // reported.
  stop(0);
}
