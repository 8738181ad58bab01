#pragma once

#include "Util/Json.h"
#include "Util/WatcherPtr.h"

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

class EventLoop;
class EventWatcherAsync;
class QvcpRequest;
class Socket;
class SocketClient;
class TlsContext;

// The base of every data connection: a download, an upload, a followed log,
// a database dump, a command's output or a web terminal. It opens its own
// connection to the panel server, announces the request it belongs to with
// the header, and hands the socket's events to the subclass. The registry
// (_active, _finished) owns every transfer from its creation on.
//
// Data-connection header: 0x01, task id, random, N (each 4 bytes, big-endian),
// then N bytes of compact JSON. After it, raw bytes until a side closes.
//
// Threads and ownership:
// - create() may be called from any thread (job-queue workers, the loop
//   thread). It constructs without holding _mutex (a constructor may look at
//   a customer's file), registers under it and starts connecting only once
//   the whole object, subclass included, is built: connected() may run on the
//   loop thread before create() returns, and the transfer may finish and be
//   deleted there at any time after. A creator on another thread therefore
//   uses the returned pointer only where the transfer cannot have finished.
// - connected(), connectFailed(), received(), sendBufferEmpty(), wantRead()
//   and all socket use run on the loop thread of init().
// - finish() may be called from any thread and any number of times: it only
//   moves the transfer to _finished under _mutex and wakes the loop.
// - Only deleteFinished() (the cleanup watcher, loop thread) and destroyAll()
//   (loop thread, after the loop has ended) delete transfers: they take them
//   out of the lists under _mutex and delete them after releasing it, since
//   a connector's failure callback holds the connector's lock and then takes
//   _mutex. Still, no destructor takes _mutex, calls finish(), create() or
//   anything else that locks it. Deleting a transfer closes its connection
//   at once, without flushing.
// - sendStatus() and the reply helpers may be called from any thread
//   (replyStatusToService() from the loop thread only).
class TransferClient {
public:
    enum Directions : uint8_t { Upload = 1, Download = 2, Both = 3 };
    enum State : uint8_t { Connecting = 0, Streaming = 1, Done = 2, Failed = 3 };

    // Stores where all later transfers connect and creates the cleanup
    // watcher on loop (replacing the one of an earlier init). Transfers
    // already running keep their address. serverUid is the uid the server's
    // end of a UNIX-socket connection must have (the control link's peer);
    // uid_t(-1) takes the agent's own effective uid. Loop thread.
    static void init(EventLoop* loop, TlsContext* tls, const std::string& address,
                     uid_t serverUid = uid_t(-1));

    // Constructs a T with args (outside _mutex), registers it at the end of
    // _active and then starts its connection. An exception from T's constructor
    // propagates and nothing is registered; without a usable address it
    // throws std::runtime_error "Failed to connect to Server". A T that takes
    // something over (a descriptor) does so as its constructor's last step:
    // after a throw the caller's own handle tells whether it still owns it,
    // since a T that was built finishes and is deleted on the loop thread
    // even when its connection could not start. Any thread.
    template <class T, class... Args>
    static T* create(Args&&... args) {
        // Built outside _mutex: a constructor may look at a customer's file,
        // which may never answer, and no other transfer may wait on that.
        T* raw = new T(std::forward<Args>(args)...);
        registerBuilt(raw, nullptr);
        // Outside _mutex: the connector's failure callback, which runs under
        // the connector's own lock, ends in finish().
        static_cast<TransferClient*>(raw)->startConnecting();
        return raw;
    }

    // Thrown by createFor() when the transfers open, or those of the owner,
    // are at their bound: nothing was built.
    class TooMany : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // create() for a customer: refused with TooMany "Too many transfers
    // open" when the open transfers (finished ones not yet deleted among
    // them) are at the global bound, or "Too many transfers open for this
    // account" when owner's are at its share, so that one customer's
    // transfers never take the descriptors the others' commands need. Any
    // thread.
    template <class T, class... Args>
    static T* createFor(const std::string& owner, Args&&... args) {
        // Her place is taken under _mutex, her transfer built outside it (a
        // look at her file may never answer), then registered.
        Reservation place(owner);
        T* raw = new T(std::forward<Args>(args)...);
        registerBuilt(raw, &place);
        static_cast<TransferClient*>(raw)->startConnecting();
        return raw;
    }
    // The bounds of createFor(): transfers open at once, and of one owner
    // (0: a quarter of the descriptor limit, and an eighth of that). A
    // quarter of the total is kept for owners with nothing open: an owner
    // who has a transfer open gets another only while the rest is not
    // taken, so owners at their share never fill the total for the next
    // one. Any thread.
    static void setBounds(size_t total, size_t perOwner);

    // Files of deleted transfers still being let go (closed, a temporary
    // file removed) on their share's file thread: they count against the
    // bounds until then, since a file that never answers keeps its
    // descriptor. Any thread.
    static size_t releasing();
    // What counts against the bounds: transfers running, finished ones not
    // yet deleted, and files still being let go. Any thread.
    static size_t openCount();

    // Ends the transfer: it is deleted on the loop thread soon after. No
    // effect when it is not running (finished already, or never registered).
    // Any thread.
    virtual void finish();

    // The header announcing this transfer. Throws std::runtime_error
    // "Invalid use. no socket present" before connected(), and the JSON
    // library's error for text that is not valid UTF-8 (nothing sent then).
    // Sets state Streaming. Loop thread.
    void sendHeader(const json& description);
    // Read interest of the data connection. Loop thread.
    void wantRead(bool on);

    // The status reply of a transfer on the server link, queued while the
    // link is down or not authenticated. "detail" only when not empty,
    // "random" only when not 0. Any thread; never throws for the link.
    static void sendStatus(const std::string& replyName, uint32_t taskId, bool success, uint32_t random,
                           const std::string& detail, int httpStatus, const json& base = nullptr);
    // The same for a request: "<command>.status", its task id, its payload's
    // "random" (the JSON library's type error when that is not a number).
    static void sendStatus(const QvcpRequest& request, bool success, const std::string& detail,
                           int httpStatus);

    // The cleanup watcher's callback: deletes every finished transfer.
    // Loop thread.
    static void deleteFinished();
    // Deletes every transfer, finished or running, without callbacks, and
    // forgets init(): later creates throw until the next init(). Waits up to
    // 2 s for the files they held to be let go on their file threads (a
    // file that never answers is left to its thread). The loop thread, once
    // the loop has ended.
    static void destroyAll();

    // The first running transfer pred accepts, searched under _mutex. Only
    // the loop thread may use the result after the call, as only it deletes.
    static TransferClient* findActive(const std::function<bool(const TransferClient&)>& pred);
    // The address of the last init() ("" before it). Any thread.
    static std::string currentAddress();

    uint32_t getTaskId() const { return _taskId; }
    uint32_t getRandom() const { return _random; }
    const std::string& getCmd() const { return _cmd; }
    Directions getDirection() const { return _direction; }

    TransferClient(const TransferClient&) = delete;
    TransferClient& operator=(const TransferClient&) = delete;

    // Set by the loop thread; Connecting and Streaming by this class, Done and
    // Failed by the subclasses. A Done transfer ends its TLS session with a
    // close alert when it is deleted; any other state just cuts it.
    std::atomic<State> state{Connecting};

protected:
    // Throws std::runtime_error "Failed to connect to Server" before init()
    // (or after destroyAll()). Construction does not connect: create() does.
    TransferClient(Directions direction, std::string cmd, uint32_t taskId, uint32_t random);
    // Does not take _mutex (see above). Loop thread.
    virtual ~TransferClient();

    // The connection is up: takes the socket and installs the callbacks.
    // Subclasses call this first. An exception ends the transfer through
    // connectFailed(). Loop thread.
    virtual void connected(Socket&& socket);
    // The connection could not be made (or connected() threw). Loop thread.
    virtual void connectFailed() = 0;
    // Bytes from the server; returns how many were consumed. Loop thread.
    virtual size_t received(const uint8_t* data, size_t length, bool bufferFull) = 0;
    // The output queue has drained (Download and Both only). Loop thread.
    virtual void sendBufferEmpty(bool on) = 0;

    Socket* socket() const { return _socket.get(); }
    // The loop this transfer was built for (its callbacks' thread).
    EventLoop* loop() const { return _ownLoop; }

    const Directions _direction;
    const std::string _cmd;
    const uint32_t _taskId;
    const uint32_t _random;
    std::unique_ptr<Socket> _socket;

    // Guards _active, _finished, _perOwner, the bounds and the values init()
    // stores.
    static std::mutex _mutex;
    static EventLoop* _loop;
    static TlsContext* _tlsContext;
    static std::string _address;
    static uid_t _serverUid;
    static WatcherPtr<EventWatcherAsync> _cleanupWatcher;
    static std::list<TransferClient*> _active;
    static std::list<TransferClient*> _finished;
    // Transfers of createFor() not yet deleted (or being built), per owner.
    static std::map<std::string, size_t> _perOwner;
    // Transfers of createFor() being built outside _mutex.
    static size_t _building;
    static size_t _boundTotal, _boundPerOwner;

private:
    class Link;
    friend class Link;

    // The constructor above with what init() stored, read under _mutex.
    TransferClient(Directions direction, std::string cmd, uint32_t taskId, uint32_t random,
                   std::tuple<EventLoop*, TlsContext*, std::string, uid_t>&& target);

    // This is in _active; the caller does not hold _mutex. On failure the
    // transfer is handed to the cleanup and "Failed to connect to Server"
    // thrown.
    void startConnecting();
    // A Done TLS transfer whose queue is empty says goodbye properly.
    void closeForDeletion();
    // Caller holds _mutex.
    void moveToFinished();
    // Caller holds _mutex; throws TooMany.
    static void admitLocked(const std::string& owner);

    // createFor()'s place for one owner, counted against the bounds from
    // admission until the transfer is registered or the place given up
    // (the constructor threw). Any thread; takes _mutex itself.
    class Reservation {
    public:
        explicit Reservation(const std::string& owner);
        ~Reservation();
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;

    private:
        friend class TransferClient;
        const std::string _owner;
        bool _taken = false;
    };
    // Registers a transfer built outside _mutex at the end of _active, for
    // place's owner when given (its place then passes to the transfer); a
    // failure deletes the transfer and rethrows.
    static void registerBuilt(TransferClient* transfer, Reservation* place);

protected:
    // Whose transfer it is: createFor's owner, "" for none. Set before the
    // connection starts.
    const std::string& owner() const { return _owner; }
    // A deleted transfer's files are still being let go for owner; each
    // call is matched by one lingerEnd(), from any thread. Neither takes
    // _mutex: a destructor may call them.
    static void lingerBegin(const std::string& owner);
    static void lingerEnd(const std::string& owner);

private:
    EventLoop* const _ownLoop;
    TlsContext* const _ownTls;
    const std::string _ownAddress;
    const uid_t _ownServerUid;
    std::unique_ptr<SocketClient> _link;
    // Whose transfer it is (createFor), "" for none.
    std::string _owner;
};

// The request's reply "<command>.status" with data, on the server link,
// queued while the link is down. Any thread.
void replyStatus(const QvcpRequest& request, const json& data);
// replyStatus() when the request came from root; otherwise throws
// std::runtime_error "Request '<command>' not allowed for unprivileged users."
// and sends nothing. Any thread.
void replyStatusIfRoot(const QvcpRequest& request, const json& data);
// The same reply handed to a local service; throws Qvcp::exception 503 when
// that service is not connected. Loop thread.
void replyStatusToService(const std::string& service, const QvcpRequest& request, const json& data);
