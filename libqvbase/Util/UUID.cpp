/*
 * Fills, prints and wipes a 16-byte identifier through libuuid; the base starts as nil, the
 * derived class already generated.
 */
#include "Util/UUID.h"

#include <uuid/uuid.h>

#include <cstring>

UUID::UUID() {
    uuid_clear(_bytes);
}

UUID::~UUID() {
    explicit_bzero(_bytes, sizeof _bytes);
}

void UUID::regenerate() {
    uuid_generate(_bytes);
}

std::string UUID::toString() const {
    // 36 characters and the NUL that uuid_unparse() writes.
    char text[37];
    uuid_unparse(_bytes, text);
    return std::string(text, 36);
}

UUIDv4::UUIDv4() {
    uuid_generate(_bytes);
}

void UUIDv4::regenerate() {
    uuid_generate(_bytes);
}
