#include "leak_check_support.h"

#include <glib.h>

#if defined(__SANITIZE_ADDRESS__)
#define HOST_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOST_LEAK_CHECK 1
#endif
#endif

#ifdef HOST_LEAK_CHECK
#include <link.h>
#include <sanitizer/lsan_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

// The sanitizer allocator's own answers (its runtime exports them).
extern "C" int __sanitizer_get_ownership(const volatile void* p);
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);
#endif

namespace host::gtk {

#ifdef HOST_LEAK_CHECK
namespace {

// GLib stores the pointer of a static string as the quark's text.
const char kMarker[] = "host-leak-check-quark-marker";

struct Search {
  GQuark quark;
  const void* block = nullptr;
};

// Every live heap block that a word of GLib's writable data points to at
// its start, and whose slot `quark` holds the marker.
int searchGlib(struct dl_phdr_info* info, size_t, void* arg) {
  auto* search = static_cast<Search*>(arg);
  const char* name = info->dlpi_name ? std::strrchr(info->dlpi_name, '/') : nullptr;
  if (!name || std::strncmp(name, "/libglib-2.0.so", 15) != 0) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_W)) continue;
    const uintptr_t begin = (info->dlpi_addr + ph.p_vaddr + sizeof(void*) - 1) & ~(sizeof(void*) - 1);
    const uintptr_t end = info->dlpi_addr + ph.p_vaddr + ph.p_memsz;
    for (uintptr_t at = begin; at + sizeof(void*) <= end; at += sizeof(void*)) {
      const void* word = *reinterpret_cast<const void* const*>(at);
      if (!word || !__sanitizer_get_ownership(word)) continue;
      if (__sanitizer_get_allocated_size(word) < (search->quark + 1) * sizeof(char*)) continue;
      const auto* slots = static_cast<const char* const*>(word);
      if (slots[0] == nullptr && slots[search->quark] == kMarker) {
        search->block = word;
        return 1;
      }
    }
  }
  return 1;
}

}  // namespace

bool excludeGlibQuarkBlockFromLeakCheck() {
  Search search{g_quark_from_static_string(kMarker)};
  // Only while the table has its first block.
  if (search.quark != 0 && search.quark < 2048) dl_iterate_phdr(&searchGlib, &search);
  if (!search.block) {
    g_printerr("GLib's first quark block was not found: LeakSanitizer may report it at the end\n");
    return false;
  }
  __lsan_ignore_object(search.block);
  return true;
}
#else
bool excludeGlibQuarkBlockFromLeakCheck() { return false; }
#endif

}  // namespace host::gtk
