#pragma once

#include <cstdint>

// Gives an object its own identifier of type T (a UUIDv4 in practice), made on
// first use and owned by the object. Meant as an additional base class.
// Not thread-safe: the first id() call must not race with another.
template <class T>
class UniqueId {
public:
    UniqueId() = default;
    virtual ~UniqueId() { delete _id; }
    UniqueId(const UniqueId&) = delete;
    UniqueId& operator=(const UniqueId&) = delete;

    // Makes the identifier on first call; the same object afterwards.
    T& id() {
        if (!_id) _id = new T();
        return *_id;
    }

protected:
    T* _id = nullptr;   // null until id() is first called
    uint32_t _tag = 0;  // free for the derived class
};
