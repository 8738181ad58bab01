#pragma once

#include <string>

// A 16-byte UUID in the platform library's binary form. Default-constructed it
// is the nil UUID. An object belongs to one thread at a time; nothing fails.
class UUID {
public:
    UUID();
    virtual ~UUID();
    UUID(const UUID&) = default;
    UUID& operator=(const UUID&) = default;

    // A new UUID from the platform's default generator (random-based where a
    // good random source exists, else time-based).
    virtual void regenerate();
    // 36 characters: 8-4-4-4-12 lower-case hex digits.
    std::string toString() const;

protected:
    unsigned char _bytes[16];
};

// A UUID that is generated at construction.
class UUIDv4 : public UUID {
public:
    UUIDv4();
    void regenerate() override;
};
