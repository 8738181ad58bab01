// Column getters of the "mysql" driver: texts of a plain query's row, and
// the typed result binds of a prepared statement.
#include "DB/MariadbDriver.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace DB {
namespace Mariadb {

namespace {

// A column's place: the statement's data and its index.
struct Col {
    DB_STMT* stmt;
    Stmt* d;
    int i;
    // A negative placeholder count marks a plain query, whose values are texts in plainRow;
    // otherwise the values sit in the typed result buffers.
    bool plain() const { return stmt->placeholder_count < 0; }
    // The plain row's text, none for NULL.
    const char* text() const { return d->plainRow ? d->plainRow[i] : nullptr; }
    const MYSQL_BIND& bind() const { return d->resBinds[size_t(i)]; }
    enum_field_types type() const { return bind().buffer_type; }
    bool null() const { return d->resNull[size_t(i)] != 0; }
    const char* buffer() const { return d->resBuffers[size_t(i)].data(); }
    // The client flags truncation only when asked to: compare the lengths too.
    bool truncated() const {
        // One byte of a text buffer is kept for the terminator: with n = 33, a length of 32 fits
        // and 33 counts as cut. The test of n stops n - 1 from wrapping at 0. Fixed-size values
        // have no terminator to allow for.
        size_t n = d->resBuffers[size_t(i)].size();
        return d->resError[size_t(i)] || (n && d->resLengths[size_t(i)] > n - 1 && !isFixed());
    }
    bool isFixed() const {
        enum_field_types t = type();
        return t != MYSQL_TYPE_NEWDECIMAL && t != MYSQL_TYPE_STRING && t != MYSQL_TYPE_VAR_STRING &&
               t != MYSQL_TYPE_BLOB && t != MYSQL_TYPE_TINY_BLOB && t != MYSQL_TYPE_MEDIUM_BLOB &&
               t != MYSQL_TYPE_LONG_BLOB;
    }
};

// False for a column that cannot be read: no row, bad index.
bool locate(DB_ROW* row, int index, Col& c) {
    // c may be half filled when this returns false, so callers must not read it then.
    if (!row || !row->stmt || !row->driver_data) return false;
    c.stmt = row->stmt;
    c.d = static_cast<Stmt*>(row->driver_data);
    c.i = index;
    if (index < 0) return false;
    // A plain row has no result binds to count, so its index is checked against the statement's
    // column count.
    if (c.plain()) return c.d->plainRow && index < c.stmt->col_count;
    return size_t(index) < c.d->resBinds.size();
}

bool isInteger(enum_field_types t) {
    return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_LONG || t == MYSQL_TYPE_INT24 ||
           t == MYSQL_TYPE_LONGLONG;
}
bool isFloat(enum_field_types t) {
    return t == MYSQL_TYPE_FLOAT || t == MYSQL_TYPE_DOUBLE;
}
bool isString(enum_field_types t) {
    return t == MYSQL_TYPE_VAR_STRING || t == MYSQL_TYPE_STRING;
}
bool isBlob(enum_field_types t) {
    return t == MYSQL_TYPE_TINY_BLOB || t == MYSQL_TYPE_MEDIUM_BLOB || t == MYSQL_TYPE_LONG_BLOB ||
           t == MYSQL_TYPE_BLOB;
}
bool isDate(enum_field_types t) {
    return t == MYSQL_TYPE_TIMESTAMP || t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_TIME ||
           t == MYSQL_TYPE_DATETIME;
}

// An integer column's value; unsigned columns come back in *u.
bool integerOf(const Col& c, int64_t& s, uint64_t& u, bool& isUnsigned) {
    // Just one of s and u is written, as isUnsigned says; callers must pick by that flag. For
    // other column types both keep their old values.
    const void* b = c.buffer();
    isUnsigned = c.bind().is_unsigned;
    switch (c.type()) {
        case MYSQL_TYPE_TINY:
            if (isUnsigned)
                u = *static_cast<const uint8_t*>(b);
            else
                s = *static_cast<const int8_t*>(b);
            return true;
        case MYSQL_TYPE_SHORT:
            if (isUnsigned)
                u = *static_cast<const uint16_t*>(b);
            else
                s = *static_cast<const int16_t*>(b);
            return true;
        case MYSQL_TYPE_LONG:
        // The client delivers a 24-bit integer in a 32-bit buffer, so it is read like a LONG.
        case MYSQL_TYPE_INT24:
            if (isUnsigned)
                u = *static_cast<const uint32_t*>(b);
            else
                s = *static_cast<const int32_t*>(b);
            return true;
        case MYSQL_TYPE_LONGLONG:
            if (isUnsigned)
                u = *static_cast<const uint64_t*>(b);
            else
                s = *static_cast<const int64_t*>(b);
            return true;
        default:
            return false;
    }
}

double floatOf(const Col& c) {
    if (c.type() == MYSQL_TYPE_FLOAT) return *reinterpret_cast<const float*>(c.buffer());
    return *reinterpret_cast<const double*>(c.buffer());
}

const MYSQL_TIME& timeOf(const Col& c) {
    return *reinterpret_cast<const MYSQL_TIME*>(c.buffer());
}

// Stops growing at 10^18, the largest power of ten an int64_t holds, so a larger s gives 10^18
// too. Zero or a negative s gives 1.
int64_t pow10(int s) {
    int64_t p = 1;
    for (int k = 0; k < s && p <= std::numeric_limits<int64_t>::max() / 10; ++k) p *= 10;
    return p;
}

// A prepared column as a signed or unsigned 64-bit value.
int64_t signedOf(const Col& c) {
    enum_field_types t = c.type();
    if (c.null()) return 0;
    int64_t s = 0;
    uint64_t u = 0;
    bool isUnsigned;
    // An unsigned value above the int64_t maximum keeps its bits, so 2^64 - 1 comes back as -1.
    if (integerOf(c, s, u, isUnsigned)) return isUnsigned ? static_cast<int64_t>(u) : s;
    // Floats are cut toward zero while decimals are rounded at scale 0: a float 2.5 gives 2, a
    // decimal "2.5" gives 3.
    if (isFloat(t)) return static_cast<int64_t>(std::trunc(floatOf(c)));
    if (t == MYSQL_TYPE_NEWDECIMAL) {
        int64_t v = 0;
        int scale = 0;
        return readDecimal(c.buffer(), 0, v, scale) ? v : 0;
    }
    if (isString(t)) return std::strtoll(c.buffer(), nullptr, 10);
    // Blobs and dates end up here; unsignedOf and doubleOf answer 0 for them instead.
    return -1;
}

uint64_t unsignedOf(const Col& c) {
    enum_field_types t = c.type();
    if (c.null()) return 0;
    int64_t s = 0;
    uint64_t u = 0;
    bool isUnsigned;
    if (integerOf(c, s, u, isUnsigned)) return isUnsigned ? u : static_cast<uint64_t>(s);
    if (isFloat(t)) {
        double v = std::trunc(floatOf(c));
        // Converting a negative double straight to an unsigned type is undefined, so it goes
        // through int64_t: -1.5 is cut to -1 and becomes 2^64 - 1. From 2^64 upwards the result
        // stays at the maximum.
        if (v < 0) return static_cast<uint64_t>(static_cast<int64_t>(v));
        return v >= 18446744073709551616.0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(v);
    }
    if (t == MYSQL_TYPE_NEWDECIMAL) {
        int64_t v = 0;
        int scale = 0;
        return readDecimal(c.buffer(), 0, v, scale) ? static_cast<uint64_t>(v) : 0;
    }
    if (isString(t)) return std::strtoull(c.buffer(), nullptr, 10);
    return 0;
}

double doubleOf(const Col& c) {
    enum_field_types t = c.type();
    if (c.null()) return 0;
    int64_t s = 0;
    uint64_t u = 0;
    bool isUnsigned;
    if (integerOf(c, s, u, isUnsigned)) return isUnsigned ? double(u) : double(s);
    if (isFloat(t)) return floatOf(c);
    if (t == MYSQL_TYPE_NEWDECIMAL) {
        int64_t v = 0;
        int scale = 0;
        // Scale -1 keeps the text's own digits: "12.50" is read as 1250 with scale 2, then divided
        // by 100 to give 12.5.
        if (!readDecimal(c.buffer(), -1, v, scale)) return 0;
        return double(v) / double(pow10(scale));
    }
    if (isString(t)) return std::strtod(c.buffer(), nullptr);
    return 0;
}

}  // namespace

// The text has a point and at least one digit on each side of it: 1234 at scale 2 gives "12.34",
// -5 at scale 0 gives "-5.0", and 12 at scale -2 gives "1200.0".
std::string decimalText(int64_t value, int scale) {
    bool negative = value < 0;
    // Through uint64 so that INT64_MIN keeps its digits.
    uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    std::string digits = std::to_string(magnitude);
    if (scale < 0) {
        // Zero gets no extra zeros, so 0 at scale -2 is "0.0".
        if (magnitude) digits.append(size_t(-scale), '0');
        scale = 0;
    }
    // Pads on the left so that a digit remains before the point: 5 at scale 3 becomes "0005" and
    // then "0.005".
    if (digits.size() < size_t(scale) + 1) digits.insert(0, size_t(scale) + 1 - digits.size(), '0');
    std::string out = negative && magnitude ? "-" : "";
    out += digits.substr(0, digits.size() - size_t(scale));
    out += '.';
    out += scale ? digits.substr(digits.size() - size_t(scale)) : std::string("0");
    return out;
}

// Reads text as an integer scaled by 10^s; a negative s means as many places as the text has. Null
// text counts as a successful zero. On failure value stays 0, although scale may already be set.
bool readDecimal(const char* text, int s, int64_t& value, int& scale) {
    value = 0;
    scale = 0;
    if (!text) return true;
    const char* point = std::strchr(text, '.');
    if (s < 0) s = point ? int(std::strlen(point + 1)) : 0;
    scale = s;
    // 10^19 does not fit: such a scale cannot hold any value.
    if (s > 18) return false;
    // strtoll reports overflow through errno and does not clear it on success, so an old ERANGE
    // would look like a failure.
    errno = 0;
    char* end = nullptr;
    int64_t whole = std::strtoll(text, &end, 10);
    // A digit is required before the point, so ".5" is refused, as is trailing text such as "12a".
    if (end == text || errno == ERANGE || (*end && *end != '.')) return false;
    int64_t result;
    if (__builtin_mul_overflow(whole, pow10(s), &result)) return false;
    if (*end == '.') {
        const char* frac = end + 1;
        size_t k = std::strspn(frac, "0123456789");
        if (frac[k]) return false;
        // f / 10^(k-s), rounded half away from zero; digits past the 18th
        // are beyond any scale that fits and only decide the rounding.
        int64_t f = 0;
        int used = 0;
        for (size_t j = 0; j < k && used < 18; ++j, ++used) f = f * 10 + (frac[j] - '0');
        int shift = used - s;
        int64_t part;
        // For "1.005" at s = 2, f is 5 from three digits and shift is 1. That leaves quotient 0
        // and remainder 5, which rounds up to 1, and 100 + 1 gives 101.
        if (shift > 0) {
            int64_t q = pow10(shift);
            part = f / q;
            if ((f % q) * 2 >= q) ++part;
        } else {
            // Fewer digits than the scale are filled up: "1.5" at s = 3 turns 5 into 500, and the
            // result is 1500.
            part = f * pow10(-shift);
        }
        // The sign must come from the text, because "-0.5" has a whole part of 0 that has lost it.
        // At s = 1 this gives 0 - 5 = -5.
        bool negative = text[std::strspn(text, " \t")] == '-';
        if (negative ? __builtin_sub_overflow(result, part, &result)
                     : __builtin_add_overflow(result, part, &result))
            return false;
    }
    value = result;
    return true;
}

const char* colString(DB_ROW* row, int index) {
    Col c;
    if (!locate(row, index, c)) return nullptr;
    if (c.plain()) return c.text();
    // A cut value gives null rather than part of a text. colIsNull still answers 0 for it, which
    // tells it from an SQL NULL.
    if (c.null() || c.truncated()) return nullptr;
    enum_field_types t = c.type();
    // Each column has its own text slot, so results for different columns can be held together,
    // but converting the same column again overwrites its text.
    char* out = c.d->colTexts[size_t(index)].data();
    size_t size = c.d->colTexts[size_t(index)].size();
    int64_t s = 0;
    uint64_t u = 0;
    bool isUnsigned;
    if (integerOf(c, s, u, isUnsigned)) {
        if (isUnsigned)
            snprintf(out, size, "%llu", static_cast<unsigned long long>(u));
        else
            snprintf(out, size, "%lli", static_cast<long long>(s));
        return out;
    }
    if (isFloat(t)) {
        // "%f" of a huge value outgrows the 32-byte text: cut, never overflow.
        snprintf(out, size, "%f", floatOf(c));
        return out;
    }
    // These are already text, so the result buffer itself is returned without a copy.
    if (t == MYSQL_TYPE_NEWDECIMAL || isString(t) || isBlob(t)) return c.buffer();
    if (isDate(t)) {
        const MYSQL_TIME& m = timeOf(c);
        // Dates, times and timestamps share this one format; fractions of a second are left out.
        snprintf(out, size, "%04u-%02u-%02u %02u:%02u:%02u", m.year, m.month, m.day, m.hour, m.minute,
                 m.second);
        return out;
    }
    return nullptr;
}

int32_t colInt32(DB_ROW* row, int index) {
    Col c;
    if (!locate(row, index, c)) return 0;
    if (c.plain()) return c.text() ? static_cast<int32_t>(std::strtol(c.text(), nullptr, 10)) : 0;
    if (c.type() == MYSQL_TYPE_NULL) return 0;
    // A date has no integer form and reads as -1, while a NULL date falls through to signedOf and
    // gives 0.
    if (isDate(c.type()) && !c.null()) return -1;
    return static_cast<int32_t>(signedOf(c));
}

int64_t colInt64(DB_ROW* row, int index) {
    Col c;
    if (!locate(row, index, c)) return 0;
    if (c.plain()) return c.text() ? std::strtoll(c.text(), nullptr, 10) : 0;
    if (c.type() == MYSQL_TYPE_NULL) return 0;
    if (isDate(c.type()) && !c.null()) return -1;
    return signedOf(c);
}

uint32_t colUint32(DB_ROW* row, int index) {
    Col c;
    if (!locate(row, index, c)) return 0;
    if (c.plain()) return c.text() ? static_cast<uint32_t>(std::strtol(c.text(), nullptr, 10)) : 0;
    return static_cast<uint32_t>(unsignedOf(c));
}

uint64_t colUint64(DB_ROW* row, int index) {
    Col c;
    if (!locate(row, index, c)) return 0;
    if (c.plain()) return c.text() ? std::strtoull(c.text(), nullptr, 10) : 0;
    // Dates read as 0 here, not as the -1 of the signed getters.
    return unsignedOf(c);
}

float colFloat(DB_ROW* row, int index) {
    Col c;
    if (!locate(row, index, c)) return 0;
    if (c.plain()) return c.text() ? std::strtof(c.text(), nullptr) : 0;
    return static_cast<float>(doubleOf(c));
}

double colDouble(DB_ROW* row, int index) {
    Col c;
    if (!locate(row, index, c)) return 0;
    if (c.plain()) return c.text() ? std::strtod(c.text(), nullptr) : 0;
    return doubleOf(c);
}

int colDatetime(DB_ROW* row, int index, DB_TIME* out) {
    Col c;
    // Plain rows are refused even if their text looks like a date, since no MYSQL_TIME exists for
    // them. On failure *out is left untouched.
    if (!locate(row, index, c) || c.plain() || c.null() || !isDate(c.type())) return -1;
    const MYSQL_TIME& m = timeOf(c);
    *out = DB_TIME{m.year, m.month, m.day, m.hour, m.minute, m.second};
    return 0;
}

DB_DECIMAL colDecimal(DB_ROW* row, int index, int8_t scale) {
    // A negative scale is treated as 0. The result carries the scale used even when the value
    // stays 0 for a NULL or unreadable column.
    int s = scale < 0 ? 0 : scale;
    DB_DECIMAL out{0, static_cast<int8_t>(s)};
    Col c;
    if (!locate(row, index, c)) return out;
    if (c.plain()) {
        // The cast drops digits past the scale without rounding: "1.239" at scale 2 gives 123.
        if (c.text()) out.value = static_cast<int64_t>(std::strtod(c.text(), nullptr) * double(pow10(s)));
        return out;
    }
    if (c.null()) return out;
    enum_field_types t = c.type();
    int64_t sv = 0;
    uint64_t u = 0;
    bool isUnsigned;
    if (integerOf(c, sv, u, isUnsigned)) {
        // Whole numbers are scaled up to match: 7 at scale 2 is stored as 700.
        out.value = (isUnsigned ? static_cast<int64_t>(u) : sv) * pow10(s);
    } else if (isFloat(t)) {
        out.value = static_cast<int64_t>(floatOf(c) * double(pow10(s)));
    } else if (t == MYSQL_TYPE_NEWDECIMAL || isString(t)) {
        int got = 0;
        // A text that cannot be read leaves the value at 0; got needs no check because out already
        // holds the scale.
        readDecimal(c.buffer(), s, out.value, got);
    }
    return out;
}

int colIsNull(DB_ROW* row, int index) {
    Col c;
    // A column that cannot be read, for want of a row or a valid index, counts as NULL.
    if (!locate(row, index, c)) return 1;
    if (c.plain()) return c.text() ? 0 : 1;
    return c.null() ? 1 : 0;
}

int colType(DB_ROW* row, int index) {
    Col c;
    if (!locate(row, index, c)) return DB_TYPE_NULL;
    // A plain query delivers every value as text, so even a number column is reported as text
    // here.
    if (c.plain()) return c.text() ? DB_TYPE_TEXT : DB_TYPE_NULL;
    enum_field_types t = c.type();
    // NULL is tested before the declared type, so an integer column holding NULL reports
    // DB_TYPE_NULL for that row.
    if (c.null() || t == MYSQL_TYPE_NULL) return DB_TYPE_NULL;
    if (isInteger(t)) return DB_TYPE_INTEGER;
    if (isFloat(t)) return DB_TYPE_FLOAT;
    if (t == MYSQL_TYPE_NEWDECIMAL) return DB_TYPE_DECIMAL;
    if (isString(t) || isBlob(t)) return DB_TYPE_TEXT;
    if (isDate(t)) return DB_TYPE_DATETIME;
    return DB_TYPE_OTHER;
}

}  // namespace Mariadb
}  // namespace DB
