// Fuzz target: the data-set and batch-truth readers. The first byte chooses the reader (and a few of its
// settings), the rest is the file: a categorical CSV table, a CIFAR-10 batch file, a Go positions file, a file
// name read as characters and class words, a tag file, or a comparison label file.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/matrix.h"
#include "data/data_classification.h"
#include "data/data_pairs.h"
#include "data/data_sets.h"
#include "fuzz_support.h"
#include "quillax/data.h"

namespace {

void csv(const char *path, int column) { free_data(load_csv_categorical(path, column, 8)); }

void cifar(const char *path) { free_data(load_cifar10_batch(path)); }

void go(const char *path) { free_data(load_go_dataset(path)); }

// The input as a picture path: its characters and its class words.
void name(const std::uint8_t *data, std::size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str();  // up to the first string end
    std::vector<float> truth(8 * QX_CHARACTER_SYMBOLS);
    fill_truth_characters(text.c_str(), 8, truth.data());
    char cat[] = "cat", dog[] = "dog";
    char *words[] = {cat, dog};
    fill_truth_labels_smoothed(text.c_str(), words, 2, truth.data(), .1f);
}

// Label files are found from a picture's path, so these readers get a real file in the working directory.
void write_label(const char *folder, const char *file, const std::uint8_t *data, std::size_t size) {
    mkdir(folder, 0755);
    FILE *f = std::fopen(file, "wb");
    if (!f) std::abort();
    std::fwrite(data, 1, size, f);
    std::fclose(f);
}

void tags(const std::uint8_t *data, std::size_t size) {
    write_label("labels", "labels/sample.txt", data, size);
    char path[] = "imgs/sample_iconl.jpeg";
    char *paths[] = {path};
    free_matrix(load_tag_matrix(paths, 1, 20));
}

void comparison(const std::uint8_t *data, std::size_t size) {
    write_label("labels", "labels/pair.txt", data, size);
    char path[] = "imgs/pair.jpg";
    char *paths[] = {path, path};
    free_data(load_data_compare(1, paths, 0, 5, 2, 2));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    qxfuzz::initialize(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1 || size > 16384) return 0;
    const int reader = data[0] % 6;
    const int setting = data[0] / 6;
    ++data, --size;
    const char *path = qxfuzz::input_path(data, size);
    qxfuzz::run([&] {
        switch (reader) {
        case 0: csv(path, setting % 5 - 1); break;
        case 1: cifar(path); break;
        case 2: go(path); break;
        case 3: name(data, size); break;
        case 4: tags(data, size); break;
        default: comparison(data, size); break;
        }
    });
    return 0;
}
