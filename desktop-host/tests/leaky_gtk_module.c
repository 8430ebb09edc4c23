/* Test-only GTK module (GTK_MODULES) whose initialisation leaks one block:
 * gtk_init opens it with dlopen, and its constructor runs there. A sanitizer
 * build of the program must report that leak. */
#include <stdlib.h>
#include <string.h>

static void* volatile held;

__attribute__((constructor)) static void leaky_module_constructor(void) {
  void* block = malloc(333);
  if (block) memset(block, 1, 333);
  held = block;
  held = NULL; /* nothing points to the block any more */
}

void gtk_module_init(int* argc, char*** argv) {
  (void)argc;
  (void)argv;
}
