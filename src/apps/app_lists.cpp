// Reading the applications' list files, refusing an unreadable or empty one through the fatal path.
#include "apps/app_lists.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/fatal.h"
#include "core/utils.h"
#include "data/data.h"
#include "image/image_decode.h"

namespace {
bool holds_a_line(const list *lines) {
    for (const list_node *n = lines->front; n; n = n->next)
        if (!blank_line(static_cast<const char *>(n->value))) return true;
    return false;
}
}  // namespace

void refuse_empty_file(const char *path, const char *what) {
    fatal_message("Nothing to read in %s: it holds no %s", path ? path : "(null)", what);
}

list *read_required_list(const char *path) {
    list *lines = read_path_list(path);
    if (!holds_a_line(lines)) {
        free_list_contents(lines);
        free_list(lines);
        refuse_empty_file(path, "paths");
    }
    return lines;
}

std::vector<std::string> read_required_paths(const char *path) {
    list *lines = read_required_list(path);
    std::vector<std::string> paths;
    for (const list_node *n = lines->front; n; n = n->next) paths.emplace_back(static_cast<const char *>(n->value));
    free_list_contents(lines);
    free_list(lines);
    return paths;
}

void require_a_readable_picture(const char *command, const char *list_file, char *const *paths, int n) {
    std::string first_reason;
    for (int i = 0; i < n; ++i) {
        decoded_picture picture;
        std::string reason;
        if (decode_picture_file(paths[i], 0, picture, reason)) return;
        if (i == 0) first_reason = reason;
    }
    fatal_message("%s: none of the %d pictures listed in %s can be read (the first, \"%s\": %s)", command, n,
                  list_file, n > 0 ? paths[0] : "", first_reason.c_str());
}

void report_replaced_pictures(const char *command) {
    const long count = replaced_training_images();
    if (count > 0)
        std::fprintf(stderr, "%s: %ld pictures could not be read and were replaced by stand-ins (their paths are in "
                             "bad.list)\n",
                     command, count);
}
