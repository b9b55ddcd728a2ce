// Fuzz target: the small text readers. The first byte chooses the reader, the rest is the file: a data cfg with
// its typed lookups, a names file, a class tree, a class map, a label file (read and mapped into a truth row), or
// option lines read one by one.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/option_list.h"
#include "core/tree.h"
#include "core/utils.h"
#include "data/data.h"
#include "data/labels.h"
#include "fuzz_support.h"
#include "quillax/core.h"

namespace {

void lookups(list *options) {
    option_find_int(options, "classes", 2);
    option_find_int_quiet(options, "batch", 1);
    option_find_float(options, "thresh", .5f);
    option_find_float_as_int_quiet(options, "spatial", 0);
    option_find_str(options, "names", "data/names.list");
    option_find_str_quiet(options, "train", nullptr);
    option_unused(options);
}

void data_cfg(const char *path) {
    list *options = read_data_cfg(path);
    lookups(options);
    free_list_contents_kvp(options);
    free_list(options);
}

void names(const char *path) {
    int count = 0;
    char **lines = get_label_names_counted(path, &count);
    for (int i = 0; i < count; ++i) std::free(lines[i]);
    std::free(lines);
}

void class_tree(const char *path) {
    tree *t = read_tree(path);
    std::vector<float> predictions(static_cast<std::size_t>(t->node_count), 0.5f);
    tree_propagate_predictions(predictions.data(), t->node_count, t, 0);
    tree_top_prediction(predictions.data(), t, 0.3f, 1);
    free_tree(t);
}

void class_map(const char *path) { std::free(read_map(path)); }

// Label files are found from a picture's path, so this reader gets a real file in the working directory.
void labels(const std::uint8_t *data, std::size_t size) {
    FILE *f = std::fopen("sample.txt", "wb");
    if (!f) std::abort();
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    int n = 0;
    labeled_box *boxes = read_boxes("sample.txt", &n);
    correct_label_boxes(boxes, n, 0.1f, 0.05f, 0.9f, 1.1f, 1);
    std::free(boxes);
    std::vector<float> truth(90 * 6);
    fill_detection_truth("sample.jpg", 90, 6, truth.data(), 80, 1, 0.1f, 0.05f, 0.9f, 1.1f, 416, 416);
}

void option_lines(const std::uint8_t *data, std::size_t size) {
    list *options = make_list();
    std::string text(reinterpret_cast<const char *>(data), size);
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        char *line = copy_string(text.substr(at, end - at).c_str());
        strip_whitespace(line);
        if (!read_option(line, options)) std::free(line);
        at = end + 1;
    }
    lookups(options);
    free_list_contents_kvp(options);
    free_list(options);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    qxfuzz::initialize(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1 || size > 16384) return 0;
    const int reader = data[0] % 6;
    ++data, --size;
    const char *path = qxfuzz::input_path(data, size);
    qxfuzz::run([&] {
        switch (reader) {
        case 0: data_cfg(path); break;
        case 1: names(path); break;
        case 2: class_tree(path); break;
        case 3: class_map(path); break;
        case 4: labels(data, size); break;
        default: option_lines(data, size); break;
        }
    });
    return 0;
}
