#include "Util/DateTimeZone.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "support/TestSupport.h"

namespace {

// Independent answers from Python's zoneinfo over the host's compiled zone
// files. Instants: the 15th of every month 1970-2037 at 12:00 UTC, and around
// every transition the files list in that range (the second before and the
// transition itself, in UTC and as wall-clock readings on both sides). Each
// instant is read as UTC; those near a transition are also read as wall-clock
// time (fold 0, the earlier reading of an overlap).
const char* const kPeer = R"PY(
import datetime, struct, sys, zoneinfo
zoneinfo.reset_tzpath(["/usr/share/zoneinfo"])
UTC = datetime.timezone.utc
LO = int(datetime.datetime(1970, 1, 1, tzinfo=UTC).timestamp())
HI = int(datetime.datetime(2038, 1, 1, tzinfo=UTC).timestamp())

def transitions(name):
    with open("/usr/share/zoneinfo/" + name, "rb") as f:
        data = f.read()
    def counts(off):
        return struct.unpack(">6l", data[off + 20:off + 44])
    isut, isstd, leap, timecnt, typecnt, charcnt = counts(0)
    if data[4:5] in (b"2", b"3", b"4"):
        off = 44 + timecnt * 5 + typecnt * 6 + charcnt + leap * 8 + isstd + isut
        isut, isstd, leap, timecnt, typecnt, charcnt = counts(off)
        return struct.unpack(">%dq" % timecnt, data[off + 44:off + 44 + timecnt * 8])
    return struct.unpack(">%dl" % timecnt, data[44:44 + timecnt * 4])

out = open(sys.argv[2], "w")
for name in open(sys.argv[1]).read().split():
    z = zoneinfo.ZoneInfo(name)
    monthly = set()
    for y in range(1970, 2038):
        for m in range(1, 13):
            monthly.add(int(datetime.datetime(y, m, 15, 12, tzinfo=UTC).timestamp()))
    edges = set()
    for t in transitions(name):
        if LO < t < HI:
            before = int(datetime.datetime.fromtimestamp(t - 1, z).utcoffset().total_seconds())
            after = int(datetime.datetime.fromtimestamp(t, z).utcoffset().total_seconds())
            edges.update((t - 1, t, t + before - 1, t + before, t + after - 1, t + after))
    for p in sorted(monthly | edges):
        u = datetime.datetime.fromtimestamp(p, UTC)
        a = datetime.datetime.fromtimestamp(p, z)
        line = "%s %d %d %d %d %d %d %d %s" % (name, u.year, u.month, u.day, u.hour, u.minute, u.second,
                                              a.utcoffset().total_seconds(), a.tzname())
        if p in edges:
            w = u.replace(tzinfo=z)
            line += " %d %s" % (w.utcoffset().total_seconds(), w.tzname())
        out.write(line + "\n")
)PY";

TEST(DateTimeZonePeerTest, AgreesWithZoneinfoForEveryZone) {
    QV_REQUIRE_PROGRAM("/usr/bin/python3");
    // The tables are pinned to the release they were generated from; a host
    // with other data is expected to disagree, so there is nothing to compare.
    std::string hostVersion;
    std::ifstream zi("/usr/share/zoneinfo/tzdata.zi");
    std::getline(zi, hostVersion);
    if (hostVersion != "# version " + DateTimeZone::_version)
        GTEST_SKIP() << "host time-zone data is '" << hostVersion << "', tables are "
                     << DateTimeZone::_version << "; regenerate them with scripts/gen-tz-tables";
    qvtest::TempDir dir;
    std::string zones;
    for (const std::string& z : DateTimeZone::_zones) zones += z + "\n";
    std::string script = dir.write("peer.py", kPeer);
    std::string list = dir.write("zones", zones);
    std::string expected = dir.file("expected");
    auto res = qvtest::run({"/usr/bin/python3", script, list, expected});
    ASSERT_EQ(res.exitCode, 0) << res.err;

    std::ifstream in(expected);
    std::string line, name, abbr, wallAbbr;
    unsigned y, mo, d, h, mi, s;
    long off, wallOff;
    size_t checked = 0, failures = 0;
    std::string currentName;
    const DateTimeZone* zone = nullptr;
    std::unique_ptr<DateTimeZone> holder;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        ASSERT_TRUE(ls >> name >> y >> mo >> d >> h >> mi >> s >> off >> abbr) << line;
        bool wall = bool(ls >> wallOff >> wallAbbr);
        if (name != currentName) {
            holder = std::make_unique<DateTimeZone>(name);
            zone = holder.get();
            currentName = name;
        }
        // Local mean times with seconds (Africa/Monrovia until 1972) cannot be
        // carried in whole minutes.
        if (off % 60 || (wall && wallOff % 60)) continue;
        Date date{uint16_t(y), uint8_t(mo), uint8_t(d), uint8_t(h), uint8_t(mi), uint8_t(s)};
        int16_t offset, save;
        std::string format, letter;
        zone->getConversionVars(date, offset, format, save, letter);
        std::string got = DateTimeZone::abbreviation(format, letter, offset, save);
        long gotOff = (offset + save) * 60;
        std::string gotWall = wallAbbr;
        long gotWallOff = wallOff;
        if (wall) {
            zone->getConversionVars(date, offset, format, save, letter, DateTimeZone::WALL_CLOCK);
            gotWall = DateTimeZone::abbreviation(format, letter, offset, save);
            gotWallOff = (offset + save) * 60;
        }
        ++checked;
        if (gotOff != off || got != abbr || gotWallOff != wallOff || gotWall != wallAbbr) {
            if (++failures <= 30)
                ADD_FAILURE() << line << "\n  got utc " << gotOff << " " << got << " wall " << gotWallOff
                              << " " << gotWall;
        }
    }
    EXPECT_EQ(failures, 0u);
    EXPECT_GT(checked, DateTimeZone::_zones.size() * 800);
}

}  // namespace
