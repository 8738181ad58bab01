/*
 * Turns the implementer and part codes of an ARM main ID register into display names. A master
 * table ties each implementer code to its vendor name and, where parts are listed, to a table of
 * its own. Both lookups search the master table first; the part lookup then scans the parts found
 * there, so a part code has meaning only together with its implementer. The data is constant:
 * calls need no setup or order, and the returned strings are literals that must not be freed.
 */
#include "common/host/HostInfo.h"

#include <cstddef>

// Implementer and part codes of the ARM main ID register with the names
// the kernel and the usual CPU listing tools show for them.

namespace {

// The code is the bare part number, already shifted out of the register, because the lookup
// compares it whole.
struct Part {
    int code;
    const char* name;
};

// The lookup runs front to back, so entries need no sorting: 0xc0f stands before 0xc0e here. Codes
// must stay unique within a table, since a later duplicate would never be reached. Two codes may
// share a name, as 0xc0d and 0xc0e do.
const Part arm[] = {
    {0x810, "ARM810"},       {0x920, "ARM920"},      {0x922, "ARM922"},       {0x926, "ARM926"},
    {0x940, "ARM940"},       {0x946, "ARM946"},      {0x966, "ARM966"},       {0xa20, "ARM1020"},
    {0xa22, "ARM1022"},      {0xa26, "ARM1026"},     {0xb02, "ARM11 MPCore"}, {0xb36, "ARM1136"},
    {0xb56, "ARM1156"},      {0xb76, "ARM1176"},     {0xc05, "Cortex-A5"},    {0xc07, "Cortex-A7"},
    {0xc08, "Cortex-A8"},    {0xc09, "Cortex-A9"},   {0xc0d, "Cortex-A17"},   {0xc0f, "Cortex-A15"},
    {0xc0e, "Cortex-A17"},   {0xc14, "Cortex-R4"},   {0xc15, "Cortex-R5"},    {0xc17, "Cortex-R7"},
    {0xc18, "Cortex-R8"},    {0xc20, "Cortex-M0"},   {0xc21, "Cortex-M1"},    {0xc23, "Cortex-M3"},
    {0xc24, "Cortex-M4"},    {0xc27, "Cortex-M7"},   {0xc60, "Cortex-M0+"},   {0xd01, "Cortex-A32"},
    {0xd02, "Cortex-A34"},   {0xd03, "Cortex-A53"},  {0xd04, "Cortex-A35"},   {0xd05, "Cortex-A55"},
    {0xd06, "Cortex-A65"},   {0xd07, "Cortex-A57"},  {0xd08, "Cortex-A72"},   {0xd09, "Cortex-A73"},
    {0xd0a, "Cortex-A75"},   {0xd0b, "Cortex-A76"},  {0xd0c, "Neoverse-N1"},  {0xd0d, "Cortex-A77"},
    {0xd0e, "Cortex-A76AE"}, {0xd13, "Cortex-R52"},  {0xd15, "Cortex-R82"},   {0xd20, "Cortex-M23"},
    {0xd21, "Cortex-M33"},   {0xd40, "Neoverse-V1"}, {0xd41, "Cortex-A78"},   {0xd42, "Cortex-A78AE"},
    {0xd43, "Cortex-A65AE"}, {0xd44, "Cortex-X1"},   {0xd46, "Cortex-A510"},  {0xd47, "Cortex-A710"},
    {0xd48, "Cortex-X2"},    {0xd49, "Neoverse-N2"}, {0xd4a, "Neoverse-E1"},  {0xd4b, "Cortex-A78C"},
    {0xd4c, "Cortex-X1C"},   {0xd4d, "Cortex-A715"}, {0xd4e, "Cortex-X3"},    {0xd4f, "Neoverse-V2"},
};

const Part broadcom[] = {
    {0x00f, "Brahma-B15"},
    {0x100, "Brahma-B53"},
    {0x516, "ThunderX2"},
};

const Part cavium[] = {
    {0x0a0, "ThunderX"},        {0x0a1, "ThunderX-88XX"},    {0x0a2, "ThunderX-81XX"},
    {0x0a3, "ThunderX-83XX"},   {0x0af, "ThunderX2-99xx"},   {0x0b0, "OcteonTX2"},
    {0x0b1, "OcteonTX2-98XX"},  {0x0b2, "OcteonTX2-96XX"},   {0x0b3, "OcteonTX2-95XX"},
    {0x0b4, "OcteonTX2-95XXN"}, {0x0b5, "OcteonTX2-95XXMM"}, {0x0b6, "OcteonTX2-95XXO"},
    {0x0b8, "ThunderX3-T110"},
};

const Part dec[] = {
    {0xa10, "SA110"},
    {0xa11, "SA1100"},
};

const Part fujitsu[] = {
    {0x001, "A64FX"},
};

// 0xd40 is also in the ARM table, as Neoverse-V1; separate tables let the same number mean
// Cortex-A76 here.
const Part hisilicon[] = {
    {0xd01, "Kunpeng-920"},
    {0xd40, "Cortex-A76"},
};

// Zero is a real part code, so it can't serve as an end mark; the scan relies on the stored count
// instead.
const Part nvidia[] = {
    {0x000, "Denver"},
    {0x003, "Denver 2"},
    {0x004, "Carmel"},
};

const Part apm[] = {
    {0x000, "X-Gene"},
};

const Part qualcomm[] = {
    {0x00f, "Scorpion"},
    {0x02d, "Scorpion"},
    {0x04d, "Krait"},
    {0x06f, "Krait"},
    {0x201, "Kryo"},
    {0x205, "Kryo"},
    {0x211, "Kryo"},
    {0x800, "Falkor-V1/Kryo"},
    {0x801, "Kryo-V2"},
    {0x802, "Kryo-3XX-Gold"},
    {0x803, "Kryo-3XX-Silver"},
    {0x804, "Kryo-4XX-Gold"},
    {0x805, "Kryo-4XX-Silver"},
    {0xc00, "Falkor"},
    {0xc01, "Saphira"},
};

const Part samsung[] = {
    {0x001, "exynos-m1"},
    {0x002, "exynos-m3"},
    {0x003, "exynos-m4"},
    {0x004, "exynos-m5"},
};

const Part marvell[] = {
    {0x131, "Feroceon-88FR131"},
    {0x581, "PJ4/PJ4b"},
    {0x584, "PJ4B-MP"},
};

const Part apple[] = {
    {0x000, "Swift"},           {0x001, "Cyclone"},          {0x002, "Typhoon"},
    {0x003, "Typhoon/Capri"},   {0x004, "Twister"},          {0x005, "Twister/Elba/Malta"},
    {0x006, "Hurricane"},       {0x007, "Hurricane/Myst"},   {0x008, "Monsoon"},
    {0x009, "Mistral"},         {0x00b, "Vortex"},           {0x00c, "Tempest"},
    {0x00f, "Tempest-M9"},      {0x010, "Vortex/Aruba"},     {0x011, "Tempest/Aruba"},
    {0x012, "Lightning"},       {0x013, "Thunder"},          {0x020, "Icestorm-A14"},
    {0x021, "Firestorm-A14"},   {0x022, "Icestorm-M1"},      {0x023, "Firestorm-M1"},
    {0x024, "Icestorm-M1-Pro"}, {0x025, "Firestorm-M1-Pro"}, {0x026, "Thunder-M10"},
    {0x028, "Icestorm-M1-Max"}, {0x029, "Firestorm-M1-Max"}, {0x030, "Blizzard-A15"},
    {0x031, "Avalanche-A15"},   {0x032, "Blizzard-M2"},      {0x033, "Avalanche-M2"},
    {0x034, "Blizzard-M2-Pro"}, {0x035, "Avalanche-M2-Pro"}, {0x036, "Sawtooth-A16"},
    {0x037, "Everest-A16"},     {0x038, "Blizzard-M2-Max"},  {0x039, "Avalanche-M2-Max"},
};

const Part faraday[] = {
    {0x526, "FA526"},
    {0x626, "FA626"},
};

const Part intel[] = {
    {0x200, "i80200"},        {0x210, "PXA250A"},
    {0x212, "PXA210A"},       {0x242, "i80321-400"},
    {0x243, "i80321-600"},    {0x290, "PXA250B/PXA26x"},
    {0x292, "PXA210B"},       {0x2c2, "i80321-400-B0"},
    {0x2c3, "i80321-600-B0"}, {0x2d0, "PXA250C/PXA255/PXA26x"},
    {0x2d2, "PXA210C"},       {0x411, "PXA27x"},
    {0x41c, "IPX425-533"},    {0x41d, "IPX425-400"},
    {0x41f, "IPX425-266"},    {0x682, "PXA32x"},
    {0x683, "PXA930/PXA935"}, {0x688, "PXA30x"},
    {0x689, "PXA31x"},        {0xb11, "SA1110"},
    {0xc12, "IPX1200"},
};

const Part phytium[] = {
    {0x660, "FTC660"},
    {0x661, "FTC661"},
    {0x662, "FTC662"},
    {0x663, "FTC663"},
};

const Part ampere[] = {
    {0xac3, "Ampere-1"},
    {0xac4, "Ampere-1a"},
};

// parts points at one of the arrays above and count is its length. A vendor without listed parts
// has nullptr and 0, which must go together, since the scan reads parts whenever count is above
// zero.
struct Implementer {
    int code;
    const char* vendor;
    const Part* parts;
    size_t count;
};

// Takes the array by reference so that N is deduced: nvidia gives 3, and a row added there raises
// the count by itself. A pointer parameter would lose the length.
template <size_t N>
constexpr Implementer impl(int code, const char* vendor, const Part (&parts)[N]) {
    return {code, vendor, parts, N};
}

// Infineon and Motorola/Freescale are written out by hand because impl needs an array to bind to.
// A new part table has no effect until it is entered here.
const Implementer implementers[] = {
    impl(0x41, "ARM", arm),           impl(0x42, "Broadcom", broadcom),
    impl(0x43, "Cavium", cavium),     impl(0x44, "DEC", dec),
    impl(0x46, "FUJITSU", fujitsu),   impl(0x48, "HiSilicon", hisilicon),
    {0x49, "Infineon", nullptr, 0},   {0x4d, "Motorola/Freescale", nullptr, 0},
    impl(0x4e, "NVIDIA", nvidia),     impl(0x50, "APM", apm),
    impl(0x51, "Qualcomm", qualcomm), impl(0x53, "Samsung", samsung),
    impl(0x56, "Marvell", marvell),   impl(0x61, "Apple", apple),
    impl(0x66, "Faraday", faraday),   impl(0x69, "Intel", intel),
    impl(0x70, "Phytium", phytium),   impl(0xc0, "Ampere", ampere),
};

// The result points into the constant table and stays valid for the whole run; nullptr marks an
// unlisted code, so callers test it before use.
const Implementer* find(int code) {
    for (const auto& i : implementers)
        if (i.code == code) return &i;
    return nullptr;
}

}  // namespace

const char* hostinfo_arm_vendor(int implementer) {
    const Implementer* i = find(implementer);
    return i ? i->vendor : nullptr;
}

const char* hostinfo_arm_part(int implementer, int part) {
    const Implementer* i = find(implementer);
    if (!i) return nullptr;
    // For 0x41 and 0xd03 the scan stops at Cortex-A53. Under 0x49 count is 0, so the null parts
    // pointer is never read and the result is nullptr, although the vendor is known.
    for (size_t k = 0; k < i->count; ++k)
        if (i->parts[k].code == part) return i->parts[k].name;
    return nullptr;
}
