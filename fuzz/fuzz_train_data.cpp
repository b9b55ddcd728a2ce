// Fuzz target: the training-data files through one batch of the detection loader. The input is three parts
// separated by NUL bytes: the data file (its classes key is used), the train list (its paths as the
// trainer reads them; the harness provides "p0.png", "p1.jpg" and "images/p2.png" in its working folder), and the
// label file every harness picture is given. The augmentation ranges come from the input's length.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "core/list.h"
#include "core/option_list.h"
#include "data/data.h"
#include "fuzz_support.h"
#include "image/image.h"
#include "quillax/data.h"

namespace {

void write_file(const char *path, std::string_view bytes) {
    FILE *f = std::fopen(path, "wb");
    if (!f) std::abort();
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
    std::fclose(f);
}

// Three small pictures (two formats, one under an "images" folder whose labels live under "labels").
void make_pictures() {
    image im = make_image(12, 9, 3);
    for (int i = 0; i < 12 * 9 * 3; ++i) im.data[i] = static_cast<float>(i % 11) / 10.0f;
    save_image_png(im, "p0");
    save_image(im, "p1");
    if (mkdir("images", 0700) != 0 || mkdir("labels", 0700) != 0) std::abort();
    save_image_png(im, "images/p2");
    free_image(im);
}

std::vector<std::string_view> split_parts(const std::uint8_t *data, std::size_t size) {
    std::string_view all(reinterpret_cast<const char *>(data), size);
    std::vector<std::string_view> parts;
    for (int k = 0; k < 2; ++k) {
        const std::size_t end = all.find('\0');
        if (end == std::string_view::npos) break;
        parts.push_back(all.substr(0, end));
        all.remove_prefix(end + 1);
    }
    parts.push_back(all);
    while (parts.size() < 3) parts.emplace_back();
    return parts;
}

void load_one_batch(char **paths, int m, int classes, std::size_t size) {
    auto *job = static_cast<load_args *>(std::calloc(1, sizeof(load_args)));
    if (!job) std::abort();
    data d{};
    job->type = DATA_DETECTION;
    job->paths = paths;
    job->m = m;
    job->n = 2;
    job->w = job->h = 24;
    job->c = 3;
    job->num_boxes = 6;
    job->truth_size = 6;
    job->classes = classes;
    job->flip = static_cast<int>(size & 1);
    job->letter_box = static_cast<int>((size >> 1) & 1);
    job->jitter = static_cast<float>(size % 5) / 4.0f;
    job->resize = 1.0f + static_cast<float>(size % 3);
    job->hue = .1f;
    job->saturation = job->exposure = 1.5f;
    job->d = &d;
    load_thread(job);
    free_data(d);
}

void run_input(const std::vector<std::string_view> &parts, std::size_t size) {
    write_file("obj.data", parts[0]);
    write_file("train.txt", parts[1]);
    for (const char *label : {"p0.txt", "p1.txt", "labels/p2.txt"}) write_file(label, parts[2]);
    list *options = read_data_cfg("obj.data");
    const int classes = option_find_int_quiet(options, "classes", 2);
    list *plist = read_path_list("train.txt");
    char **paths = reinterpret_cast<char **>(list_to_array(plist));
    load_one_batch(paths, plist->size, classes, size);
    free_list_contents(plist);
    free_list(plist);
    std::free(paths);
    free_list_contents_kvp(options);
    free_list(options);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    qxfuzz::initialize(argc, argv);
    make_pictures();
    qxfuzz::limit_pictures_for_speed();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size > 16384) return 0;
    const std::vector<std::string_view> parts = split_parts(data, size);
    qxfuzz::run([&] { run_input(parts, size); });
    return 0;
}
