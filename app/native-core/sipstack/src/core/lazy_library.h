// A shared library opened at its first use instead of when the add-on loads,
// for what only some sessions need (video's codec and converter, the G.722
// codec, the presence reader's XML library): a process that never uses it
// neither maps nor relocates it. The library's functions are reached through
// small forwarding definitions of the same names (see video/video_libraries.cpp,
// media/g722_library.cpp), so that the code calling them stays as it is, or,
// for a library that calls its own exported functions (libxml2), through a
// table of pointers its callers use (core/pidf.cpp): a definition of one of its
// names in the process would take its own calls. Either way the link needs
// no library.
//
// Any thread; the first symbol() opens the library, once.
#pragma once

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "core/log.h"

namespace sipstack::core {

class LazyLibrary {
 public:
  explicit LazyLibrary(const char* soname) : soname_(soname) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // The library's own definition of `name`; nullptr when the library cannot
  // be opened (logged once) or lacks the symbol (logged).
  void* symbol(const char* name) {
    std::call_once(opened_, [this] {
      // An empty name would give the program itself.
      handle_ = soname_ && *soname_ ? ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL) : nullptr;
      if (!handle_) {
        const char* why = ::dlerror();
        stackLog(kLogError, "sipstack", std::string("cannot load ") + soname_ + ": " + (why ? why : "unknown error"));
      }
    });
    if (!handle_) return nullptr;
    void* sym = ::dlsym(handle_, name);
    if (!sym) stackLog(kLogError, "sipstack", std::string(soname_) + " has no " + name);
    return sym;
  }

  // The function `name` with the type of fn (a declaration of it).
  template <class F>
  F* function(const char* name, F*) {
    return reinterpret_cast<F*>(symbol(name));
  }

 private:
  const char* soname_;
  std::once_flag opened_;
  void* handle_ = nullptr;  // set once under opened_; never closed
};

}  // namespace sipstack::core
