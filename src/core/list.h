// The one growable sequence of the system: a doubly linked list of untyped values.
// The list owns its nodes, never the values.
#pragma once

typedef struct list_node {
    void *value;
    struct list_node *next;  // towards the back; null at the back
    struct list_node *prev;  // towards the front; null at the front
} list_node;

typedef struct list {
    int size;
    list_node *front;  // null when empty
    list_node *back;   // appends go here; null when empty
} list;

list *make_list();
// Appends a node holding the value at the back.
void list_insert(list *l, void *value);
// Removes the back node and returns its value; null for an empty list.
void *list_pop(list *l);
// A new array of size pointers, values from front to back (shared, not copied); the list is unchanged.
void **list_to_array(list *l);
// Releases the nodes and the list record; the values are left alone.
void free_list(list *l);
// Releases the chain of nodes from n to the back.
void free_nodes(list_node *n);
// Releases every value (front to back) and keeps the nodes.
void free_list_contents(list *l);
void free_list_values(list *l);
