// The single-grid detector commands "coco" and "vorn" as a user runs them: a tiny shape set made here, training
// that learns and checkpoints, result files parsed back, test and recall with standard input closed, and the
// refusals (usage, wrong head, too many classes, folders that cannot be written).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "apps/coco_grid.h"
#include "apps_test_support.h"
#include "image/image.h"
#include "quillax/image.h"
#include "test_small_apps_cli.h"

namespace {
namespace qxt_apps_test_coco_grid {
using qxtest::apps::read_text;
using qxtest::apps::scoped_workdir;

constexpr int kGridPictures = 8;

std::string grid_cfg(int max_batches, const std::string &head) {
    return "[net]\nwidth=16\nheight=16\nchannels=3\nbatch=4\nsubdivisions=1\nlearning_rate=0.01\nmomentum=0.9\n"
           "decay=0.0005\npolicy=constant\nmax_batches=" +
           std::to_string(max_batches) +
           "\n\n[convolutional]\nfilters=8\nsize=3\nstride=1\npad=1\nactivation=leaky\n\n"
           "[maxpool]\nsize=2\nstride=2\n\n[maxpool]\nsize=2\nstride=2\n\n" +
           head;
}

// side 2, one box a cell: 2 * 2 * (5 + classes) inputs.
std::string grid_head(int classes) {
    return "[connected]\noutput=" + std::to_string(4 * (5 + classes)) +
           "\nactivation=linear\n\n[detection]\nclasses=" + std::to_string(classes) +
           "\ncoords=4\nrescore=1\nside=2\nnum=1\nsqrt=1\njitter=.1\nnoobject_scale=.5\ncoord_scale=5\n";
}

// In the working directory: 24 x 24 pictures "shape_<n>.png" with one bright square each (red: class 0, green:
// class 1) and their label files, the fixed list files of both commands, backup/ and results/, and grid.cfg.
struct grid_set {
    std::vector<std::string> pictures;
    explicit grid_set(int max_batches, bool folders = true) {
        for (int n = 0; n < kGridPictures; ++n) {
            image im = make_image(24, 24, 3);
            const int cls = n % 2, side = 6 + n, x0 = (n * 5) % (24 - side), y0 = (n * 3) % (24 - side);
            for (int y = 0; y < 24; ++y)
                for (int x = 0; x < 24; ++x)
                    for (int k = 0; k < 3; ++k)
                        im.data[(k * 24 + y) * 24 + x] =
                            (x >= x0 && x < x0 + side && y >= y0 && y < y0 + side && k == cls) ? 1.f : .1f;
            char stem[32];
            std::snprintf(stem, sizeof stem, "shape_%06d", 11 + n);
            save_image_png(im, stem);
            free_image(im);
            std::ofstream(std::string(stem) + ".txt")
                << cls << " " << (x0 + side / 2.0) / 24 << " " << (y0 + side / 2.0) / 24 << " " << side / 24.0 << " "
                << side / 24.0 << "\n";
            pictures.push_back(std::string(stem) + ".png");
        }
        std::string list;
        for (const std::string &p : pictures) list += p + "\n";
        mkdir("data", 0777);
        mkdir("data/voc", 0777);
        mkdir("data/voc/test", 0777);
        for (const char *name : {"data/coco.trainval.txt", "data/voc/train.txt", "data/coco_val_5k.list",
                                 "data/voc/2007_test.txt", "data/voc/test/2007_test.txt", "data/voc.2007.test"})
            std::ofstream(name) << list;
        if (folders) {
            mkdir("backup", 0777);
            mkdir("results", 0777);
        }
        std::ofstream("grid.cfg") << grid_cfg(max_batches, grid_head(2));
    }
};

struct grid_run {
    int status;
    std::string out, err;
};

// The quillax command in the working directory, on the CPU (or the host back end's emulated device, which the
// command uses only when asked to), with standard input closed (or fed from input).
grid_run run_grid_cli(const std::string &args, const std::string &input = "", const char *device = "-1") {
    std::string feed = input.empty() ? " </dev/null" : " <grid.in";
    if (!input.empty()) std::ofstream("grid.in") << input;
    const std::string emulated = std::string(device) == "-1" ? "" : "QX_EMULATED_GPUS=1 ";
    std::string command = emulated + QX_CLI_PATH + " -i " + device + " " + args + feed + " >grid.out 2>grid.err";
    int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text("grid.out"), read_text("grid.err")};
}

bool grid_file_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The losses of the progress lines "<count>: <loss>, <avg> avg, ...".
std::vector<float> grid_losses(const std::string &out) {
    std::vector<float> losses;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        int count = 0;
        float loss = 0, avg = 0;
        if (std::sscanf(line.c_str(), "%d: %f, %f avg", &count, &loss, &avg) == 3) losses.push_back(loss);
    }
    return losses;
}

float grid_mean(const std::vector<float> &v, std::size_t from, std::size_t n) {
    float sum = 0;
    for (std::size_t i = from; i < from + n; ++i) sum += v[i];
    return sum / static_cast<float>(n);
}

// Corners in pixels of the picture, each inside it: a box wholly past an edge comes out flat on that edge, never
// inverted (its width and height in the COCO records never negative).
TEST(GridCorners, EveryCornerStaysInsideThePicture) {
    const struct {
        box b;
        float left, top, right, bottom;
    } cases[] = {
        {{10, 20, 40, 30}, 0, 5, 30, 35},        // the left edge cut
        {{50, 50, 20, 10}, 40, 45, 60, 55},      // inside
        {{50, -8, 20, 10}, 40, 0, 60, 0},        // wholly above the picture
        {{120, 50, 10, 10}, 100, 45, 100, 55},   // wholly right of it
        {{50, 50, 300, 300}, 0, 0, 100, 100},    // over all of it
    };
    for (const auto &c : cases) {
        const grid_corners k = grid_box_corners(c.b, 100, 100);
        EXPECT_FLOAT_EQ(k.left, c.left) << c.b.x << "," << c.b.y;
        EXPECT_FLOAT_EQ(k.top, c.top) << c.b.x << "," << c.b.y;
        EXPECT_FLOAT_EQ(k.right, c.right) << c.b.x << "," << c.b.y;
        EXPECT_FLOAT_EQ(k.bottom, c.bottom) << c.b.x << "," << c.b.y;
    }
}

TEST(GridCheckpoints, NumberedAndBackupCadence) {
    struct row {
        int count;
        bool numbered, backup;
    } rows[] = {{0, false, false},   {1, false, false},    {99, false, false}, {100, true, true},
                {900, true, true},   {1000, true, true},   {1100, false, true}, {1999, false, false},
                {2000, true, true},  {30000, true, true}};
    for (const row &r : rows) {
        EXPECT_EQ(grid_numbered_checkpoint_due(r.count), r.numbered) << r.count;
        EXPECT_EQ(grid_backup_checkpoint_due(r.count), r.backup) << r.count;
    }
}

TEST(GridCommand, WrongCommandLinesPrintTheUsage) {
    scoped_workdir dir("grid_usage");
    grid_set set(0);
    for (const char *args : {"coco", "coco train", "vorn test grid.cfg", "coco -thresh .5 valid grid.cfg",
                             "coco recall -dont_show grid.cfg", "coco foo grid.cfg w.weights", "vorn demo grid.cfg"}) {
        grid_run r = run_grid_cli(args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_NE(r.err.find(" [train/test/valid] [cfg] [weights (optional)]\n"), std::string::npos) << args;
    }
}

// The class tables and result layouts name 80 (coco) and 20 (vorn) classes, and only [detection] decodes as the
// commands read it: anything else stops before any work, with the reason.
TEST(GridCommand, RefusesOtherHeadsAndTooManyClasses) {
    scoped_workdir dir("grid_refusals");
    grid_set set(0);
    std::ofstream("connected.cfg") << grid_cfg(0, "[connected]\noutput=12\n");
    std::ofstream("classes21.cfg") << grid_cfg(1, grid_head(21));
    std::ofstream("classes81.cfg") << grid_cfg(0, grid_head(81));
    qxtest::small_apps::expect_refusals({
        {"coco train connected.cfg", 1, "the last layer of connected.cfg must be [detection]"},
        {"vorn train classes21.cfg", 1, "has 21 classes; this command names at most 20"},
        {"coco train classes81.cfg", 1, "has 81 classes; this command names at most 80"},
        {"coco train classes21.cfg", 0, "Saving weights to backup//classes21_final.weights"},
    });
}

TEST(GridCommand, OutputFoldersAreCheckedAtSetUp) {
    scoped_workdir dir("grid_folders");
    grid_set set(1, false);
    grid_run train = run_grid_cli("coco train grid.cfg");
    EXPECT_EQ(train.status, 1);
    EXPECT_NE(train.err.find("Couldn't open file: backup/"), std::string::npos) << train.err;
    mkdir("backup", 0777);
    ASSERT_EQ(run_grid_cli("vorn train grid.cfg").status, 0);
    for (const char *word : {"coco", "vorn"}) {
        grid_run valid = run_grid_cli(std::string(word) + " valid grid.cfg backup/grid_final.weights");
        EXPECT_EQ(valid.status, 1) << word;
        EXPECT_NE(valid.err.find("Couldn't open file: results/"), std::string::npos) << valid.err;
        // Refused before the network was even read.
        EXPECT_EQ(valid.err.find("Detection Layer"), std::string::npos) << valid.err;
    }
}

// Trains a few dozen iterations on the set, checks that the loss fell and what was saved, and returns the
// weights of the run.
std::string train_grid(const std::string &word) {
    grid_run r = run_grid_cli(word + " train grid.cfg");
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<float> losses = grid_losses(r.out);
    EXPECT_EQ(losses.size(), 40u) << r.out;
    if (losses.size() == 40) {
        // The pictures' augmentation and the draws come from the clock and the system's generator: a fall of
        // a quarter; 0.6 of the start failed about one run in forty.
        EXPECT_LT(grid_mean(losses, 35, 5), .75f * grid_mean(losses, 0, 5)) << r.out;
    }
    EXPECT_NE(r.out.find("Learning Rate: 0.01, Momentum: 0.9, Decay: 0.0005\n"), std::string::npos);
    EXPECT_TRUE(grid_file_exists("backup/grid_final.weights"));
    return "backup/grid_final.weights";
}

// The JSON array of coco's result file, checked by Python's own reader: one record per line in between.
void check_coco_results(const std::set<int> &ids) {
    const std::string json = read_text("results/coco_results.json");
    ASSERT_EQ(json.rfind("[\n", 0), 0u) << json;
    ASSERT_EQ(json.substr(json.size() - 3), "\n]\n") << json;
    EXPECT_EQ(std::system("python3 -c 'import json; json.load(open(\"results/coco_results.json\"))'"), 0) << json;
    std::istringstream in(json.substr(2, json.size() - 5));
    std::string line;
    int records = 0;
    while (std::getline(in, line)) {
        int id = 0, category = 0;
        float x = 0, y = 0, w = 0, h = 0, score = 0;
        ASSERT_EQ(std::sscanf(line.c_str(),
                              "{\"image_id\":%d, \"category_id\":%d, \"bbox\":[%f, %f, %f, %f], \"score\":%f}", &id,
                              &category, &x, &y, &w, &h, &score),
                  7)
            << line;
        EXPECT_TRUE(ids.count(id)) << line;
        EXPECT_TRUE(category == 1 || category == 2) << line;
        EXPECT_TRUE(x >= 0 && y >= 0 && w >= 0 && h >= 0 && x + w <= 24.0001f && y + h <= 24.0001f) << line;
        EXPECT_TRUE(score > 0 && score <= 1) << line;
        ++records;
    }
    EXPECT_GT(records, 0);
}

void check_vorn_results(const std::set<std::string> &stems) {
    for (const char *name : {"aeroplane", "bicycle", "bird", "tvmonitor"}) {
        const std::string text = read_text(std::string("results/comp4_det_test_") + name + ".txt");
        const bool detector_class = std::string(name) == "aeroplane" || std::string(name) == "bicycle";
        EXPECT_EQ(text.empty(), !detector_class) << name;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            char id[64];
            float p, left, top, right, bottom;
            ASSERT_EQ(std::sscanf(line.c_str(), "%63s %f %f %f %f %f", id, &p, &left, &top, &right, &bottom), 6);
            EXPECT_TRUE(stems.count(id)) << line;
            EXPECT_TRUE(p > 0 && p <= 1 && left >= 0 && top >= 0 && right <= 24 && bottom <= 24 && left <= right &&
                        top <= bottom)
                << line;
        }
    }
}

// The numbered checkpoint at 100 (and coco's "<stem>.backup"), reached by resuming from a file whose images-seen
// count says 99 iterations were done; nothing is left under a temporary name.
void check_checkpoint_at_100(const std::string &word, const std::string &weights) {
    std::vector<char> bytes = qxtest::read_bytes(weights);
    ASSERT_GT(bytes.size(), 20u);
    const uint64_t seen = 99 * 4;
    std::memcpy(bytes.data() + 12, &seen, sizeof seen);
    std::ofstream("resume.weights", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::ofstream("grid.cfg") << grid_cfg(100, grid_head(2));
    grid_run r = run_grid_cli(word + " train grid.cfg resume.weights");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\n100: "), std::string::npos) << r.out;
    EXPECT_TRUE(grid_file_exists("backup/grid_100.weights"));
    EXPECT_EQ(grid_file_exists("backup/grid.backup"), word == "coco");
    for (const char *name : {"backup/grid_100.weights", "backup/grid_final.weights"}) {
        EXPECT_EQ(qxtest::read_bytes(name).size(), bytes.size()) << name;
    }
    EXPECT_NE(std::system("ls backup | grep -q tmp"), 0);
}

// A run killed while it writes a checkpoint (here by the file-size limit, whose signal ends the process in the
// middle of the write) leaves the previous file of that name whole.
void check_killed_save_keeps_old_file(const std::string &word) {
    const std::vector<char> old = qxtest::read_bytes("backup/grid_final.weights");
    ASSERT_GT(old.size(), 8192u);
    std::ofstream("grid.cfg") << grid_cfg(101, grid_head(2));
    std::string command = "ulimit -c 0 && ulimit -f 8 && " + std::string(QX_CLI_PATH) + " -i -1 " + word +
                          " train grid.cfg backup/grid_100.weights </dev/null >/dev/null 2>&1";
    int status = std::system(command.c_str());
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(qxtest::read_bytes("backup/grid_final.weights"), old);
}

void run_grid_end_to_end(const std::string &word, const std::string &picture_name) {
    grid_set set(40);
    const std::string weights = train_grid(word);
    grid_run valid = run_grid_cli(word + " valid grid.cfg " + weights);
    ASSERT_EQ(valid.status, 0) << valid.err;
    EXPECT_NE(valid.err.find("Total Detection Time: "), std::string::npos);
    std::set<int> ids;
    std::set<std::string> stems;
    for (int n = 0; n < kGridPictures; ++n) {
        ids.insert(11 + n);
        stems.insert(set.pictures[static_cast<std::size_t>(n)].substr(0, 12));
    }
    if (word == "coco") check_coco_results(ids);
    else check_vorn_results(stems);

    grid_run typed = run_grid_cli(word + " test grid.cfg " + weights);
    EXPECT_EQ(typed.status, 0);
    EXPECT_EQ(typed.out.find("Enter Image Path: "), typed.out.rfind("Enter Image Path: "));
    EXPECT_FALSE(grid_file_exists(picture_name));
    grid_run piped = run_grid_cli(word + " test grid.cfg " + weights, set.pictures[0] + "\n" + set.pictures[1] + "\n");
    EXPECT_EQ(piped.status, 0);
    EXPECT_NE(piped.out.find(set.pictures[1] + ": Predicted in "), std::string::npos) << piped.out;
    grid_run named = run_grid_cli(word + " test grid.cfg " + weights + " " + set.pictures[2] + " -thresh .01");
    EXPECT_EQ(named.status, 0);
    EXPECT_NE(named.out.find(set.pictures[2] + ": Predicted in "), std::string::npos);
    EXPECT_EQ(named.out.find("Enter Image Path"), std::string::npos);
    EXPECT_TRUE(grid_file_exists(picture_name));

    grid_run recall = run_grid_cli(word + " recall grid.cfg " + weights);
    EXPECT_EQ(recall.status, 0);
    EXPECT_NE(recall.err.find("    7     "), std::string::npos) << recall.err;
    EXPECT_NE(recall.err.find("\tRPs/Img: "), std::string::npos);

    grid_run demo = run_grid_cli(word + " demo grid.cfg " + weights);
    EXPECT_EQ(demo.status, 1);
    EXPECT_NE(demo.err.find("Demo needs OpenCV for webcam images.\n"), std::string::npos);

    check_checkpoint_at_100(word, weights);
    check_killed_save_keeps_old_file(word);
}

TEST(GridCommand, CocoRunsEndToEnd) {
    scoped_workdir dir("grid_coco");
    run_grid_end_to_end("coco", "prediction.jpg");
}

TEST(GridCommand, VornRunsEndToEnd) {
    scoped_workdir dir("grid_vorn");
    run_grid_end_to_end("vorn", "predictions.jpg");
}

// A validation list with no picture is refused before any result file is begun.
TEST(GridCommand, EmptyValidationListIsRefused) {
    scoped_workdir dir("grid_empty");
    grid_set set(1);
    ASSERT_EQ(run_grid_cli("coco train grid.cfg").status, 0);
    std::ofstream("data/coco_val_5k.list") << "";
    const grid_run r = run_grid_cli("coco valid grid.cfg backup/grid_final.weights");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("data/coco_val_5k.list"), std::string::npos) << r.err;
    EXPECT_FALSE(grid_file_exists("results/coco_results.json"));
    EXPECT_FALSE(grid_file_exists("results/coco_results.json.tmp"));
}

// The device path (the emulated device of the host back end here) trains and writes the records the CPU writes,
// to rounding.
TEST(GridCommand, DevicePathMatchesTheCpu) {
    scoped_workdir dir("grid_device");
    grid_set set(40);
    ASSERT_EQ(run_grid_cli("coco train grid.cfg").status, 0);
    ASSERT_EQ(run_grid_cli("coco valid grid.cfg backup/grid_final.weights").status, 0);
    const std::string cpu = read_text("results/coco_results.json");
    grid_run valid = run_grid_cli("coco valid grid.cfg backup/grid_final.weights", "", "0");
    ASSERT_EQ(valid.status, 0) << valid.err;
    const std::string device = read_text("results/coco_results.json");
    std::istringstream a(cpu), b(device);
    std::string la, lb;
    int lines = 0;
    while (std::getline(a, la) && std::getline(b, lb)) {
        float va[5] = {}, vb[5] = {};
        const char *format = "{\"image_id\":%*d, \"category_id\":%*d, \"bbox\":[%f, %f, %f, %f], \"score\":%f}";
        if (std::sscanf(la.c_str(), format, &va[0], &va[1], &va[2], &va[3], &va[4]) != 5) continue;
        ASSERT_EQ(std::sscanf(lb.c_str(), format, &vb[0], &vb[1], &vb[2], &vb[3], &vb[4]), 5) << lb;
        EXPECT_EQ(la.substr(0, la.find("\"bbox\"")), lb.substr(0, lb.find("\"bbox\"")));
        for (int k = 0; k < 5; ++k) EXPECT_NEAR(va[k], vb[k], k < 4 ? 1e-2 : 1e-4) << la << "\n" << lb;
        ++lines;
    }
    EXPECT_GT(lines, 0);
    std::ofstream("grid.cfg") << grid_cfg(3, grid_head(2));
    grid_run train = run_grid_cli("vorn train grid.cfg", "", "0");
    EXPECT_EQ(train.status, 0) << train.err;
    EXPECT_EQ(grid_losses(train.out).size(), 3u);
}

}  // namespace qxt_apps_test_coco_grid
}  // namespace
