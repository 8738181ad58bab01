#pragma once

#include <stdexcept>

// Common base of the HTTP and websocket routers.
class Router {
public:
    virtual ~Router() = default;

    // A fault in the registered routes; answered with 500.
    class internalException : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // A request value that a URI variable's pattern refuses; answered with 400.
    class invalidInputException : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };
};
