/*
 * Drives transfers over real TLS against the simulator's data endpoint and checks what the server
 * sees when they end. A test starts the endpoint, hands its port to TransferClient::init, creates
 * a probe and runs the loop until the probe's destructor has counted it. The endpoint's events
 * then tell how the stream ended or that the handshake failed. The probe works from callbacks:
 * connecting queues header and payload, and the drained queue sets the final state and finishes.
 */
#include "client/transfer/TransferClient.h"

#include "client/ClientChild.h"

#include "ClientTestSupport.h"
#include "DataPeerSupport.h"
#include "Socket/ChunkQueue.h"
#include "Socket/Qvcp/QvcpTestSupport.h"
#include "Socket/Socket.h"
#include "Socket/TlsContext.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Raised by the probe's destructor, so a test can tell that a transfer is gone without touching
// its pointer.
std::atomic<int> tlsTransfersDeleted{0};

// Sends the header and a payload, then ends in the state the test gives.
class TlsTransferProbe : public TransferClient {
public:
    TlsTransferProbe(uint32_t taskId, uint32_t random, std::string payload)
        : TransferClient(Download, "QV.probe", taskId, random), _payload(std::move(payload)) {}
    ~TlsTransferProbe() override { ++tlsTransfersDeleted; }

    // The base class must take the socket first, since sendHeader and socket() work on the stored
    // one. The parameter hides the accessor of the same name, hence this->socket().
    void connected(Socket&& socket) override {
        TransferClient::connected(std::move(socket));
        sendHeader(nullptr);
        ChunkQueue queue;
        queue.add(_payload);
        this->socket()->send(queue);
    }
    // Finishing here gets the probe deleted after a refused handshake too; otherwise the wait on
    // the counter would time out.
    void connectFailed() override {
        ++failures;
        finish();
    }
    size_t received(const uint8_t*, size_t length, bool) override { return length; }
    // The state is set before finish(), because finishing gives the transfer up for deletion and
    // the state decides how the TLS session ends. While endIn is still Connecting, a drained queue
    // is only counted.
    void sendBufferEmpty(bool) override {
        ++drained;
        if (endIn != Connecting) {
            state = endIn;
            finish();
        }
    }

    State endIn = Connecting;
    std::atomic<int> failures{0}, drained{0};

private:
    std::string _payload;
};

// The data-connection endpoint of the panel simulator, on TLS, with the
// certificates the simulator makes.
class TransferTlsPeerTest : public qvcptest::QvcpLoopTest {
protected:
    void SetUp() override {
        if (!qvtest::haveProgram("openssl")) {
            if (qvtest::inCi()) FAIL() << "openssl is not installed (scripts/install-deps)";
            GTEST_SKIP() << "openssl is not installed";
        }
        tlsTransfersDeleted = 0;
        auto made = qvtest::run(
            {"/usr/bin/python3", qvtest::sourceDir() + "/tests/panelsim/panelsim.py", "certs", dir.path()});
        ASSERT_EQ(made.exitCode, 0) << made.err;
        // makeTlsContext() takes no arguments, so the certificate paths must be loaded first. The
        // tests pass the endpoint's real port to init() themselves.
        ASSERT_TRUE(clienttest::loadConfig(dir, "server = localhost:1\nssl_cert = " + dir.file("client.pem") +
                                                    "\nssl_key = " + dir.file("client.key") +
                                                    "\nssl_ca = " + dir.file("ca.pem") + "\n"));
        tls = ClientChild::makeTlsContext();
    }
    // Runs before the fixture's members go, so no transfer outlives the TLS context that init()
    // got as a bare pointer.
    void TearDown() override { TransferClient::destroyAll(); }

    // Starts the endpoint with one expected request; returns its port.
    int startEndpoint(const std::string& cert, const std::string& expect) {
        endpoint = std::make_unique<datapeer::Endpoint>(std::vector<std::string>{
            "--tls-listen", "127.0.0.1:0", "--cert", dir.file(cert + ".pem"), "--key",
            dir.file(cert + ".key"), "--ca", dir.file("ca.pem"), "--expect", expect});
        json listening = waitEvent("data_listening");
        return listening.is_object() ? listening["port"].get<int>() : 0;
    }
    json waitEvent(const std::string& name, double seconds = qvtest::kReadyWait) {
        return endpoint->waitEvent(name, seconds);
    }

    qvtest::TempDir dir;
    std::unique_ptr<TlsContext> tls;
    std::unique_ptr<datapeer::Endpoint> endpoint;
};

}  // namespace

// A finished transfer ends its TLS session with the close alert; a failed one
// just cuts it, so the server can tell an incomplete stream.
TEST_F(TransferTlsPeerTest, DoneSendsTheCloseAlertAndFailedCutsTheStream) {
    for (auto end : {TransferClient::Done, TransferClient::Failed}) {
        SCOPED_TRACE(int(end));
        const std::string payload(100000, 'd');
        int port = startEndpoint("server", R"({"task":5,"random":6,"kind":"dump"})");
        ASSERT_NE(port, 0);
        TransferClient::init(&loop, tls.get(), "localhost:" + std::to_string(port));
        auto* t = TransferClient::create<TlsTransferProbe>(5u, 6u, payload);
        t->endIn = end;
        ASSERT_TRUE(runUntil([&] { return tlsTransfersDeleted == 1; }, qvtest::kReadyWait));
        json done = waitEvent("data_done");
        EXPECT_EQ(done["problems"], json::array()) << done.dump();
        // The byte count is compared only for a finished transfer; a cut stream makes no promise
        // about its tail.
        if (end == TransferClient::Done) {
            EXPECT_EQ(done["bytes"], payload.size());
        }
        EXPECT_EQ(done["end"], end == TransferClient::Done ? "close_notify" : "cut") << done.dump();
        // The next round again waits for a count of exactly 1, and its endpoint should start after
        // this one is gone.
        tlsTransfersDeleted = 0;
        endpoint.reset();
    }
}

TEST_F(TransferTlsPeerTest, ServerWithTheWrongNameIsRefused) {
    int port = startEndpoint("elsewhere", R"({"task":5,"random":6,"kind":"dump"})");
    ASSERT_NE(port, 0);
    TransferClient::init(&loop, tls.get(), "localhost:" + std::to_string(port));
    TransferClient::create<TlsTransferProbe>(5u, 6u, std::string("secret"))->endIn = TransferClient::Done;
    ASSERT_TRUE(runUntil([&] { return tlsTransfersDeleted == 1; }, qvtest::kReadyWait));
    ASSERT_FALSE(waitEvent("data_handshake_failed").is_null()) << endpoint->output();
    EXPECT_TRUE(endpoint->event("data_header").is_null()) << endpoint->output();
}
