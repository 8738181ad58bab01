#pragma once

// Doubly linked lists threaded through `prev`/`next` members of C structs;
// the list is a pair of head and tail pointers. The caller owns the nodes.
namespace DB {

template <typename Node>
void listAppend(Node*& first, Node*& last, Node* e) {
    e->next = nullptr;
    e->prev = last;
    if (last)
        last->next = e;
    else
        first = e;
    last = e;
}

template <typename Node>
void listUnlink(Node*& first, Node*& last, Node* e) {
    if (e->prev)
        e->prev->next = e->next;
    else
        first = e->next;
    if (e->next)
        e->next->prev = e->prev;
    else
        last = e->prev;
    e->prev = e->next = nullptr;
}

}  // namespace DB
