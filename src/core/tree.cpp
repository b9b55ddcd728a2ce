// Class trees.
#include "core/tree.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/utils.h"

namespace {
constexpr int NAME_BLOCK = 256;

int *copy_ints(const std::vector<int> &v) {
    int *out = xcalloc_t(int, v.empty() ? 1 : v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i];
    return out;
}

// Reads "name parent" from one line: the name is the first token cut to 255 characters, the parent the number
// after the whole token (-1 when there is none). The parent is read wide, so that a number beyond the int range
// is refused by the caller's range check instead of wrapping onto a valid line.
long long parse_node(const char *line, char *name) {
    std::sscanf(line, "%255s", name);
    const char *rest = line + std::strspn(line, " \t\r\n\v\f");
    rest += std::strcspn(rest, " \t\r\n\v\f");
    char *end = nullptr;
    long long parent = std::strtoll(rest, &end, 10);
    if (end == rest) return -1;
    return parent;
}
}  // namespace

extern "C" tree *read_tree(const char *filename) {
    FILE *file = open_text_file(filename, "tree file");
    std::vector<int> parent, group_of, group_size, group_offset;
    std::vector<char *> names;
    int size = 0;  // nodes of the open group
    int last_parent = -1;
    while (char *line = fgetl(file)) {
        char *name = static_cast<char *>(xcalloc(NAME_BLOCK, 1));
        long long p = parse_node(line, name);
        std::free(line);
        int n = static_cast<int>(parent.size());
        // Parents must come first: later passes walk the nodes in index order and follow parent links upwards.
        if (p < -1 || p >= n) {
            std::string message = std::string("Tree file ") + filename + ", line " + std::to_string(n + 1) +
                                  ": parent " + std::to_string(p) + " is neither -1 nor an earlier line";
            errno = EINVAL;
            QX_FATAL(message.c_str());
        }
        parent.push_back(static_cast<int>(p));
        names.push_back(name);
        if (p != last_parent) {
            group_offset.push_back(n - size);
            group_size.push_back(size);
            size = 0;
            last_parent = static_cast<int>(p);
        }
        group_of.push_back(static_cast<int>(group_size.size()));
        ++size;
    }
    std::fclose(file);
    int n = static_cast<int>(parent.size());
    group_offset.push_back(n - size);
    group_size.push_back(size);

    tree *t = xcalloc_t(tree, 1);
    t->node_count = n;
    t->group_count = static_cast<int>(group_size.size());
    t->parent = copy_ints(parent);
    t->group_of = copy_ints(group_of);
    t->group_size = copy_ints(group_size);
    t->group_offset = copy_ints(group_offset);
    t->names = xcalloc_t(char *, n > 0 ? n : 1);
    for (int i = 0; i < n; ++i) t->names[i] = names[i];
    t->is_leaf = copy_ints(std::vector<int>(n, 1));
    t->child_group = copy_ints(std::vector<int>(n, -1));
    for (int i = 0; i < n; ++i) {
        if (parent[i] >= 0) t->is_leaf[parent[i]] = 0;
    }
    // A node's child group is the first group formed by its children (siblings written apart form several).
    for (int g = t->group_count - 1; g >= 0; --g) {
        if (group_size[g] == 0) continue;
        int p = parent[group_offset[g]];
        if (p >= 0) t->child_group[p] = g;
    }
    return t;
}

void free_tree(tree *t) {
    if (!t) return;
    for (int i = 0; i < t->node_count; ++i) std::free(t->names[i]);
    for (void *array : {static_cast<void *>(t->names), static_cast<void *>(t->is_leaf), static_cast<void *>(t->parent),
                        static_cast<void *>(t->child_group), static_cast<void *>(t->group_of),
                        static_cast<void *>(t->group_size), static_cast<void *>(t->group_offset)}) {
        std::free(array);
    }
    std::free(t);
}

void mark_tree_leaves(tree *t, const char *leaf_list) {
    list *lines = read_file_lines(leaf_list, "list file");
    std::set<std::string> leaves;
    for (list_node *n = lines->front; n; n = n->next) leaves.insert(static_cast<char *>(n->value));
    free_list_contents(lines);
    free_list(lines);
    int found = 0;
    for (int i = 0; i < t->node_count; ++i) {
        t->is_leaf[i] = leaves.count(t->names[i]) ? 1 : 0;
        found += t->is_leaf[i];
    }
    std::fprintf(stderr, "Found %d leaves.\n", found);
}

float tree_path_probability(const float *predictions, const tree *t, int c) {
    float p = 1;
    for (; c >= 0; c = t->parent[c]) p *= predictions[c];
    return p;
}

void tree_propagate_predictions(float *predictions, int n, const tree *t, int only_leaves) {
    for (int i = 0; i < n; ++i) {
        if (t->parent[i] >= 0) predictions[i] *= predictions[t->parent[i]];
    }
    if (!only_leaves) return;
    for (int i = 0; i < n; ++i) {
        if (!t->is_leaf[i]) predictions[i] = 0;
    }
}

int tree_top_prediction(const float *predictions, const tree *t, float threshold, int stride) {
    float p = 1;
    int group = 0;
    while (true) {
        int first = t->group_offset[group];
        // The best node starts as the group's own first node, so a descent always goes deeper and ends.
        float best = 0;
        int best_node = first;
        for (int i = first; i < first + t->group_size[group]; ++i) {
            float value = predictions[i * stride];
            if (value > best) {
                best = value;
                best_node = i;
            }
        }
        if (p * best > threshold) {
            p *= best;
            group = t->child_group[best_node];
            if (group < 0) return best_node;
        } else {
            return group == 0 ? best_node : t->parent[first];
        }
    }
}
