#pragma once

#include <stdexcept>

// A library that knows nothing of libqvbase, like any outside module.
namespace thrower {
struct LibraryError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
void throwFromLibrary();
}  // namespace thrower
