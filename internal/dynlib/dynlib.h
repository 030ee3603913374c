// A shared library opened at run time and its entry points bound, for the
// libraries only some commands need: the commands that never call them never
// map them. Failures carry the dynamic loader's own reason.
#pragma once

#include "internal/errors/result.h"

namespace korvane::dynlib {

// dlopen(soname) with every symbol bound now and none made global. The
// handle is never closed.
errors::Result<void*> Open(const char* soname);

// The address of name in lib.
errors::Result<void*> Symbol(void* lib, const char* name);

// Binds the function pointer out to name in lib.
template <class F>
errors::Status Bind(void* lib, const char* name, F& out) {
  ASSIGN_OR_RETURN(void* sym, Symbol(lib, name));
  out = reinterpret_cast<F>(sym);
  return errors::Ok();
}

}  // namespace korvane::dynlib
