#include <cstdio>
#include <cstring>
#include <duverovo3/kelcu_version.hpp>
#include <string>

#include "kelcu_testutil.hpp"

// The macros, the string and the archive's own answer agree, and the
// string is MAJOR.MINOR.PATCH built from the macros.
TEST(KelcuVersion, MacrosStringAndLibraryAgree) {
  char expect[32];
  std::snprintf(expect, sizeof expect, "%d.%d.%d", DUVEROVO3_VERSION_MAJOR, DUVEROVO3_VERSION_MINOR,
                DUVEROVO3_VERSION_PATCH);
  EXPECT_STREQ(DUVEROVO3_VERSION_STRING, expect);
  EXPECT_STREQ(kelcuda::version(), expect);
  EXPECT_EQ(kelcuda::version_number(),
            DUVEROVO3_VERSION_MAJOR * 10000 + DUVEROVO3_VERSION_MINOR * 100 + DUVEROVO3_VERSION_PATCH);
  EXPECT_EQ(kelcuda::version_number(), DUVEROVO3_VERSION);
}
