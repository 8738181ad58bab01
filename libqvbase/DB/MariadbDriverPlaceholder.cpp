// Stand-in for the "mysql" driver table until the MariaDB driver is linked:
// a weak definition, so the real table replaces it without a change here.
#include "DB/db.h"

namespace {

const char* unavailable = "The mysql driver is not built into this library";

int placeholderInit(DB_DRV* drv, const char*, const DB_WRITER*) {
    drv->error = unavailable;
    return -1;
}

int placeholderCleanup(DB_DRV*) {
    return 0;
}

const char* placeholderName(DB_DRV*) {
    return "MySQL";
}

}  // namespace

// Constant-initialised: a dynamic initialiser here would also run on the real table.
__attribute__((weak)) constinit DB_DRV drv_mariadb = [] {
    DB_DRV d{};
    d.name = "mysql";
    d.init = placeholderInit;
    d.cleanup = placeholderCleanup;
    d.get_name = placeholderName;
    d.get_software = placeholderName;
    d.get_version = placeholderName;
    return d;
}();
