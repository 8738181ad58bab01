#include "common/lua/QvClientJobQueue.h"

// Out of line so the queue's code is emitted once, here.
QvClientJobQueue::~QvClientJobQueue() = default;
