#pragma once

#include <nlohmann/json_fwd.hpp>

#include <ctime>
#include <functional>
#include <string>

class EventWatcherTimer;

namespace Reports {

// The periodic reports to the panel server, called by the worker's timers on
// its loop thread: "STATS" (a resource sample), "DISKSTATS" (size and free
// space of the mounted file systems), "SMTPSTATS" and "APACHESTATS" (the mail
// and web statistics files). Each goes out unqueued: one made while the link
// is down or not authenticated is dropped, and the next run sends fresh
// figures. Nothing here throws.
void sendStatReport();
void sendWebReport();
// Sets the next run of its own timer (one-shot, re-armed every time).
void sendSmtpReport(EventWatcherTimer* timer);
void sendDiskReport();

// Modification times of the last statistics file versions taken for a
// report; 0 at start. Loop thread only.
extern time_t lastSmtpStatsMtime;
extern time_t lastWebStatsMtime;

// The statistics reports over a given file and clock; the public functions
// use /var/lib/quelvane/smtp.stats and /var/lib/quelvane/accesslog.stats and
// time(). `rearm` takes the delay of the next mail check in seconds.
using ReportClock = std::function<time_t()>;
void sendSmtpReport(const std::function<void(double)>& rearm, const std::string& path,
                    const ReportClock& now);
void sendWebReport(const std::string& path, const ReportClock& now);
// The "DISKSTATS" array, in mount-table order.
nlohmann::json diskReportData();

}  // namespace Reports
