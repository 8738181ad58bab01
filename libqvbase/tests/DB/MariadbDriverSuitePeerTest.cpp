// The shared driver suite on a private MariaDB server.
#include "DbDriverSuite.h"
#include "support/MariaDbServer.h"
#include "support/TestSupport.h"

namespace {

// Gives the typed suite its driver and connections. The constructor starts the shared server,
// recreates the qvtest database and loads the "mysql" driver, stopping at the first failure with
// the reason in _why. A null _drv is the one sign of failure, so ready() and the destructor test
// that pointer alone, and connect() relies on a driver that loaded.
class MariadbBackend {
public:
    MariadbBackend() {
        if (!qvtest::MariaDbServer::available()) {
            _why = "peer program missing: mariadbd";
            return;
        }
        _why = server().start();
        if (!_why.empty()) return;
        if (server().sql("DROP DATABASE IF EXISTS qvtest; CREATE DATABASE qvtest;").exitCode != 0) {
            _why = "cannot reset the test database";
            return;
        }
        const char* error = nullptr;
        _drv = db_drv_load("mysql", nullptr, &error);
        if (!_drv) _why = error ? error : "mysql driver did not load";
    }
    ~MariadbBackend() {
        if (_drv) db_drv_unload(_drv);
    }
    // Under CI a missing server is a failure, not a skip.
    bool ready() {
        if (!_drv && qvtest::inCi()) ADD_FAILURE() << _why;
        return _drv != nullptr;
    }
    std::string why() { return _why; }
    DB_DRV* driver() { return _drv; }
    DB_CONN* connect() {
        std::string options = "port=" + std::to_string(server().port());
        return db_connect(_drv, "127.0.0.1", qvtest::MariaDbServer::database(), qvtest::MariaDbServer::user(),
                          qvtest::MariaDbServer::password(), options.c_str());
    }

private:
    // One server for every test of the binary's suite.
    static qvtest::MariaDbServer& server() {
        // Built on the first call and kept until the process ends, so destroying a backend unloads
        // its driver but leaves the server object in place.
        static qvtest::MariaDbServer s;
        return s;
    }
    std::string _why;
    DB_DRV* _drv = nullptr;
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Mariadb, DbDriverSuite, ::testing::Types<MariadbBackend>);
