#include "Util/DateTimeZone.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "Util/Calendar.h"
#include "Util/DateTimeZoneTables.h"

namespace {

using tzData = DateTimeZone::tzData;
using tzRule = DateTimeZone::tzRule;

using Calendar::daysBeforeMonth;
using Calendar::daysBeforeYear;
using Calendar::leap;

// Seconds since 0001-01-01 00:00:00 of the fields, read as they stand; out of
// range months only need to give some stable answer here.
int64_t secondsOf(const Date& d) {
    unsigned m = std::clamp<unsigned>(d.getMonth(), 1, 12);
    int64_t days = daysBeforeYear(d.getYear()) + daysBeforeMonth[leap(d.getYear())][m - 1] + d.getDay() - 1;
    return days * 86400 + d.getHour() * 3600 + d.getMinute() * 60 + d.getSecond();
}

int yearOf(int64_t secs) {
    int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    int64_t y = int64_t(double(days) / 365.2425) + 1;
    if (daysBeforeYear(y) > days)
        --y;
    else if (daysBeforeYear(y + 1) <= days)
        ++y;
    return int(y);
}

int lastYear(const tzRule& r) {
    return r.to == -1 ? r.from : r.to;
}

struct RuleState {
    int save = 0;
    const char* letter = "";
};

struct State {
    const tzData* line = nullptr;
    RuleState rule;
    int total() const { return (line->offset + rule.save) * 60; }
};

// Where a line takes over from the one before it: the UTC instant, and the
// total and standard offsets (seconds) of the clocks just before.
struct LineStart {
    int64_t at = INT64_MIN;
    int prevTotal = 0;
    int prevStd = 0;
};

// Far more than any zone's offset from UTC: instants this far from a local
// time are on a known side of it whatever the offset.
const int64_t kMargin = 30 * 3600;

class LazyStart;
int64_t untilUtc(const tzData& line, LazyStart& start);
RuleState ruleStateAt(const tzData& line, int64_t x, LazyStart& start);

// A line's start, worked out only when a rule change falls close to it.
class LazyStart {
public:
    using Lines = std::vector<tzData>;
    LazyStart(const Lines& lines, Lines::const_iterator line) : _lines(lines), _line(line) {}
    bool first() const { return _line == _lines.begin(); }
    // The previous line's end as local time; within kMargin of the start.
    int64_t approx() const { return first() ? INT64_MIN : secondsOf(std::prev(_line)->until); }
    const LineStart& get();

private:
    const Lines& _lines;
    Lines::const_iterator _line;
    bool _done = false;
    LineStart _value;
};

struct Transition {
    int64_t local;  // the rule's date and time, read as if UTC
    const tzRule* rule;
    int64_t utc;
};

const std::vector<tzRule>* rulesOf(const tzData& line) {
    if (line.ruleSet <= 0) return nullptr;
    auto it = DateTimeZone::_zoneRules.find(line.ruleSet);
    return it == DateTimeZone::_zoneRules.end() ? nullptr : &it->second;
}

// The rule set's transitions of the year of x and the year after, back to
// at least two in earlier years, in order and with their UTC instants. A
// wall-clock rule time is read on the clock in force just before it; one that
// the previous line's clock had already reached when the line started is in
// force from the start.
std::vector<Transition> transitionsNear(const tzData& line, const std::vector<tzRule>& rules, int64_t x,
                                        LazyStart& start) {
    std::vector<Transition> found;
    try {
        int minFrom = INT_MAX;
        for (const tzRule& r : rules) minFrom = std::min(minFrom, r.from);
        int target = yearOf(x);
        int earlier = 0;
        int y = target + 1;
        while (y >= minFrom && y >= 1) {
            if (y <= 9999) {
                for (const tzRule& r : rules) {
                    if (r.from > y || y > lastYear(r)) continue;
                    Date d(uint16_t(y), uint8_t(r.month), 1);
                    d._setDayHour(r.day, r.at);
                    found.push_back({secondsOf(d), &r, 0});
                    if (y < target) ++earlier;
                }
            }
            // Two transitions before the year give the save the first one in it starts from.
            if (earlier >= 2) break;
            int prev = INT_MIN;
            for (const tzRule& r : rules) {
                if (r.from < y) prev = std::max(prev, std::min(lastYear(r), y - 1));
            }
            y = prev;
        }
    } catch (const std::exception&) {
        // A rule date that cannot be computed: go with the transitions found so far.
    }
    std::sort(found.begin(), found.end(),
              [](const Transition& a, const Transition& b) { return a.local < b.local; });
    const int64_t stdoff = int64_t(line.offset) * 60;
    int prevSave = 0;
    bool started = start.first();
    for (Transition& t : found) {
        auto utcWith = [&](int64_t std, int64_t before) {
            int64_t utc = t.local;
            if (t.rule->atBase != 'u') utc -= std;
            if (t.rule->atBase == 'w') utc -= before;
            return utc;
        };
        t.utc = utcWith(stdoff, int64_t(prevSave) * 60);
        if (!started && t.utc >= start.approx() - kMargin) {
            if (t.utc > start.approx() + 3 * kMargin) {
                started = true;  // too late for either clock to place it at the start
            } else if (t.utc > start.get().at) {
                started = true;
                const LineStart& ls = start.get();
                int64_t onPrevClock = utcWith(ls.prevStd, ls.prevTotal - ls.prevStd);
                if (onPrevClock <= ls.at) t.utc = onPrevClock;
            }
        }
        prevSave = t.rule->save;
    }
    return found;
}

// Standard time before the first transition ever, named like the first rule
// that returns to it.
RuleState beforeAll(const std::vector<tzRule>& rules) {
    RuleState st;
    const tzRule* first = nullptr;
    for (const tzRule& r : rules) {
        if (r.save == 0 &&
            (!first || r.from < first->from || (r.from == first->from && r.month < first->month)))
            first = &r;
    }
    if (first) st.letter = first->letter;
    return st;
}

// The rule in force at UTC instant x: the latest transition at or before x,
// however many years back it lies.
RuleState ruleStateAt(const tzData& line, int64_t x, LazyStart& start) {
    RuleState st;
    const std::vector<tzRule>* rules = rulesOf(line);
    if (!rules) {
        st.save = line.ruleSet <= 0 ? line.save : 0;
        return st;
    }
    const tzRule* inForce = nullptr;
    for (const Transition& t : transitionsNear(line, *rules, x, start)) {
        if (t.utc > x) break;
        inForce = t.rule;
    }
    if (!inForce) return beforeAll(*rules);
    st.save = inForce->save;
    st.letter = inForce->letter;
    return st;
}

// The UTC instant at which the line stops applying. A wall-clock end is read
// with the save in force before it; a rule change at that very moment is left
// to the next line.
int64_t untilUtc(const tzData& line, LazyStart& start) {
    int64_t local = secondsOf(line.until);
    if (line.untilBase == 'u') return local;
    int64_t std = local - int64_t(line.offset) * 60;
    if (line.untilBase == 's') return std;
    const std::vector<tzRule>* rules = rulesOf(line);
    if (!rules) return std - int64_t(line.ruleSet <= 0 ? line.save : 0) * 60;
    std::vector<Transition> all = transitionsNear(line, *rules, std, start);
    int64_t save = 0;
    bool known = false;
    for (const Transition& t : all) {
        if (known && t.utc >= std - save) return std - save;
        save = int64_t(t.rule->save) * 60;
        known = true;
    }
    return std - save;
}

const LineStart& LazyStart::get() {
    if (!_done && !first()) {
        auto prev = std::prev(_line);
        LazyStart prevStart(_lines, prev);
        _value.at = untilUtc(*prev, prevStart);
        RuleState last = ruleStateAt(*prev, _value.at - 1, prevStart);
        _value.prevTotal = (prev->offset + last.save) * 60;
        _value.prevStd = prev->offset * 60;
    }
    _done = true;
    return _value;
}

State stateAtUtc(const std::vector<tzData>& lines, int64_t x) {
    auto it = lines.begin();
    for (; std::next(it) != lines.end(); ++it) {
        int64_t local = secondsOf(it->until);
        if (x < local - kMargin) break;
        if (x >= local + kMargin) continue;
        LazyStart start(lines, it);
        if (x < untilUtc(*it, start)) break;
    }
    State st;
    st.line = &*it;
    LazyStart start(lines, it);
    st.rule = ruleStateAt(*it, x, start);
    return st;
}

// Wall-clock time to the state in force: in an overlap the earlier reading,
// in a gap the offset from before the gap.
State stateAtWall(const std::vector<tzData>& lines, int64_t w) {
    const int64_t span = 26 * 3600;  // beyond any UTC offset
    int oa = stateAtUtc(lines, w - span).total();
    int ob = stateAtUtc(lines, w + span).total();
    State a = stateAtUtc(lines, w - oa);
    if (oa == ob || a.total() == oa) return a;
    return stateAtUtc(lines, w - ob);
}

std::map<std::string, int> buildNames() {
    std::map<std::string, int> m;
    for (unsigned i = 0; i < tztables::nameCount; ++i)
        m.emplace(tztables::names[i].name, tztables::names[i].zone);
    return m;
}

std::vector<tzRule> ruleList(const tztables::RuleRow* rows, unsigned n) {
    std::vector<tzRule> l;
    l.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
        const tztables::RuleRow& r = rows[i];
        l.push_back(tzRule{r.from, r.to, r.month, r.day, r.at, r.save, r.letter, r.atBase});
    }
    return l;
}

std::vector<tzData> lineList(const tztables::LineRow* rows, unsigned n) {
    std::vector<tzData> l;
    l.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
        const tztables::LineRow& r = rows[i];
        l.push_back(tzData{r.offset, r.format, Date(r.until, Date::SQL), r.ruleSet, r.untilBase, r.save});
    }
    return l;
}

// Rows of one set or zone are adjacent in the generated arrays.
std::map<int, std::vector<tzRule>> buildRules() {
    std::map<int, std::vector<tzRule>> m;
    for (unsigned i = 0; i < tztables::ruleCount;) {
        unsigned j = i;
        while (j < tztables::ruleCount && tztables::rules[j].set == tztables::rules[i].set) ++j;
        m.emplace(tztables::rules[i].set, ruleList(tztables::rules + i, j - i));
        i = j;
    }
    return m;
}

std::map<int, std::vector<tzData>> buildZones() {
    std::map<int, std::vector<tzData>> m;
    for (unsigned i = 0; i < tztables::lineCount;) {
        unsigned j = i;
        while (j < tztables::lineCount && tztables::lines[j].zone == tztables::lines[i].zone) ++j;
        m.emplace(tztables::lines[i].zone, lineList(tztables::lines + i, j - i));
        i = j;
    }
    return m;
}

std::vector<std::string> buildZoneNames() {
    return std::vector<std::string>(tztables::zoneNames, tztables::zoneNames + tztables::zoneCount);
}

// From the generated names, without building the tables.
int utcZoneId() {
    for (unsigned i = 0; i < tztables::nameCount; ++i)
        if (std::strcmp(tztables::names[i].name, "Etc/UTC") == 0) return tztables::names[i].zone;
    std::abort();
}

}  // namespace

// Constant-initialised: nothing of them runs when the library loads.
constinit const DateTimeZoneTable<std::map<std::string, int>> DateTimeZone::_zoneDataIds(buildNames);
constinit const DateTimeZoneTable<std::map<int, std::vector<DateTimeZone::tzData>>> DateTimeZone::_zoneData(
    buildZones);
constinit const DateTimeZoneTable<std::map<int, std::vector<DateTimeZone::tzRule>>> DateTimeZone::_zoneRules(
    buildRules);
constinit const DateTimeZoneTable<std::vector<std::string>> DateTimeZone::_zones(buildZoneNames);
const std::string DateTimeZone::_version = tztables::version;
const DateTimeZone DateTimeZone::utcTz(ById{}, utcZoneId());

// The lines are looked up first, so that an unknown id throws here as it
// would on use.
DateTimeZone::DateTimeZone(const std::string& name) : _zone(_zoneDataIds.at(name)) {
    (void)_zoneData.at(_zone);
}

const std::vector<DateTimeZone::tzData>& DateTimeZone::lines() const {
    return _zoneData.at(_zone);
}

bool DateTimeZone::isValidTzIdent(const std::string& name) {
    return _zoneDataIds.count(name) != 0;
}

void DateTimeZone::getConversionVars(const Date& date, int16_t& offset, std::string& format, int16_t& save,
                                     std::string& letter, timeBase base) const {
    const std::vector<tzData>& l = lines();
    if (l.empty() || date > l.back().until) throw std::runtime_error("No matching time zone data found!");
    int64_t x = secondsOf(date);
    State st = base == WALL_CLOCK ? stateAtWall(l, x) : stateAtUtc(l, x);
    offset = int16_t(st.line->offset);
    format = st.line->format;
    save = int16_t(st.rule.save);
    letter = st.rule.letter;
}

std::string DateTimeZone::abbreviation(const std::string& format, const std::string& letter, int offset,
                                       int save) {
    size_t slash = format.find('/');
    if (slash != std::string::npos) return save != 0 ? format.substr(slash + 1) : format.substr(0, slash);
    std::string out;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's') {
            out += letter;
            ++i;
        } else if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 'z') {
            int total = offset + save;
            out += total < 0 ? '-' : '+';
            total = std::abs(total) % (100 * 60);
            char buf[16];
            snprintf(buf, sizeof buf, "%02d", total / 60);
            out += buf;
            if (total % 60) {
                snprintf(buf, sizeof buf, "%02d", total % 60);
                out += buf;
            }
            ++i;
        } else {
            out += format[i];
        }
    }
    return out;
}
