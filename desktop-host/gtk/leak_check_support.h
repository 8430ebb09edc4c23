// What the program does for LeakSanitizer in a sanitizer build; nothing in
// any other build.
#pragma once

namespace host::gtk {

// GLib makes the first block of its quark table (2048 string pointers) when
// it loads, and drops it without freeing it once the process has more quarks
// than that (a file chooser gets there): it keeps old blocks readable so
// that quark lookups take no lock. LeakSanitizer would report that block at
// the program's end; this tells it that the block is not a leak. The block
// is found by what it holds: GLib's data segment is searched for the live
// heap block whose slot for a new quark points to that quark's text. Call it
// first in main, before the program has made many quarks; nothing else is
// excluded, so any other leak, in a library's initialisation too, is still
// reported. GTK main thread; returns whether the block was found.
bool excludeGlibQuarkBlockFromLeakCheck();

}  // namespace host::gtk
