/*
 * Turns null results from dlopen and dlsym into errors carrying the loader's text.
 */
#include "internal/dynlib/dynlib.h"

#include <dlfcn.h>

namespace korvane::dynlib {
namespace {

errors::Error loaderError() {
  const char* e = dlerror();
  return errors::Error(e != nullptr ? e : "unknown dynamic loader error");
}

}  // namespace

errors::Result<void*> Open(const char* soname) {
  dlerror();
  void* lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return loaderError();
  return lib;
}

errors::Result<void*> Symbol(void* lib, const char* name) {
  // Drops any older error, so a null address with none reports the fallback text, not a stale
  // reason.
  dlerror();
  void* sym = dlsym(lib, name);
  if (sym == nullptr) return loaderError();
  return sym;
}

}  // namespace korvane::dynlib
