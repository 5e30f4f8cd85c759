// One DEBUG line of code. The condition is tested first and nothing else is evaluated when it is
// false; the format gets the "module:line:" prefix of every diagnostic, with the `module_name` in
// scope at the call and the caller's line.
#pragma once
#include "base/log.h"

#define MAILVEX_TRACE(on, format, ...)                                                         \
  do {                                                                                         \
    if (on)                                                                                    \
      ::mailvex::base::log("%s:%d:" format, module_name, __LINE__ __VA_OPT__(, ) __VA_ARGS__); \
  } while (false)
