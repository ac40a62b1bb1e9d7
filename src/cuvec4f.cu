// Everything of this unit is inline in its header.
#include "cuvec4f.hpp"
