#pragma once

#include <string>

// Diffie-Hellman parameters (generator 5) as a PEM "DH PARAMETERS" block:
// the built-in 2048-bit group, or freshly generated ones of another size.
// Threads: any; generation blocks the caller for a long time.
class QvDhParams {
public:
    // Empty when generation or encoding fails.
    static std::string pem(int bits);
};
