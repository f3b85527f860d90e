// Error is header-only; this unit keeps its formatter instantiated once.
#include "utils/error.hpp"

template struct fmt::formatter<velk::Error>;
