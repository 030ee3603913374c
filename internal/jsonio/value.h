// The complete jsonio::Value, for code that builds, reads or holds one by
// value; headers that only pass a Value by reference include jsonio.h alone.
#pragma once

#include <nlohmann/json.hpp>

#include "internal/jsonio/jsonio.h"
