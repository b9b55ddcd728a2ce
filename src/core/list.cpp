// Doubly linked list of untyped values.
#include "core/list.h"

#include <cstdlib>

#include "core/utils.h"

// The functions below keep front and back null together, exactly when size is 0, with next null at
// the back and prev null at the front.
list *make_list() {
    list *l = static_cast<list *>(xmalloc(sizeof(list)));
    l->size = 0;
    l->front = nullptr;
    l->back = nullptr;
    return l;
}

void list_insert(list *l, void *value) {
    list_node *node = static_cast<list_node *>(xmalloc(sizeof(list_node)));
    node->value = value;
    node->next = nullptr;
    node->prev = l->back;
    if (l->back) {
        l->back->next = node;
    } else {
        // With no back node the list was empty, so the new node is also the front.
        l->front = node;
    }
    l->back = node;
    ++l->size;
}

void *list_pop(list *l) {
    list_node *node = l->back;
    if (!node) return nullptr;
    void *value = node->value;
    l->back = node->prev;
    if (l->back) {
        l->back->next = nullptr;
    } else {
        // The last node is going: front must be cleared too, or it would point to freed memory.
        l->front = nullptr;
    }
    std::free(node);
    --l->size;
    return value;
}

void **list_to_array(list *l) {
    // At least one slot, so that an empty list still yields a block the caller can release.
    void **array = static_cast<void **>(xcalloc(l->size > 0 ? l->size : 1, sizeof(void *)));
    int i = 0;
    for (list_node *n = l->front; n; n = n->next) array[i++] = n->value;
    return array;
}

void free_nodes(list_node *n) {
    while (n) {
        // The link is read before the node that holds it is freed.
        list_node *next = n->next;
        std::free(n);
        n = next;
    }
}

void free_list(list *l) {
    if (!l) return;
    free_nodes(l->front);
    std::free(l);
}

// The nodes keep their now dangling pointers, so only free_list should follow. Each value must
// come from the malloc family and appear once in the list; a null value is harmless.
void free_list_contents(list *l) {
    for (list_node *n = l->front; n; n = n->next) std::free(n->value);
}

void free_list_values(list *l) { free_list_contents(l); }
