// The version compiled into the library; the header's macros are those of
// whoever includes it, these are the archive's.
#include "kelcu_version.hpp"

namespace kelcuda {

const char* version() { return DUVEROVO3_VERSION_STRING; }
int version_number() { return DUVEROVO3_VERSION; }

}  // namespace kelcuda
