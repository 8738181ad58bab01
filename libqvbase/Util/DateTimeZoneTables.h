#pragma once

// Row types of the generated zone tables (DateTimeZoneTables.cpp); private to
// DateTimeZone.cpp.
namespace tztables {

struct RuleRow {
    int set;
    int from;
    int to;
    int month;
    const char* day;
    const char* at;
    int save;
    const char* letter;
    char atBase;  // 'w' wall clock, 's' standard time, 'u' UTC
};

struct LineRow {
    int zone;
    int offset;
    const char* format;
    const char* until;
    int ruleSet;
    char untilBase;
    int save;
};

struct NameRow {
    const char* name;
    int zone;
};

extern const char version[];
extern const RuleRow rules[];
extern const unsigned ruleCount;
extern const LineRow lines[];
extern const unsigned lineCount;
extern const NameRow names[];
extern const unsigned nameCount;
extern const char* const zoneNames[];
extern const unsigned zoneCount;

}  // namespace tztables
