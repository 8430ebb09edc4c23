// The add-on's exported functions, in the order the module attaches them.
#pragma once

#include <napi.h>

#include <array>

namespace addon {

// What a function returns when a native exception (no memory, no thread, a
// failed library call) ends it: the empty value of its result type.
enum class FailureResult { kUndefined, kFalse, kEmptyString };

struct ExportEntry {
  const char* name;
  Napi::Function::Callback fn;  // null until its operation exists
  FailureResult onFailure;
};

constexpr size_t kExportCount = 59;
const std::array<ExportEntry, kExportCount>& exportTable();

// Sets one function property per entry with a function, in table order, each
// made by guardedFunction.
void attachExports(Napi::Env env, Napi::Object exports);

// The JavaScript function of entry: runs entry.fn and catches every native
// exception it lets out, logs ERROR "<name> failed: <reason>" (component
// "NativeBridge") and returns entry.onFailure instead. entry must outlive the
// function.
Napi::Function guardedFunction(Napi::Env env, const ExportEntry& entry);

}  // namespace addon
