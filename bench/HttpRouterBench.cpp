/*
 * Times HttpRouter::route() by itself, once over routes with pattern variables and once over
 * literal ones. A real loopback connection first delivers one request, which is then held and
 * routed again and again with a fresh URI. Socket setup and route registration come before the
 * timed loops.
 */
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Http/HttpConnection.h"
#include "Http/HttpRequest.h"
#include "Http/HttpRouter.h"
#include "Socket/ConnectionManager.h"
#include "Socket/Socket.h"
#include "Util/EventLoop.h"

namespace {

// One request held current on a loopback connection, so that route() can
// be timed alone: requests are only made by a connection.
struct HeldRequest {
    // Declared first, so it is destroyed after the members below it, which work on this loop.
    EventLoop loop;
    std::unique_ptr<ConnectionManager> manager;
    HttpRequest* request = nullptr;
    int client = -1;

    HeldRequest() {
        Socket::init(loop);
        HttpConnection::init(loop);
        manager = std::make_unique<ConnectionManager>(&loop);
        int l = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0) std::abort();
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
        client = socket(AF_INET, SOCK_STREAM, 0);
        // Connecting before accept() works on a single thread, because the kernel completes the
        // handshake for a listening socket on its own.
        if (connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
        int s = accept(l, nullptr, nullptr);
        close(l);
        auto* conn =
            new HttpConnection(manager.get(), Socket(loop, s, nullptr, Socket::TLS_CONTEXT_ROLE), nullptr);
        // Keeps the request's address for the benchmarks; DEFERRED leaves it pending instead of
        // finishing it. The constructor runs the loop until this callback has set the pointer.
        conn->setHeaderReadyCb([this](HttpRequest& r) {
            request = &r;
            return Http::RouterStatus::DEFERRED;
        });
        manager->addConnection(conn);
        const char req[] = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";
        // One less than sizeof, to leave out the string's terminating zero.
        if (write(client, req, sizeof req - 1) != ssize_t(sizeof req - 1)) std::abort();
        while (!request) loop.run();
    }
    ~HeldRequest() {
        // The manager goes first, while the loop, the client socket and the timeout managers still
        // exist.
        manager.reset();
        close(client);
        HttpConnection::_timeoutManager.release();
        Socket::_timeoutManager.release();
    }
};

// /api/{a}/{b}/{c}/leaf beside literal siblings at each level.
void BM_RouterThreeVariableLevels(benchmark::State& state) {
    HeldRequest held;
    HttpRouter router(nullptr);
    auto noop = [](HttpRequest&) {};
    // Gives each of the first three levels below /api 20 literal siblings that the timed path does
    // not match.
    for (int i = 0; i < 20; ++i) {
        router.get("/api/list" + std::to_string(i), false, noop);
        router.get("/api/{a:^[a-z]+$}/info" + std::to_string(i), false, noop);
        router.get("/api/{a:^[a-z]+$}/{b:^[0-9]+$}/x" + std::to_string(i), false, noop);
    }
    router.get("/api/{a:^[a-z]+$}/{b:^[0-9]+$}/{c:^[0-9a-f]{8}$}/leaf", false, noop);
    HttpRequest& r = *held.request;
    // "customers" fits the letters pattern, "1234" the digits and "deadbeef" the eight hex digits,
    // so this path ends at the leaf route.
    const std::string path = "/api/customers/1234/deadbeef/leaf";
    for (auto _ : state) {
        r.setUri(path);
        // Clears the previous round's match, so each round starts without a route. This and
        // setUri() are part of the measured time.
        r.setRoute(nullptr);
        router.route(r);
        benchmark::DoNotOptimize(r.getRoute());
    }
    // Checks after timing that the last round bound the third variable.
    if (r.uriVar("c") != "deadbeef") state.SkipWithError("lookup went wrong");
}
BENCHMARK(BM_RouterThreeVariableLevels);

// The same depth with literal segments only: the cost of the map searches.
void BM_RouterThreeLiteralLevels(benchmark::State& state) {
    HeldRequest held;
    HttpRouter router(nullptr);
    auto noop = [](HttpRequest&) {};
    // The siblings 0 to 19 sit beside 1234, so the search at that level has 21 literals to choose
    // from.
    for (int i = 0; i < 20; ++i) router.get("/api/customers/" + std::to_string(i) + "/x/leaf", false, noop);
    router.get("/api/customers/1234/deadbeef/leaf", false, noop);
    HttpRequest& r = *held.request;
    const std::string path = "/api/customers/1234/deadbeef/leaf";
    for (auto _ : state) {
        r.setUri(path);
        r.setRoute(nullptr);
        router.route(r);
        benchmark::DoNotOptimize(r.getRoute());
    }
}
BENCHMARK(BM_RouterThreeLiteralLevels);

}  // namespace
