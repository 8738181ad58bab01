#pragma once

#include <cstdint>

// Facts of the host from the kernel and the system library: CPU times and
// identification, file systems, host names, network interfaces, load,
// memory and uptime. Plain functions over a handle that keeps the last
// error; records come in lists that only their own free function releases.
// Partial results are never returned.
//
// Threads: nothing is shared between calls; each handle belongs to one
// thread at a time, and different handles may be used at once.

// Files read in place of the kernel's (fixtures of tests and diagnostics).
enum hostinfo_file {
    HOSTINFO_FILE_STAT = 0,     // /proc/stat
    HOSTINFO_FILE_CPUINFO = 1,  // /proc/cpuinfo
    HOSTINFO_FILE_MEMINFO = 2,  // /proc/meminfo
    HOSTINFO_FILE_MTAB = 3,     // /etc/mtab
    HOSTINFO_FILE_COUNT = 4,
};

struct hostinfo_handle {
    int error_code;       // errno, or a name-resolution code after hostinfo_fqdn
    char* error_message;  // 256 bytes, allocated with the first error
    char* files[HOSTINFO_FILE_COUNT];
};

struct hostinfo_cpu_time {
    hostinfo_cpu_time* next;
    char name[20];
    unsigned mask;  // 0x7f user..softirq, 0xff with steal, 0x1ff with guest
    uint64_t user, nice, system, idle, iowait, irq, softirq, steal, guest;  // clock ticks
};

enum {
    HOSTINFO_CPU_VENDOR = 0x01,
    HOSTINFO_CPU_MODEL = 0x02,
    HOSTINFO_CPU_SOCKETS = 0x04,
    HOSTINFO_CPU_CORES = 0x08,
    HOSTINFO_CPU_SIBLINGS = 0x10,
    HOSTINFO_CPU_CACHE = 0x20,
    HOSTINFO_CPU_HT = 0x40,
};

struct hostinfo_cpu_id {
    uint16_t flags;
    char vendor[30];
    char model[80];
    unsigned sockets;
    unsigned cores;
    unsigned extra_threads;  // siblings less cores of the first processor
    unsigned cache_kb;
    int hyperthreading;
};

struct hostinfo_fs {
    hostinfo_fs* next;
    char* device;
    char* mount_point;
    uint64_t size, free, avail;  // bytes
    uint64_t inodes, inodes_free;
};

enum {
    HOSTINFO_V6_LOOPBACK = 1,
    HOSTINFO_V6_MULTICAST = 2,
    HOSTINFO_V6_LINKLOCAL = 4,
    HOSTINFO_V6_SITELOCAL = 8,
    HOSTINFO_V6_V4MAPPED = 16,
    HOSTINFO_V6_V4COMPAT = 32,
};

struct hostinfo_addr {
    hostinfo_addr* next;
    int family;  // AF_INET or AF_INET6
    char address[1026];
    unsigned prefix;
    unsigned v6_flags;
};

enum {
    HOSTINFO_IFACE_HWADDR = 0x1,
    HOSTINFO_IFACE_COUNTERS = 0x2,
    HOSTINFO_IFACE_FLAGS = 0x4,
};

struct hostinfo_iface {
    hostinfo_iface* next;
    char name[16];
    unsigned valid;
    unsigned char hwaddr[6];
    hostinfo_addr* addrs;
    unsigned if_flags;  // IFF_UP, IFF_LOOPBACK, ...
    uint64_t rx_bytes, tx_bytes, rx_packets, tx_packets;
    char* driver;  // none when the driver query fails
};

enum {
    HOSTINFO_MEM_TOTAL = 0x1,
    HOSTINFO_MEM_FREE = 0x2,
    HOSTINFO_MEM_SWAP_TOTAL = 0x4,
    HOSTINFO_MEM_SWAP_FREE = 0x8,
};

struct hostinfo_mem {
    unsigned flags;
    uint64_t total, free, swap_total, swap_free;  // bytes; free counts buffers and cache
};

hostinfo_handle* hostinfo_new();
void hostinfo_free(hostinfo_handle* h);
// Reads path in place of the kernel's file; nullptr restores it. 0 or -1.
int hostinfo_use_file(hostinfo_handle* h, hostinfo_file which, const char* path);
// The last error message; nullptr before the first error.
const char* hostinfo_error(const hostinfo_handle* h);
// printf-style; 256 characters or more are cut to 250 followed by "[...]".
void hostinfo_set_error(hostinfo_handle* h, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

hostinfo_cpu_time* hostinfo_cpu_times(hostinfo_handle* h);
void hostinfo_free_cpu_times(hostinfo_cpu_time* list);
hostinfo_cpu_id* hostinfo_cpu_ident(hostinfo_handle* h);
void hostinfo_free_cpu_ident(hostinfo_cpu_id* id);
// nullptr both on failure (error set) and when no file system qualifies.
hostinfo_fs* hostinfo_filesystems(hostinfo_handle* h);
void hostinfo_free_filesystems(hostinfo_fs* list);
char* hostinfo_hostname(hostinfo_handle* h);
char* hostinfo_fqdn(hostinfo_handle* h);
void hostinfo_free_string(char* s);
// nullptr on failure and for an empty interface list (no error then).
hostinfo_iface* hostinfo_interfaces(hostinfo_handle* h);
void hostinfo_free_interfaces(hostinfo_iface* list);
// The 1, 5 and 15 minute averages; zeros and the error code on failure.
void hostinfo_loadavg(hostinfo_handle* h, double out[3]);
hostinfo_mem* hostinfo_memory(hostinfo_handle* h);
void hostinfo_free_memory(hostinfo_mem* m);
// Seconds since boot, or -1.
long hostinfo_uptime(hostinfo_handle* h);

// The ARM implementer and part names of the main ID register: the vendor of
// an implementer code, and the model of a part under it (nullptr unknown).
const char* hostinfo_arm_vendor(int implementer);
const char* hostinfo_arm_part(int implementer, int part);
