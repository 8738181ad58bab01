/*
 * Throws from a module of its own, kept out of line.
 */
#include "Thrower.h"

namespace thrower {
__attribute__((noinline)) void throwFromLibrary() {
    throw LibraryError("from the library");
}
}  // namespace thrower
