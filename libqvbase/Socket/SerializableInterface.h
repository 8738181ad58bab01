#pragma once

class ChunkQueue;

// Anything that writes its complete wire form into a ChunkQueue.
class SerializableInterface {
public:
    virtual ~SerializableInterface() = default;
    // Appends to queue; never removes what is already in it.
    virtual void serialize(ChunkQueue& queue) const = 0;
};
