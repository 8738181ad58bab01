/*
 * Manages the storage behind a parse tree and the first error of the parse. Nodes and their texts
 * are cut one after another from a linked list of chunks and are not freed singly; release drops
 * them all together. The node makers go through take, which records an error before it returns
 * null, so callers need only pass the null on.
 */
#include "DB/SqlParseState.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr const char* storageError = "Out of memory (can't add chunk buffer for new node)";

size_t alignUp(size_t n) {
    // Rounds up to a multiple of the node alignment, a power of two. With an alignment of 8, 13
    // becomes 20 and masking the low bits gives 16.
    return (n + alignof(SqlNode) - 1) & ~(alignof(SqlNode) - 1);
}

}  // namespace

void SqlParseState::release() {
    SqlChunk* c = firstChunk;
    while (c) {
        SqlChunk* next = c->next;
        std::free(c);
        c = next;
    }
    // The pointers are cleared so that the destructor can run release again after an explicit
    // call.
    firstChunk = currentChunk = nullptr;
    root = nullptr;
    if (errorOwned) std::free(const_cast<char*>(error));
    error = nullptr;
    errorOwned = 0;
}

void SqlParseState::setError(const char* constant) {
    if (error) return;
    error = constant;
    errorOwned = 0;
}

void SqlParseState::setErrorCopy(const char* message) {
    if (error) return;
    char* copy = strdup(message);
    if (!copy) {
        // The error is still null at this point, so the constant text is accepted.
        setError("memory exhausted");
        return;
    }
    error = copy;
    errorOwned = 1;
}

void* SqlParseState::take(size_t bytes) {
    bytes = alignUp(bytes);
    // Only the newest chunk is tried. With 1000 of 1024 bytes used, a request for 40 starts a new
    // chunk and the last 24 bytes stay unused.
    if (!currentChunk || currentChunk->size - currentChunk->used < bytes) {
        size_t size = bytes > SqlChunk::defaultSize ? bytes : SqlChunk::defaultSize;
        // A chunk keeps its size and fill level in 32 bits.
        if (size > UINT32_MAX) {
            setError(storageError);
            return nullptr;
        }
        auto* chunk = static_cast<SqlChunk*>(std::malloc(sizeof(SqlChunk) + size));
        if (!chunk) {
            setError(storageError);
            return nullptr;
        }
        chunk->next = nullptr;
        chunk->used = 0;
        chunk->size = uint32_t(size);
        if (currentChunk)
            currentChunk->next = chunk;
        else
            firstChunk = chunk;
        currentChunk = chunk;
    }
    void* p = currentChunk->data() + currentChunk->used;
    // Texts are rounded up as well, so that a node placed after one starts aligned.
    currentChunk->used += uint32_t(bytes);
    return p;
}

SqlNode* SqlParseState::makeNode(uint32_t kind) {
    void* p = take(sizeof(SqlNode));
    if (!p) return nullptr;
    // Value-initialised, so operands that are not set later read as null.
    auto* n = new (p) SqlNode{};
    n->kind = kind;
    return n;
}

SqlNode* SqlParseState::makeNode(uint32_t kind, SqlNode* a, SqlNode* b, SqlNode* c, SqlNode* d) {
    SqlNode* n = makeNode(kind);
    if (!n) return nullptr;
    n->op[0].node = a;
    n->op[1].node = b;
    n->op[2].node = c;
    n->op[3].node = d;
    return n;
}

SqlNode* SqlParseState::makeTextNode(uint32_t kind, const char* text, size_t length) {
    SqlNode* n = makeNode(kind);
    if (!n) return nullptr;
    // The source need not end in a zero; the extra byte is for the one added below. If this fails,
    // the node already made stays in storage until release.
    auto* copy = static_cast<char*>(take(length + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    n->op[0].text = copy;
    return n;
}

SqlNode* SqlParseState::makeNumNode(uint32_t kind, int64_t value) {
    SqlNode* n = makeNode(kind);
    if (!n) return nullptr;
    n->op[0].num = value;
    return n;
}

size_t SqlParseState::storageUsed() const {
    size_t n = 0;
    // Counts the rounded sizes, without chunk headers; storageHeld adds the headers and the unused
    // room.
    for (const SqlChunk* c = firstChunk; c; c = c->next) n += c->used;
    return n;
}

size_t SqlParseState::storageHeld() const {
    size_t n = 0;
    for (const SqlChunk* c = firstChunk; c; c = c->next) n += sizeof(SqlChunk) + c->size;
    return n;
}
