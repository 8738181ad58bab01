/*
 * Writes the diagnostics report in a fixed order: versions, host figures, one quota query and the
 * Lua section, whose result alone becomes the return value. One host-information handle is opened
 * for the host part and passed from topic to topic. Lists and records from the library sit in
 * owning pointers with their matching free functions, and flag bits tell which of their fields may
 * be printed. A query that fails prints its error and the next topic still runs. buildAppInfo
 * stands apart from the report and gives version data as JSON.
 */
#include "client/reports/Diagnostics.h"

#include "Util/Versions.h"
#include "client/link/ClientVersion.h"
#include "common/host/HostInfo.h"
#include "common/host/Quota.h"

#include <net/if.h>
#include <sys/socket.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>

#ifndef QVCLIENT_GIT_COMMIT
// Used when the build defines no commit, so that the version line still compiles and prints.
#define QVCLIENT_GIT_COMMIT "000000000"
#endif

using json = nlohmann::json;

namespace Reports {

namespace {

// Owns a library result together with the function that frees it. unique_ptr does not call its
// deleter on null, so a failed query needs no extra care. For a list the head is owned and the
// loops walk it with plain pointers.
template <typename T>
using DiagOwned = std::unique_ptr<T, void (*)(T*)>;

// Called straight after the failed query, while the handle's error text still belongs to it. The
// text may be null, and streaming a null char pointer is undefined.
void diagError(const hostinfo_handle* h) {
    const char* e = hostinfo_error(h);
    std::cerr << "  ERROR: " << (e ? e : "(null)") << std::endl;
}

void diagFilesystems(hostinfo_handle* h) {
    std::cout << "FILE SYSTEMS:" << std::endl;
    DiagOwned<hostinfo_fs> list(hostinfo_filesystems(h), hostinfo_free_filesystems);
    // Null is treated as a failed query. The heading is already out by then, so the reader can
    // tell which section the error belongs to.
    if (!list) return diagError(h);
    // Mount point and device may each be null; an empty string stands in, because a null char
    // pointer must not be streamed.
    for (const hostinfo_fs* fs = list.get(); fs; fs = fs->next)
        std::cout << "  " << (fs->mount_point ? fs->mount_point : "") << " ["
                  << (fs->device ? fs->device : "") << "] (total: " << fs->size << ", free: " << fs->avail
                  << ")" << std::endl;
}

void diagCpuTimes(hostinfo_handle* h) {
    std::cout << "CPUs:" << std::endl;
    DiagOwned<hostinfo_cpu_time> list(hostinfo_cpu_times(h), hostinfo_free_cpu_times);
    if (!list) return diagError(h);
    for (const hostinfo_cpu_time* c = list.get(); c; c = c->next) {
        // A column's position is its bit number in mask, so the order must not change: user is bit
        // 0, idle bit 3, guest bit 8. A mask of 9 prints user and idle and leaves out the other
        // seven.
        const struct {
            const char* label;
            uint64_t value;
        } columns[] = {{" user=", c->user},    {" nice=", c->nice},   {" system=", c->system},
                       {" idle=", c->idle},    {" wait=", c->iowait}, {" irq=", c->irq},
                       {" sirq=", c->softirq}, {" steal=", c->steal}, {" guest=", c->guest}};
        std::cout << "  CPU: '" << c->name << "'";
        for (unsigned i = 0; i < sizeof columns / sizeof columns[0]; ++i)
            if (c->mask & (1u << i)) std::cout << columns[i].label << columns[i].value;
        std::cout << std::endl;
    }
}

void diagCpuIdent(hostinfo_handle* h) {
    DiagOwned<hostinfo_cpu_id> id(hostinfo_cpu_ident(h), hostinfo_free_cpu_ident);
    if (!id) return diagError(h);
    // Printed only after the query has succeeded, so a failure here leaves an error without a
    // heading.
    std::cout << "CPU IDENTIFICATION:" << std::endl;
    if (id->flags & HOSTINFO_CPU_SOCKETS) std::cout << "  Physical CPUs: " << id->sockets << std::endl;
    if (id->flags & HOSTINFO_CPU_VENDOR) std::cout << "  CPU Vendor: " << id->vendor << std::endl;
    if (id->flags & HOSTINFO_CPU_MODEL) std::cout << "  CPU Model: " << id->model << std::endl;
    if (id->flags & HOSTINFO_CPU_CORES) std::cout << "  Physical Core Count: " << id->cores << std::endl;
    if (id->flags & HOSTINFO_CPU_CACHE) std::cout << "  Cache: " << id->cache_kb << " KB" << std::endl;
    // The flag only says that the hyperthreading field was filled in; the field itself says
    // whether it is on. Both are needed before the line is printed.
    if ((id->flags & HOSTINFO_CPU_HT) && id->hyperthreading) {
        std::cout << "  Intel Hyperthreading is enabled!" << std::endl;
        if (id->flags & HOSTINFO_CPU_SIBLINGS)
            std::cout << "    Logical (HT) Core Count: " << id->extra_threads << std::endl;
    }
}

void diagLoad(hostinfo_handle* h) {
    // Starts at zero so that defined values are printed even when the library fills nothing in.
    double load[3] = {0, 0, 0};
    hostinfo_loadavg(h, load);
    std::cout << "LOAD AVERAGE:" << std::endl;
    std::cout << "  Load: 1min=" << load[0] << ", 5min=" << load[1] << ", 15min=" << load[2] << std::endl;
}

void diagMemory(hostinfo_handle* h) {
    std::cout << "MEMORY:" << std::endl;
    DiagOwned<hostinfo_mem> m(hostinfo_memory(h), hostinfo_free_memory);
    if (!m) return diagError(h);
    // Each figure has its own flag, and one that is unknown is left out instead of being shown as
    // zero.
    if (m->flags & HOSTINFO_MEM_TOTAL) std::cout << "  Total Memory: " << m->total << std::endl;
    if (m->flags & HOSTINFO_MEM_FREE) std::cout << "   Free Memory: " << m->free << std::endl;
    if (m->flags & HOSTINFO_MEM_SWAP_TOTAL) std::cout << "    Total Swap: " << m->swap_total << std::endl;
    if (m->flags & HOSTINFO_MEM_SWAP_FREE) std::cout << "     Free Swap: " << m->swap_free << std::endl;
}

void diagInterface(const hostinfo_iface& i) {
    std::cout << "  Name: '" << i.name << "'" << std::endl;
    if (i.valid & HOSTINFO_IFACE_HWADDR) {
        // Six bytes of two hex digits, five colons and the terminator: 12 + 5 + 1 = 18.
        char mac[18];
        snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", i.hwaddr[0], i.hwaddr[1], i.hwaddr[2],
                 i.hwaddr[3], i.hwaddr[4], i.hwaddr[5]);
        std::cout << "       MAC: " << mac << std::endl;
    }
    // Addresses of families other than IPv4 and IPv6 are passed over without a line.
    for (const hostinfo_addr* a = i.addrs; a; a = a->next) {
        if (a->family == AF_INET)
            std::cout << "       IPv4: '" << a->address << "'/" << a->prefix << std::endl;
        else if (a->family == AF_INET6)
            std::cout << "       IPv6: '" << a->address << "'/" << a->prefix << std::endl;
    }
    if (i.valid & HOSTINFO_IFACE_COUNTERS) {
        std::cout << "       IN: " << i.rx_bytes << " bytes (" << i.rx_packets << " packets)" << std::endl;
        std::cout << "       OUT: " << i.tx_bytes << " bytes (" << i.tx_packets << " packets)" << std::endl;
    }
    // Only these four bits are named; an interface with none of them set still gets the bare FLAGS
    // line.
    if (i.valid & HOSTINFO_IFACE_FLAGS) {
        std::cout << "       FLAGS:";
        if (i.if_flags & IFF_UP) std::cout << " UP";
        if (i.if_flags & IFF_BROADCAST) std::cout << " BROADCAST";
        if (i.if_flags & IFF_LOOPBACK) std::cout << " LOOPBACK";
        if (i.if_flags & IFF_NOARP) std::cout << " NOARP";
        std::cout << std::endl;
    }
    if (i.driver) std::cout << "       DRIVER: " << i.driver << std::endl;
}

void diagInterfaces(hostinfo_handle* h) {
    std::cout << "INTERFACES:" << std::endl;
    DiagOwned<hostinfo_iface> list(hostinfo_interfaces(h), hostinfo_free_interfaces);
    if (!list) return diagError(h);
    for (const hostinfo_iface* i = list.get(); i; i = i->next) diagInterface(*i);
}

void diagNames(hostinfo_handle* h) {
    std::cout << "HOSTNAME:" << std::endl;
    // The string belongs to the caller and goes back through hostinfo_free_string. The two lookups
    // are independent, so a failed host name does not stop the FQDN from being tried.
    if (char* name = hostinfo_hostname(h)) {
        std::cout << "  Hostname: '" << name << "'" << std::endl;
        hostinfo_free_string(name);
    } else {
        diagError(h);
    }
    if (char* name = hostinfo_fqdn(h)) {
        std::cout << "      FQDN: '" << name << "'" << std::endl;
        hostinfo_free_string(name);
    } else {
        diagError(h);
    }
}

void diagUptime(hostinfo_handle* h) {
    std::cout << "UPTIME:" << std::endl;
    const long up = hostinfo_uptime(h);
    // A negative number is the sign of failure; zero is a real uptime.
    if (up < 0) return diagError(h);
    std::cout << "  Uptime: " << diagnoseUptimeText(up) << std::endl;
}

}  // namespace

std::string diagnoseUptimeText(long s) {
    char text[64];
    // Each unit is cut from what the larger one leaves. 273906 seconds are 3 days (259200) with
    // 14706 left, which is 4 hours with 306 left, which is 5 minutes and 6 seconds: "3 days,
    // 04:05:06". Expects no negative value; diagUptime has already turned those away.
    snprintf(text, sizeof text, "%ld days, %02ld:%02ld:%02ld", s / 86400, (s % 86400) / 3600, (s % 3600) / 60,
             s % 60);
    return text;
}

void diagnoseOs(hostinfo_handle* h) {
    diagFilesystems(h);
    diagCpuTimes(h);
    diagCpuIdent(h);
    diagLoad(h);
    diagMemory(h);
    diagInterfaces(h);
    diagNames(h);
    diagUptime(h);
}

void diagnoseOs() {
    std::cout << "Running OS diagnostics..." << std::endl;
    DiagOwned<hostinfo_handle> h(hostinfo_new(), hostinfo_free);
    // Without a handle there is no error text to ask for, so the line diagError prints for a null
    // text is written directly.
    if (!h) {
        std::cerr << "  ERROR: (null)" << std::endl;
        return;
    }
    diagnoseOs(h.get());
}

void diagnoseQuota() {
    std::cout << "QUOTA for group 'root' at path /var/www: ";
    quota_info info{};
    // Starts as null because the failure branch reads it; if quota_get sets no text, nothing
    // follows the dash. Both outcomes go to standard output, since they finish the line begun
    // above.
    const char* error = nullptr;
    if (quota_get(QUOTA_KIND_GROUP, "root", "/var/www", &info, &error) == 0)
        std::cout << "OK - kb_used=" << info.kb_used << ", inodes_used=" << info.n_used << std::endl;
    else
        std::cout << "ERROR - " << (error ? error : "") << std::endl;
}

}  // namespace Reports

bool runDiagnostics(const std::map<std::string, std::string>& extraVersions) {
    std::cout << "Versions:" << std::endl;
    std::cout << "  Quelvane " << ClientVersion::version << " (build " << ClientVersion::build << ", commit "
              << QVCLIENT_GIT_COMMIT << ")" << std::endl;
    std::cout << "  libqvbase " << libqvbase::Versions::getVersion() << " ("
              << libqvbase::Versions::getCommitHash() << ")" << std::endl;
    for (const auto& [name, version] : libqvbase::Versions::getLibVersions())
        std::cout << "  " << name << " " << version << std::endl;
    for (const auto& [name, version] : extraVersions)
        std::cout << "  " << name << " " << version << std::endl;
    std::cout << std::endl;

    Reports::diagnoseOs();
    Reports::diagnoseQuota();
    // The host and quota parts return nothing, so their failures show only in the output and do
    // not change the result.
    const bool ok = Reports::diagnoseLua();
    if (ok) std::cout << "Done." << std::endl;
    return ok;
}

json buildAppInfo(const std::string& app) {
    // The braces around key and value pairs make this a JSON object. json::array() is spelled out
    // so that libs is an array even when the loop below adds nothing. Distribution family and
    // architecture are fixed strings, not detected ones.
    json info = {
        {"name", "Quelvane"},
        {"app", app},
        {"version", ClientVersion::version},
        {"buildId", ClientVersion::build},
        {"libqvbase",
         {{"version", libqvbase::Versions::getVersion()}, {"commit", libqvbase::Versions::getCommitHash()}}},
        {"libs", json::array()},
        {"distFamily", "deb"},
        {"arch", "x86_64"}};
    // libcurl's version is filled in by CrashReport when a report is sent:
    // loading it at start-up only for the text would cost the process 5 MB.
    for (const auto& [name, version] : libqvbase::Versions::getLibVersionsDeferred())
        info["libs"].push_back({{"name", name}, {"version", version}});
    return info;
}
