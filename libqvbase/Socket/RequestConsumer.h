#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// Takes over the raw input of a connection after a request (an upgraded
// connection, say) and resumes the connection's reading through continueRead.
class RequestConsumer {
public:
    virtual ~RequestConsumer() = default;

    // Returns the bytes consumed. Setting stopReading pauses the connection's
    // reading until continueRead(); setting ending also marks the connection
    // as ending. Both are false on entry.
    virtual size_t ioRead(const uint8_t* data, size_t length, bool bufferFull, bool& stopReading,
                          bool& ending) = 0;
    virtual void connectionBufferEmptyHandler() = 0;
    virtual void abort() = 0;

    void setContinueReadCb(std::function<void()> cb) { _continueRead = std::move(cb); }
    // Does nothing until a callback was set.
    void continueRead() {
        if (_continueRead) _continueRead();
    }

private:
    std::function<void()> _continueRead;
};
