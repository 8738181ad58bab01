/*
 * Takes a snapshot of the host's load and answers for the host's name. sampleResources opens a
 * handle of its own and passes it with one JSON object through the CPU and memory samplers, which
 * add just the members the library marks as valid; the network part is built separately and put in
 * last. The host name goes through a second, static handle that outlives the calls and is shared
 * by the last three functions without a lock.
 */
#include "client/reports/ResourceSample.h"

#include "Util/Date.h"
#include "common/host/HostInfo.h"

#include <net/if.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <memory>

using json = nlohmann::json;

namespace {

hostinfo_handle* processHostInfo = nullptr;

// unique_ptr skips its deleter for a null pointer, so a list the library could not give never
// reaches the matching free function.
template <typename T>
using Owned = std::unique_ptr<T, void (*)(T*)>;

void sampleCpu(hostinfo_handle* h, json& sample) {
    Owned<hostinfo_cpu_time> list(hostinfo_cpu_times(h), hostinfo_free_cpu_times);
    if (!list) return;
    // The first record is the host-wide aggregate line; the mask has one bit
    // per column in the order of the kernel's line.
    const hostinfo_cpu_time& c = *list;
    const struct {
        const char* member;
        uint64_t value;
    } columns[] = {{"cpu_user", c.user},    {"cpu_nice", c.nice},   {"cpu_system", c.system},
                   {"cpu_idle", c.idle},    {"cpu_wait", c.iowait}, {"cpu_irq", c.irq},
                   {"cpu_sirq", c.softirq}, {"cpu_steal", c.steal}, {"cpu_guest", c.guest}};
    // A mask of 0x0B has bits 0, 1 and 3 set and yields cpu_user, cpu_nice and cpu_idle;
    // reordering the table above would put values under wrong names.
    for (unsigned i = 0; i < sizeof columns / sizeof columns[0]; ++i)
        if (c.mask & (1u << i)) sample[columns[i].member] = columns[i].value;
}

void sampleMemory(hostinfo_handle* h, json& sample) {
    Owned<hostinfo_mem> m(hostinfo_memory(h), hostinfo_free_memory);
    if (!m) return;
    if (m->flags & HOSTINFO_MEM_TOTAL) sample["mem_total"] = m->total;
    if (m->flags & HOSTINFO_MEM_FREE) sample["mem_free"] = m->free;
    if (m->flags & HOSTINFO_MEM_SWAP_TOTAL) sample["swap_total"] = m->swap_total;
    if (m->flags & HOSTINFO_MEM_SWAP_FREE) sample["swap_free"] = m->swap_free;
}

// Container ends (veth), interfaces that are down and the loopback carry no
// traffic of the host's own.
bool reportedInterface(const hostinfo_iface& i) {
    if (i.driver && std::strcmp(i.driver, "veth") == 0) return false;
    // An interface without valid flags is not judged by them and goes on to the counter test.
    if ((i.valid & HOSTINFO_IFACE_FLAGS) && (!(i.if_flags & IFF_UP) || (i.if_flags & IFF_LOOPBACK)))
        return false;
    return (i.valid & HOSTINFO_IFACE_COUNTERS) != 0;
}

json sampleNet(hostinfo_handle* h) {
    // The first assignment by interface name turns this null into an object; without a reported
    // interface it stays null.
    json net = nullptr;
    Owned<hostinfo_iface> list(hostinfo_interfaces(h), hostinfo_free_interfaces);
    for (const hostinfo_iface* i = list.get(); i; i = i->next)
        if (reportedInterface(*i)) net[i->name] = {{"bytes_in", i->rx_bytes}, {"bytes_out", i->tx_bytes}};
    return net;
}

}  // namespace

json sampleResources() {
    json sample = json::object();
    Owned<hostinfo_handle> h(hostinfo_new(), hostinfo_free);
    sample["ts"] = Date().toIso8601();
    // Without a handle these zeros reach the sample, so "load" is present even when the CPU and
    // memory members are missing.
    double load[3] = {0, 0, 0};
    if (h) {
        sampleCpu(h.get(), sample);
        hostinfo_loadavg(h.get(), load);
    }
    sample["load"] = load[0];
    if (h) sampleMemory(h.get(), sample);
    sample["net"] = h ? sampleNet(h.get()) : json(nullptr);
    return sample;
}

void initHostInfoHandle() {
    if (processHostInfo) return;
    // A failed creation leaves null behind, so the next hostFqdn call tries again.
    processHostInfo = hostinfo_new();
}

std::string hostFqdn() {
    if (!processHostInfo) initHostInfoHandle();
    if (!processHostInfo) return "";
    char* name = hostinfo_fqdn(processHostInfo);
    if (!name) return "";
    std::string result(name);
    hostinfo_free_string(name);
    return result;
}

void freeHostInfoHandle() {
    if (!processHostInfo) return;
    hostinfo_free(processHostInfo);
    // Null makes a second release do nothing and lets a later hostFqdn open a new handle.
    processHostInfo = nullptr;
}
