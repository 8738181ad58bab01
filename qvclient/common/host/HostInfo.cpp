/*
 * Collects facts about a Linux host from /proc, the mount table, ioctls and libc calls and returns
 * them as plain C records and lists. A handle carries optional replacement paths for the input
 * files and the last error. A query returning a pointer stores a code and a message there on
 * failure, frees what it had built and returns null. Success does not clear an earlier error, so
 * the error says something just after a failed call. Lists keep the order of their source.
 */
#include "common/host/HostInfo.h"

#include "Util/UniqueFd.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/if_link.h>
#include <linux/sockios.h>
#include <mntent.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Plain C memory throughout: the records are handed to callers that free
// them with the functions below.

namespace {

constexpr size_t kMessageSize = 256;

// Indexed by hostinfo_file, so the entries must stay in the order of that enumeration.
const char* const kDefaultFiles[HOSTINFO_FILE_COUNT] = {"/proc/stat", "/proc/cpuinfo", "/proc/meminfo",
                                                        "/etc/mtab"};

const char* fileOf(const hostinfo_handle* h, hostinfo_file which) {
    // The result belongs to the handle or is a constant; callers must not free it, and a
    // replacement path is valid until hostinfo_use_file changes it.
    return h->files[which] ? h->files[which] : kDefaultFiles[which];
}

// Sets the code and formats the message; returns nullptr for the callers'
// tail calls.
template <typename... Args>
std::nullptr_t failWith(hostinfo_handle* h, int code, const char* fmt, Args... args) {
    // A message without arguments goes through "%s", so a percent sign in it is not taken for a
    // conversion.
    if constexpr (sizeof...(args) == 0)
        hostinfo_set_error(h, "%s", fmt);
    else
        hostinfo_set_error(h, fmt, args...);
    // Set even when no memory was left for the message, so the code can be there without a text.
    h->error_code = code;
    return nullptr;
}

// The same for the helpers that answer with a bool.
template <typename... Args>
bool failed(hostinfo_handle* h, int code, const char* fmt, Args... args) {
    failWith(h, code, fmt, args...);
    return false;
}

void copyText(char* to, size_t size, const char* from) {
    // Cuts what does not fit and still ends the string: "eth0" into four bytes gives "eth". The
    // size must not be zero.
    snprintf(to, size, "%s", from);
}

char* trim(char* s) {
    while (*s == ' ' || *s == '\t') ++s;
    // The end is cut in place and the start is moved, so the result points into the caller's
    // buffer. A string of blanks ends up empty, because the scan back stops at s.
    char* e = s + strlen(s);
    while (e > s && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\n' || e[-1] == '\r')) --e;
    *e = 0;
    return s;
}

unsigned leadingOnes(const unsigned char* mask, size_t len) {
    unsigned n = 0;
    for (size_t i = 0; i < len; ++i) {
        for (int b = 7; b >= 0; --b) {
            // Counting ends at the first zero bit, from the top bit down: eight bytes of 0xff
            // followed by 0xf0 give 68, and bits set after a gap do not count.
            if (!(mask[i] & (1u << b))) return n;
            ++n;
        }
    }
    return n;
}

unsigned v6Flags(const struct in6_addr& a) {
    const unsigned char* b = a.s6_addr;
    unsigned f = 0;
    if (IN6_IS_ADDR_LOOPBACK(&a)) f |= HOSTINFO_V6_LOOPBACK;
    if (b[0] == 0xff) f |= HOSTINFO_V6_MULTICAST;
    // The upper two bits of the second byte decide: 0x80 up to 0xbf mask to 0x80 and are
    // link-local, 0xc0 and above mask to 0xc0 and are site-local.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) f |= HOSTINFO_V6_LINKLOCAL;
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) f |= HOSTINFO_V6_SITELOCAL;
    if (IN6_IS_ADDR_V4MAPPED(&a)) f |= HOSTINFO_V6_V4MAPPED;
    if (IN6_IS_ADDR_V4COMPAT(&a)) f |= HOSTINFO_V6_V4COMPAT;
    return f;
}

char* driverName(const char* ifname) {
    // The socket is a mere carrier for the ioctl, which picks the interface by name; no connection
    // is made.
    UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) return nullptr;
    struct ethtool_drvinfo info;
    memset(&info, 0, sizeof info);
    info.cmd = ETHTOOL_GDRVINFO;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    copyText(ifr.ifr_name, sizeof ifr.ifr_name, ifname);
    // The kernel writes its answer through this pointer, so info must live until the ioctl
    // returns.
    ifr.ifr_data = reinterpret_cast<char*>(&info);
    char* name = nullptr;
    if (ioctl(s.get(), SIOCETHTOOL, &ifr) == 0) {
        // The field has a fixed size, so its end is forced before strdup reads it. A driver that
        // cannot be found leaves null, which callers accept as no driver.
        info.driver[sizeof info.driver - 1] = 0;
        name = strdup(info.driver);
    }
    return name;
}

}  // namespace

hostinfo_handle* hostinfo_new() {
    // The zeroed handle is a complete starting state: default files, no message, code 0.
    return static_cast<hostinfo_handle*>(calloc(1, sizeof(hostinfo_handle)));
}

void hostinfo_free(hostinfo_handle* h) {
    if (!h) return;
    free(h->error_message);
    for (char* f : h->files) free(f);
    free(h);
}

int hostinfo_use_file(hostinfo_handle* h, hostinfo_file which, const char* path) {
    if (which < 0 || which >= HOSTINFO_FILE_COUNT) return -1;
    char* copy = nullptr;
    // The copy is made before the old path is freed, so a failed strdup keeps the old setting. A
    // null path goes back to the default file.
    if (path && !(copy = strdup(path))) return -1;
    free(h->files[which]);
    h->files[which] = copy;
    return 0;
}

const char* hostinfo_error(const hostinfo_handle* h) {
    // Null until a message has been stored. The text stays with the handle and is overwritten by
    // the next error.
    return h->error_message;
}

void hostinfo_set_error(hostinfo_handle* h, const char* fmt, ...) {
    // One buffer is allocated at the first error and reused by later ones.
    if (!h->error_message && !(h->error_message = static_cast<char*>(malloc(kMessageSize)))) return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(h->error_message, kMessageSize, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the full text would have had, so 255 still fits and 256 was
    // cut. The mark takes five characters and a terminator, filling bytes 250 to 255 exactly.
    if (n >= static_cast<int>(kMessageSize)) strcpy(h->error_message + 250, "[...]");
}

// --- CPU ----------------------------------------------------------------------

hostinfo_cpu_time* hostinfo_cpu_times(hostinfo_handle* h) {
    const char* path = fileOf(h, HOSTINFO_FILE_STAT);
    // The "e" sets close-on-exec, which keeps the file from leaking into programs started
    // meanwhile.
    FILE* f = fopen(path, "re");
    if (!f) return failWith(h, errno, "fopen(%s) failed: %s", path, strerror(errno));
    hostinfo_cpu_time* head = nullptr;
    // Points at the slot for the next record, so appending needs no walk and no special case for
    // the first one.
    hostinfo_cpu_time** tail = &head;
    char* line = nullptr;
    size_t cap = 0;
    while (getline(&line, &cap, f) >= 0) {
        char name[20];
        // Zeroed for each line, so columns that an older kernel does not print read as 0.
        unsigned long long v[10] = {};
        int got = sscanf(line, "%19s %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", name, &v[0], &v[1],
                         &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]);
        // got counts the name as well as the numbers. A line without any word, such as an empty
        // one, fails the whole call.
        if (got < 1) {
            int err = got < 0 ? (errno ? errno : EINVAL) : EINVAL;
            free(line);
            fclose(f);
            hostinfo_free_cpu_times(head);
            return failWith(h, err, "fscanf(%s) failed: %s", path, strerror(err));
        }
        // Both the "cpu" sum line and lines such as "cpu0" pass and get a record each.
        if (strncmp(name, "cpu", 3) != 0) continue;
        auto* rec = static_cast<hostinfo_cpu_time*>(calloc(1, sizeof(hostinfo_cpu_time)));
        if (!rec) {
            free(line);
            fclose(f);
            hostinfo_free_cpu_times(head);
            return failWith(h, ENOMEM, "malloc failed");
        }
        int numbers = got - 1;
        copyText(rec->name, sizeof rec->name, name);
        // One bit per field: 7 numbers give 0x7f, 8 give 0xff, and 10 give 0x1ff, nine bits and
        // not ten because the last two numbers share the guest field.
        rec->mask = numbers <= 7 ? 0x7f : numbers == 8 ? 0xff : 0x1ff;
        rec->user = v[0];
        rec->nice = v[1];
        rec->system = v[2];
        rec->idle = v[3];
        rec->iowait = v[4];
        rec->irq = v[5];
        rec->softirq = v[6];
        rec->steal = v[7];
        // The ninth and tenth columns are guest time at normal and at lowered priority: 30 and 5
        // are reported as 35.
        rec->guest = v[8] + v[9];
        *tail = rec;
        tail = &rec->next;
    }
    free(line);
    fclose(f);
    return head;
}

void hostinfo_free_cpu_times(hostinfo_cpu_time* list) {
    while (list) {
        // Read before the record is freed, as the link is part of it.
        hostinfo_cpu_time* next = list->next;
        free(list);
        list = next;
    }
}

namespace {

// What the whole of /proc/cpuinfo counts; the first processor's own figures
// go straight into the record.
struct CpuCounts {
    // Index of the current block: -1 before the first "processor" line, 0 within the first block.
    int processor = -1;
    // Vendor code of the current processor, or -1 while none is recognised.
    int armImplementer = -1;
    // Left without initial values; just the first distinctIds entries may be read.
    unsigned physicalIds[128];
    unsigned distinctIds = 0;
    // Grows with each new physical id and with each "CPU implementer" line that holds a hex
    // number.
    unsigned sockets = 0;
    // Counts "cpu cores" and "siblings" lines together, over all processors.
    unsigned coreLines = 0;
    bool haveCores = false, haveSiblings = false;
    unsigned cores = 0, siblings = 0;
};

// Splits "key : value" in place; false for a line without a colon.
bool cpuinfoPair(char* line, ssize_t len, const char*& key, char*& value) {
    // Needs a len of at least 1; the caller skips anything shorter than 2.
    if (line[len - 1] == '\n') line[len - 1] = 0;
    // The split is at the first colon, so a value may contain more of them. Key and value point
    // into the line and last until the next getline.
    char* colon = strchr(line, ':');
    if (!colon) return false;
    *colon = 0;
    key = trim(line);
    value = colon + 1;
    while (*value == ' ' || *value == '\t') ++value;
    return true;
}

// One key of a processor's block: a flat table of the keys the record and
// the counts take, which reads best whole.
void cpuinfoField(hostinfo_cpu_id* id, CpuCounts& c, const char* key, const char* value) {
    bool first = c.processor == 0;
    if (strcmp(key, "vendor_id") == 0) {
        if (first) {
            copyText(id->vendor, sizeof id->vendor, value);
            id->flags |= HOSTINFO_CPU_VENDOR;
        }
    } else if (strcmp(key, "model name") == 0) {
        if (first) {
            copyText(id->model, sizeof id->model, value);
            id->flags |= HOSTINFO_CPU_MODEL;
        }
    } else if (strcmp(key, "cache size") == 0) {
        if (first) {
            id->cache_kb = static_cast<unsigned>(strtoul(value, nullptr, 10));
            id->flags |= HOSTINFO_CPU_CACHE;
        }
    } else if (strcmp(key, "physical id") == 0) {
        unsigned v = static_cast<unsigned>(strtoul(value, nullptr, 10));
        bool seen = false;
        // Ids repeat for the processors of one package: 0, 0, 1, 1 count as two sockets. Once the
        // table holds 128 ids, new ones are no longer counted.
        for (unsigned i = 0; i < c.distinctIds; ++i) seen = seen || c.physicalIds[i] == v;
        if (!seen && c.distinctIds < 128) {
            c.physicalIds[c.distinctIds++] = v;
            ++c.sockets;
        }
    } else if (strcmp(key, "cpu cores") == 0) {
        ++c.coreLines;
        if (first && !c.haveCores) {
            c.cores = static_cast<unsigned>(strtoul(value, nullptr, 10));
            c.haveCores = true;
        }
    } else if (strcmp(key, "siblings") == 0) {
        ++c.coreLines;
        if (first && !c.haveSiblings) {
            c.siblings = static_cast<unsigned>(strtoul(value, nullptr, 10));
            c.haveSiblings = true;
        }
    } else if (strcmp(key, "CPU implementer") == 0 && strncmp(value, "0x", 2) == 0) {
        ++c.sockets;
        int code = static_cast<int>(strtol(value, nullptr, 16));
        // An unknown code leaves armImplementer at -1, and the part number that follows is then
        // ignored.
        if (const char* vendor = hostinfo_arm_vendor(code)) {
            c.armImplementer = code;
            if (first) {
                copyText(id->vendor, sizeof id->vendor, vendor);
                id->flags |= HOSTINFO_CPU_VENDOR;
            }
        }
    } else if (strcmp(key, "CPU part") == 0 && strncmp(value, "0x", 2) == 0 && c.armImplementer >= 0) {
        // Part numbers mean something just together with their implementer, so that line has to
        // come first within the block.
        const char* model = hostinfo_arm_part(c.armImplementer, static_cast<int>(strtol(value, nullptr, 16)));
        if (model && first) {
            copyText(id->model, sizeof id->model, model);
            id->flags |= HOSTINFO_CPU_MODEL;
        }
    }
}

// The figures that need the whole file: vendor "ARM" from the model name,
// sockets, cores, extra threads and hyper-threading.
void cpuinfoTotals(hostinfo_cpu_id* id, const CpuCounts& c) {
    if (!(id->flags & HOSTINFO_CPU_VENDOR) && (id->flags & HOSTINFO_CPU_MODEL) &&
        strncmp(id->model, "ARM", 3) == 0) {
        copyText(id->vendor, sizeof id->vendor, "ARM");
        id->flags |= HOSTINFO_CPU_VENDOR;
    }
    // A count of zero leaves the flag unset, which tells the caller that the figure is unknown.
    if (c.sockets) {
        id->sockets = c.sockets;
        id->flags |= HOSTINFO_CPU_SOCKETS;
    }
    if (c.haveCores) {
        id->cores = c.cores;
        id->flags |= HOSTINFO_CPU_CORES;
    }
    if (c.haveSiblings) {
        // With 16 siblings and 8 cores this gives 8. The comparison keeps the unsigned subtraction
        // from wrapping when siblings is the smaller one.
        id->extra_threads = c.siblings > c.cores ? c.siblings - c.cores : 0;
        id->flags |= HOSTINFO_CPU_SIBLINGS;
    }
    // A single processor that has both lines already brings the count to 2. Siblings of 16 against
    // 8 cores then report hyper-threading, 8 against 8 do not.
    if (c.coreLines >= 2) {
        id->hyperthreading = c.siblings != c.cores;
        id->flags |= HOSTINFO_CPU_HT;
    }
}

}  // namespace

hostinfo_cpu_id* hostinfo_cpu_ident(hostinfo_handle* h) {
    auto* id = static_cast<hostinfo_cpu_id*>(calloc(1, sizeof(hostinfo_cpu_id)));
    if (!id)
        return failWith(h, errno, "malloc(%i) failed: %s", static_cast<int>(sizeof(hostinfo_cpu_id)),
                        strerror(errno));
    const char* path = fileOf(h, HOSTINFO_FILE_CPUINFO);
    FILE* f = fopen(path, "re");
    if (!f) {
        // Saved because free() may change errno before it is reported.
        int err = errno;
        free(id);
        return failWith(h, err, "Can't open %s for reading: %s", path, strerror(err));
    }
    // Only the first processor's figures are reported; the counts run over
    // the whole file.
    CpuCounts counts;
    char* line = nullptr;
    size_t cap = 0;
    ssize_t len;
    while ((len = getline(&line, &cap, f)) >= 0) {
        // Skips the empty lines between blocks.
        if (len < 2) continue;
        const char* key;
        char* value;
        if (!cpuinfoPair(line, len, key, value)) continue;
        if (strcmp(key, "processor") == 0) {
            // Counts the lines and ignores the number printed in them, so the first block is 0
            // whatever it calls itself.
            ++counts.processor;
            // Keeps one processor's implementer from being paired with the next one's part number.
            counts.armImplementer = -1;
            continue;
        }
        if (counts.processor < 0) continue;
        cpuinfoField(id, counts, key, value);
    }
    free(line);
    fclose(f);
    // Runs after the loop because the vendor fallback and the comparisons need fields that may
    // come in any order.
    cpuinfoTotals(id, counts);
    return id;
}

void hostinfo_free_cpu_ident(hostinfo_cpu_id* id) {
    free(id);
}

// --- File systems ----------------------------------------------------------------

hostinfo_fs* hostinfo_filesystems(hostinfo_handle* h) {
    const char* path = fileOf(h, HOSTINFO_FILE_MTAB);
    FILE* f = setmntent(path, "re");
    if (!f) return failWith(h, errno, "Can't open %s: %s", path, strerror(errno));
    hostinfo_fs* head = nullptr;
    hostinfo_fs** tail = &head;
    struct mntent ent;
    // The strings in ent point into this buffer and change with the next entry, so those that are
    // kept are duplicated.
    char buf[4096];
    while (getmntent_r(f, &ent, buf, sizeof buf)) {
        if (strcmp(ent.mnt_fsname, "tmpfs") == 0 || strcmp(ent.mnt_fsname, "udev") == 0 ||
            strcmp(ent.mnt_type, "ignore") == 0 || strcmp(ent.mnt_type, "swap") == 0)
            continue;
        struct statvfs st;
        if (statvfs(ent.mnt_dir, &st) != 0) {
            // A mount point that no longer exists is skipped; any other error discards the list.
            if (errno == ENOENT) continue;
            int err = errno;
            endmntent(f);
            hostinfo_free_filesystems(head);
            return failWith(h, err, "Can't get mount info for '%s': %s", ent.mnt_dir, strerror(err));
        }
        // Drops file systems without blocks, such as proc, and sources that are not paths:
        // "/dev/sda1" and "host:/export" pass, "cgroup" does not.
        if (st.f_blocks == 0 || !strchr(ent.mnt_fsname, '/')) continue;
        // A mount point listed twice keeps one record. The later entry replaces its device and
        // figures, as the later mount covers the earlier one.
        hostinfo_fs* rec = head;
        while (rec && strcmp(rec->mount_point, ent.mnt_dir) != 0) rec = rec->next;
        char* device = strdup(ent.mnt_fsname);
        char* mountPoint = rec ? nullptr : strdup(ent.mnt_dir);
        if (!rec) rec = static_cast<hostinfo_fs*>(calloc(1, sizeof(hostinfo_fs)));
        if (!device || !rec || (!mountPoint && !rec->mount_point)) {
            free(device);
            free(mountPoint);
            // A record without a mount point is the new one and not yet in the list, so it is
            // freed here; an existing record goes with the list.
            if (rec && !rec->mount_point) free(rec);
            endmntent(f);
            hostinfo_free_filesystems(head);
            return failWith(h, ENOMEM, "Out of memory while allocating %i byte",
                            static_cast<int>(sizeof(hostinfo_fs)));
        }
        // Null for a new record, the previous device for a repeated mount point.
        free(rec->device);
        rec->device = device;
        if (mountPoint) {
            rec->mount_point = mountPoint;
            *tail = rec;
            tail = &rec->next;
        }
        // Counts are in fragment units, which equal the block size on
        // every Linux file system that reports both.
        uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
        // Widened before multiplying, so the product is formed in 64 bits: 1000 blocks of 4096
        // give 4,096,000 bytes.
        rec->size = static_cast<uint64_t>(st.f_blocks) * unit;
        rec->free = static_cast<uint64_t>(st.f_bfree) * unit;
        // What unprivileged users may still fill; free also includes blocks reserved for root.
        rec->avail = static_cast<uint64_t>(st.f_bavail) * unit;
        rec->inodes = st.f_files;
        rec->inodes_free = st.f_ffree;
    }
    endmntent(f);
    return head;
}

void hostinfo_free_filesystems(hostinfo_fs* list) {
    while (list) {
        hostinfo_fs* next = list->next;
        free(list->device);
        free(list->mount_point);
        free(list);
        list = next;
    }
}

// --- Names --------------------------------------------------------------------------

char* hostinfo_hostname(hostinfo_handle* h) {
    long max = sysconf(_SC_HOST_NAME_MAX);
    if (max <= 0) max = 255;
    // One byte more than gethostname is told about. It stays zero and ends the name even if the
    // call cut it without a terminator.
    char* name = static_cast<char*>(calloc(static_cast<size_t>(max) + 1, 1));
    if (!name) return failWith(h, errno, "malloc(%li) failed: %s", max + 1, strerror(errno));
    if (gethostname(name, static_cast<size_t>(max)) != 0) {
        int err = errno;
        free(name);
        return failWith(h, err, "gethostname() failed: %s", strerror(err));
    }
    return name;
}

char* hostinfo_fqdn(hostinfo_handle* h) {
    char* name = hostinfo_hostname(h);
    if (!name) return nullptr;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    // Asks the resolver for the canonical name, which it stores in the first result.
    hints.ai_flags = AI_CANONNAME;
    struct addrinfo* res = nullptr;
    int r = getaddrinfo(name, nullptr, &hints, &res);
    if (r != 0) {
        // The code stored is a getaddrinfo error and not an errno value. The message is built
        // before name is freed, as it quotes it.
        failWith(h, r, "getaddrinfo(%s) failed: %s", name, gai_strerror(r));
        free(name);
        return nullptr;
    }
    if (res && res->ai_canonname) {
        char* canon = strdup(res->ai_canonname);
        // If the copy cannot be made, the plain host name is returned in its place.
        if (canon) {
            free(name);
            name = canon;
        }
    }
    freeaddrinfo(res);
    return name;
}

void hostinfo_free_string(char* s) {
    free(s);
}

// --- Interfaces -------------------------------------------------------------------------

namespace {

// The record of the interface named, appended at *tail when it is new; null
// (errno set) when it cannot be made.
hostinfo_iface* interfaceRecord(hostinfo_iface* head, hostinfo_iface**& tail, const char* name) {
    // Compares as many characters as the record can store, so a name that was cut on storing still
    // finds its own record.
    hostinfo_iface* rec = head;
    while (rec && strncmp(rec->name, name, sizeof rec->name - 1) != 0) rec = rec->next;
    if (rec) return rec;
    rec = static_cast<hostinfo_iface*>(calloc(1, sizeof(hostinfo_iface)));
    if (!rec) return nullptr;
    copyText(rec->name, sizeof rec->name, name);
    rec->driver = driverName(name);
    *tail = rec;
    // tail is a reference, so the caller's append position moves along.
    tail = &rec->next;
    return rec;
}

// The link entry's counters (and flags, when it has an address).
void interfaceCounters(hostinfo_iface* rec, const struct ifaddrs* e) {
    // ifa_data has this layout for link entries; the caller lets through entries of family
    // AF_PACKET or without an address.
    auto* stats = static_cast<const struct rtnl_link_stats*>(e->ifa_data);
    rec->rx_bytes = stats->rx_bytes;
    rec->tx_bytes = stats->tx_bytes;
    rec->rx_packets = stats->rx_packets;
    rec->tx_packets = stats->tx_packets;
    rec->valid |= HOSTINFO_IFACE_COUNTERS;
    if (e->ifa_addr) {
        rec->if_flags = e->ifa_flags;
        rec->valid |= HOSTINFO_IFACE_FLAGS;
    }
}

// Adds the entry's IPv4 or IPv6 address unless the record has it already.
// False with the handle's error set on failure.
bool interfaceAddress(hostinfo_handle* h, hostinfo_iface* rec, const struct ifaddrs* e, int family) {
    char text[NI_MAXHOST];
    // getnameinfo expects the size that belongs to the address family.
    socklen_t len = family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
    int r = getnameinfo(e->ifa_addr, len, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
    if (r != 0) return failed(h, EINVAL, "getnameinfo() failed: %s", gai_strerror(r));
    // Link-local addresses come with a zone such as "%eth0"; it is cut so that the text holds just
    // the address.
    if (char* zone = strchr(text, '%')) *zone = 0;
    unsigned prefix = 0, flags = 0;
    if (family == AF_INET) {
        if (e->ifa_netmask) {
            auto* m = reinterpret_cast<const struct sockaddr_in*>(e->ifa_netmask);
            // Counting bits works in any byte order: three bytes of 0xff and a zero byte give 24.
            // Without a netmask the prefix stays 0.
            prefix = static_cast<unsigned>(__builtin_popcount(m->sin_addr.s_addr));
        }
    } else {
        if (e->ifa_netmask) {
            auto* m = reinterpret_cast<const struct sockaddr_in6*>(e->ifa_netmask);
            prefix = leadingOnes(m->sin6_addr.s6_addr, 16);
        }
        flags = v6Flags(reinterpret_cast<const struct sockaddr_in6*>(e->ifa_addr)->sin6_addr);
    }
    // Stops either at the same address or at the empty slot at the end, where the new one is then
    // linked.
    hostinfo_addr** at = &rec->addrs;
    while (*at && strcmp((*at)->address, text) != 0) at = &(*at)->next;
    // A repeated address is no error, and the prefix and flags stored first stay.
    if (*at) return true;
    auto* a = static_cast<hostinfo_addr*>(calloc(1, sizeof(hostinfo_addr)));
    if (!a)
        return failed(h, errno, "malloc(%i) failed: %s", static_cast<int>(sizeof(hostinfo_addr)),
                      strerror(errno));
    a->family = family;
    copyText(a->address, sizeof a->address, text);
    a->prefix = prefix;
    a->v6_flags = flags;
    *at = a;
    return true;
}

// The hardware address, read once per interface. False with the handle's
// error set on failure.
bool interfaceHwaddr(hostinfo_handle* h, hostinfo_iface* rec) {
    UniqueFd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) return failed(h, errno, "socket() failed: %s", strerror(errno));
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    copyText(ifr.ifr_name, sizeof ifr.ifr_name, rec->name);
    int ok = ioctl(s.get(), SIOCGIFHWADDR, &ifr);
    // Taken before reset() closes the socket, which could change errno.
    int err = errno;
    s.reset();
    if (ok != 0) return failed(h, err, "sysctl(SIOCGIFHWADDR) failed: %s", strerror(err));
    memcpy(rec->hwaddr, ifr.ifr_hwaddr.sa_data, sizeof rec->hwaddr);
    rec->valid |= HOSTINFO_IFACE_HWADDR;
    return true;
}

}  // namespace

hostinfo_iface* hostinfo_interfaces(hostinfo_handle* h) {
    struct ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return failWith(h, errno, "getifaddrs() failed: %s", strerror(errno));
    hostinfo_iface* head = nullptr;
    hostinfo_iface** tail = &head;
    // The handle's error is set; what was gathered goes.
    auto fail = [&]() -> hostinfo_iface* {
        freeifaddrs(all);
        hostinfo_free_interfaces(head);
        return nullptr;
    };
    for (struct ifaddrs* e = all; e; e = e->ifa_next) {
        // An entry with neither address nor data has nothing to record.
        if (!e->ifa_addr && !e->ifa_data) continue;
        hostinfo_iface* rec = interfaceRecord(head, tail, e->ifa_name);
        if (!rec) {
            failWith(h, errno, "malloc(%i) failed: %s", static_cast<int>(sizeof(hostinfo_iface)),
                     strerror(errno));
            return fail();
        }
        int family = e->ifa_addr ? e->ifa_addr->sa_family : AF_UNSPEC;
        // getifaddrs lists an interface several times, once for the link and once for each
        // address. The link entry gives the counters; the others fall through to the address part.
        if (e->ifa_data && (family == AF_PACKET || !e->ifa_addr)) {
            interfaceCounters(rec, e);
            continue;
        }
        if (family != AF_INET && family != AF_INET6) continue;
        if (!interfaceAddress(h, rec, e, family)) return fail();
        rec->if_flags = e->ifa_flags;
        rec->valid |= HOSTINFO_IFACE_FLAGS;
        // Reached just for entries with an IPv4 or IPv6 address, so an interface without one has
        // no hardware address in its record. Interfaces that do not use ARP are left out.
        if (!(rec->valid & HOSTINFO_IFACE_HWADDR) && !(rec->if_flags & IFF_NOARP) && !interfaceHwaddr(h, rec))
            return fail();
    }
    freeifaddrs(all);
    return head;
}

void hostinfo_free_interfaces(hostinfo_iface* list) {
    while (list) {
        hostinfo_iface* next = list->next;
        // The addresses hang from the record, so they are freed before it.
        for (hostinfo_addr* a = list->addrs; a;) {
            hostinfo_addr* n = a->next;
            free(a);
            a = n;
        }
        free(list->driver);
        free(list);
        list = next;
    }
}

// --- Load, memory, uptime ---------------------------------------------------------------

void hostinfo_loadavg(hostinfo_handle* h, double out[3]) {
    // Fewer than three samples count as a failure: all three values become 0 and just the code is
    // set, while the message stays as it was.
    if (getloadavg(out, 3) != 3) {
        out[0] = out[1] = out[2] = 0;
        h->error_code = errno ? errno : EINVAL;
    }
}

hostinfo_mem* hostinfo_memory(hostinfo_handle* h) {
    auto* m = static_cast<hostinfo_mem*>(calloc(1, sizeof(hostinfo_mem)));
    if (!m) return failWith(h, errno, "Can't alloc memory");
    const char* path = fileOf(h, HOSTINFO_FILE_MEMINFO);
    FILE* f = fopen(path, "re");
    if (!f) {
        int err = errno;
        free(m);
        return failWith(h, err, "Can't open %s: %s", path, strerror(err));
    }
    // The trailing underscore keeps the variable from hiding free(), which is called below.
    uint64_t total = 0, free_ = 0, buffers = 0, cached = 0;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        struct {
            const char* key;
            uint64_t* into;
        } keys[] = {
            {"MemTotal:", &total}, {"MemFree:", &free_}, {"Buffers:", &buffers}, {"Cached:", &cached}};
        // Keys are matched at the start of the line, so "SwapCached:" does not count as "Cached:".
        // The file gives kilobytes: 2048 becomes 2,097,152 bytes.
        for (auto& k : keys)
            if (strncasecmp(line, k.key, strlen(k.key)) == 0)
                *k.into = strtoull(line + strlen(k.key), nullptr, 10) * 1024;
    }
    fclose(f);
    m->total = total;
    // Buffers and page cache count as free because the kernel can give most of that memory back:
    // 100, 20 and 300 MiB make 420.
    m->free = free_ + buffers + cached;
    m->flags = HOSTINFO_MEM_TOTAL | HOSTINFO_MEM_FREE;
    struct sysinfo si;
    if (sysinfo(&si) != 0) {
        int err = errno;
        free(m);
        return failWith(h, err, "sysinfo() failed: %s", strerror(err));
    }
    // sysinfo counts in units of mem_unit bytes. The cast comes first so that the product does not
    // overflow where long has 32 bits.
    m->swap_total = static_cast<uint64_t>(si.totalswap) * si.mem_unit;
    m->swap_free = static_cast<uint64_t>(si.freeswap) * si.mem_unit;
    m->flags |= HOSTINFO_MEM_SWAP_TOTAL | HOSTINFO_MEM_SWAP_FREE;
    return m;
}

void hostinfo_free_memory(hostinfo_mem* m) {
    free(m);
}

long hostinfo_uptime(hostinfo_handle* h) {
    struct sysinfo si;
    if (sysinfo(&si) != 0) {
        failWith(h, errno, "sysinfo() failed: %s", strerror(errno));
        // An uptime is not negative, so -1 marks a failure clearly; otherwise the result is in
        // seconds.
        return -1;
    }
    return si.uptime;
}
