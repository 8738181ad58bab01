/*
 * Counts open uploads and the bytes they reserve, per uid and in total. take() tests the bounds
 * and books the place under one lock, so two threads can't both get the last one. The Ticket it
 * returns remembers uid and bytes, and its destructor takes the same amounts off again. Counters
 * and bounds are shared by the whole process behind one mutex.
 */
#include "client/transfer/UploadBudget.h"

#include "client/transfer/TransferClient.h"

#include <map>
#include <mutex>

namespace {

constexpr size_t defaultPerAccount = 8;
constexpr uint64_t defaultBytesPerAccount = uint64_t(32) << 20;
// With 64, an account that already has an upload open is refused once 48 are open in all; one with
// none is admitted up to 64.
constexpr size_t defaultTotal = 64;
constexpr uint64_t defaultBytesTotal = uint64_t(256) << 20;

struct Held {
    size_t uploads = 0;
    uint64_t bytes = 0;
};

std::mutex mutex;
std::map<uid_t, Held> perAccount;
Held total;
size_t boundPerAccount = defaultPerAccount, boundTotal = defaultTotal;
uint64_t boundBytesPerAccount = defaultBytesPerAccount, boundBytesTotal = defaultBytesTotal;

}  // namespace

UploadBudget::Ticket::~Ticket() {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = perAccount.find(_uid);
    if (it != perAccount.end()) {
        it->second.uploads -= 1;
        it->second.bytes -= _bytes;
        // An account without open uploads has no entry, so the map doesn't grow with every uid
        // ever seen.
        if (it->second.uploads == 0) perAccount.erase(it);
    }
    total.uploads -= 1;
    total.bytes -= _bytes;
}

std::unique_ptr<UploadBudget::Ticket> UploadBudget::take(uid_t uid, uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = perAccount.find(uid);
    // Looked up without inserting: a refused account leaves no empty entry behind.
    const Held hers = it == perAccount.end() ? Held() : it->second;
    if (hers.uploads >= boundPerAccount)
        throw TransferClient::TooMany("Too many uploads open for this account");
    // Reaching the bound exactly is allowed: at 32 MiB, four uploads of 8 MiB fit and a fifth is
    // refused.
    if (hers.bytes + bytes > boundBytesPerAccount)
        throw TransferClient::TooMany("Too much space reserved by this account's open uploads");
    if (total.uploads >= boundTotal || total.bytes + bytes > boundBytesTotal)
        throw TransferClient::TooMany("Too many uploads open");
    // The last quarter is for accounts with none open: those at their share
    // never fill the whole for the next one.
    if (hers.uploads > 0 && (total.uploads >= boundTotal - boundTotal / 4 ||
                             total.bytes + bytes > boundBytesTotal - boundBytesTotal / 4))
        throw TransferClient::TooMany("Too many uploads open");
    std::unique_ptr<Ticket> ticket(new Ticket(uid, bytes));
    Held& held = perAccount[uid];
    held.uploads += 1;
    held.bytes += bytes;
    total.uploads += 1;
    total.bytes += bytes;
    return ticket;
}

// Uploads already open keep their places under a lowered bound; only later take() calls are
// measured against it.
void UploadBudget::setBounds(size_t uploads, uint64_t bytes, size_t totalUploads, uint64_t totalBytes) {
    std::lock_guard<std::mutex> lock(mutex);
    boundPerAccount = uploads ? uploads : defaultPerAccount;
    boundBytesPerAccount = bytes ? bytes : defaultBytesPerAccount;
    boundTotal = totalUploads ? totalUploads : defaultTotal;
    boundBytesTotal = totalBytes ? totalBytes : defaultBytesTotal;
}

size_t UploadBudget::open(uid_t uid) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = perAccount.find(uid);
    return it == perAccount.end() ? 0 : it->second.uploads;
}

uint64_t UploadBudget::reserved(uid_t uid) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = perAccount.find(uid);
    return it == perAccount.end() ? 0 : it->second.bytes;
}

size_t UploadBudget::openTotal() {
    std::lock_guard<std::mutex> lock(mutex);
    return total.uploads;
}
