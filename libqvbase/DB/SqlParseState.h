#pragma once

// Parse state of one portable SQL statement: the text, the first error, the
// node storage that holds the tree, and the parameter counts. Made empty by
// the caller, filled by sqlParse, read by the writer and the dialect hooks;
// the destructor (or release()) frees the node storage and so the whole tree.
// One thread uses a state at a time; different states are independent.

#include "DB/SqlNode.h"

#include <cstddef>
#include <cstdint>

// A block of node storage. Normal chunks hold 1024 bytes; a text longer than
// that gets a chunk of its own size.
struct SqlChunk {
    static constexpr uint32_t defaultSize = 1024;

    SqlChunk* next;
    uint32_t used;
    uint32_t size;

    unsigned char* data() { return reinterpret_cast<unsigned char*>(this + 1); }
};

struct SqlParseState {
    static constexpr int stringBufferSize = 1024;

    const char* text = nullptr;
    int32_t length = 0;
    int32_t position = 0;
    const char* error = nullptr;
    uint8_t errorOwned = 0;
    SqlChunk* firstChunk = nullptr;
    SqlChunk* currentChunk = nullptr;
    SqlNode* root = nullptr;
    int32_t stringCursor = 0;
    char stringBuffer[stringBufferSize] = {};
    uint32_t highestParameter = 0;
    uint32_t parameterReferences = 0;

    SqlParseState() = default;
    ~SqlParseState() { release(); }
    SqlParseState(const SqlParseState&) = delete;
    SqlParseState& operator=(const SqlParseState&) = delete;

    // Frees the node storage and an owned error text; the state is empty again
    // except for the text pointer and counters. Never fails.
    void release();

    // Keeps the first error only. setError takes a constant text; setErrorCopy
    // copies the text (and falls back to "memory exhausted" when it cannot).
    void setError(const char* constant);
    void setErrorCopy(const char* message);

    // Node making. Each returns null after recording the storage error when no
    // chunk can be had. Texts are copied into the node storage.
    SqlNode* makeNode(uint32_t kind);
    SqlNode* makeNode(uint32_t kind, SqlNode* a, SqlNode* b = nullptr, SqlNode* c = nullptr,
                      SqlNode* d = nullptr);
    SqlNode* makeTextNode(uint32_t kind, const char* text, size_t length);
    SqlNode* makeNumNode(uint32_t kind, int64_t value);

    // Bytes of node storage in use and held, for the benchmarks.
    size_t storageUsed() const;
    size_t storageHeld() const;

private:
    void* take(size_t bytes);
};

// Parses one statement text into the state (made empty by the caller). Returns
// 0 when a complete statement was recognised and no error was recorded, else
// -1 with the first error text in state->error. May run on many threads at
// once, each with its own state.
int sqlParse(SqlParseState* state, const char* text);
