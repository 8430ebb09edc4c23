// The add-on's exported functions, in the order the module attaches them.
#pragma once

#include <napi.h>

#include <array>

namespace addon {

struct ExportEntry {
  const char* name;
  Napi::Function::Callback fn;  // null until its operation exists
};

constexpr size_t kExportCount = 59;
const std::array<ExportEntry, kExportCount>& exportTable();

// Sets one function property per entry with a function, in table order.
void attachExports(Napi::Env env, Napi::Object exports);

}  // namespace addon
