// Everything of this unit is inline in its header.
#include "kelcufhash.hpp"
