#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "kelcu_testutil.hpp"
#include "kelcurandom_tests1.hpp"

using namespace kelcuda::random;

namespace {
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// "\t<label>: <value>" lines after "Statistics for <name> N=100000".
void check_stats(const std::vector<std::string>& lines, size_t at, const std::string& name) {
  ASSERT_GT(lines.size(), at + 7);
  EXPECT_EQ(lines[at], "from seed 2...");
  EXPECT_EQ(lines[at + 1], "Statistics for " + name + " N=100000");
  const char* labels[] = {"min", "max", "mean", "stdev", "mindelta", "maxdelta"};
  double v[6];
  for (int i = 0; i < 6; ++i) {
    std::string prefix = std::string("\t") + labels[i] + ": ";
    ASSERT_EQ(lines[at + 2 + i].rfind(prefix, 0), 0u) << lines[at + 2 + i];
    v[i] = std::atof(lines[at + 2 + i].c_str() + prefix.size());
  }
  EXPECT_LT(v[0], -3.5);
  EXPECT_GT(v[1], 3.5);
  EXPECT_NEAR(v[2], 0.0, 0.02);
  EXPECT_NEAR(v[3], 1.0, 0.02);
  EXPECT_GE(v[4], 0.0);
  EXPECT_GT(v[5], v[3]);
}
}  // namespace

TEST(kelcurandom_tests1, prints_the_draw_blocks_and_the_statistics) {
  std::vector<std::string> got = lines_of(kelcu_test::captured([] { kelcurand_tests1(); }));
  std::vector<std::string> expect = {"Random number generator basic function test:", "from seed 1..."};
  const char* u[] = {"3308818989", "2919225448", "1885241192", "3139914966", "3594440599",
                     "2067271137", "763742545",  "1994272829", "276568264",  "444967413"};
  const char* f1[] = {"0.770", "0.680", "0.439", "0.731", "0.837", "0.481", "0.178", "0.464", "0.064", "0.104"};
  const char* f0[] = {"0.995", "0.218", "0.501", "0.495", "0.515", "0.591", "0.373", "0.031", "0.031", "0.546"};
  for (int j = 0; j < 10; ++j) expect.push_back("randui32[" + std::to_string(j) + "] = " + u[j]);
  expect.push_back("from seed 1...");
  for (int j = 0; j < 10; ++j) expect.push_back("randf[" + std::to_string(j) + "] = " + f1[j]);
  expect.push_back("from seed 0...");
  for (int j = 0; j < 10; ++j) expect.push_back("randf[" + std::to_string(j) + "] = " + f0[j]);
  ASSERT_EQ(got.size(), expect.size() + 16);
  for (size_t i = 0; i < expect.size(); ++i) EXPECT_EQ(got[i], expect[i]) << "line " << i;
  check_stats(got, expect.size(), "randnf()");
  check_stats(got, expect.size() + 8, "randn()");
}

TEST(kelcurandom_tests1, statistics_routines_run_alone) {
  check_stats(lines_of(kelcu_test::captured([] { kelcurand_tests1_randstat1(); })), 0, "randnf()");
  check_stats(lines_of(kelcu_test::captured([] { kelcurand_tests1_randstat2(); })), 0, "randn()");
}
