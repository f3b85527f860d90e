// Error is header-only (its formatter is a full specialisation, defined there); this unit
// keeps the header compiling on its own.
#include "utils/error.hpp"
