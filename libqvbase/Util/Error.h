#pragma once

#include <string>

// Gives a derived object a last-error text; operations of the derived class
// set it when they fail and report the failure by their result.
class Error {
public:
    // Empty when no error was set.
    std::string getError() const { return _error; }

protected:
    std::string _error;
};
