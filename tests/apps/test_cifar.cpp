// The CIFAR-10 command: the running loss, the picture names of the extraction, the training loop on a small set,
// the distillation blend, and the test subcommands run as a user runs them on a test batch file made here.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "apps/app_support.h"
#include "apps/cifar.h"
#include "core/matrix.h"
#include "core/random.h"
#include "data/data_sets.h"
#include "test_small_apps_cli.h"

namespace {
namespace qxt_apps_test_cifar {
using namespace qxtest::small_apps;

// Class k's picture: rows 3k .. 3k + 2 bright, the rest dark (the same in the three planes of 1024 bytes), so that
// the classes stay apart after pooling and mirroring.
unsigned char cifar_test_pixel(int k, int p) { return (p % 1024) / 32 / 3 == k ? 200 : 20; }

// A 10-class record of `rows` pictures, row i of class i % 10, as the readers give it (pixels / 255).
data small_cifar_set(int rows) {
    data d{};
    d.X = make_matrix(rows, QX_CIFAR_PIXELS);
    d.y = make_matrix(rows, QX_CIFAR_CLASSES);
    for (int i = 0; i < rows; ++i) {
        for (int p = 0; p < QX_CIFAR_PIXELS; ++p) d.X.vals[i][p] = cifar_test_pixel(i % 10, p) / 255.f;
        d.y.vals[i][i % 10] = 1;
    }
    return d;
}

std::string cifar_cfg(int batch, int max_batches) {
    return join("[net]\nbatch=", batch,
                "\nsubdivisions=1\nwidth=32\nheight=32\nchannels=3\nlearning_rate=0.02\nmomentum=0.5\ndecay=0\n"
                "max_batches=",
                max_batches, "\n[maxpool]\nsize=4\nstride=4\n[connected]\noutput=10\nactivation=linear\n[softmax]\n");
}

// c.cfg of batch 10 and max_batches trained from weights (none: fresh) with the loop on the small set of 40
// pictures, 40 an epoch, saving into backup/ as "c"; the printed progress.
std::string train_small_cifar(int max_batches, const char *weights) {
    make_dirs("backup");
    write_text("c.cfg", cifar_cfg(10, max_batches));
    current_gpu_index = -1;
    network net = load_app_network("c.cfg", weights);
    data train = small_cifar_set(40);
    // The batches' rows are drawn from the operating system's generator: here they come in order instead (draw i
    // takes row i % 40, so each batch of 10 holds every class once), and the run is the same every time. Drawn at
    // random, one run in about a hundred left a class unlearnt.
    std::vector<uint32_t> rows(static_cast<std::size_t>(max_batches) * 10);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint32_t>(i);
    random_strong_inject(rows.data(), rows.size() * sizeof(uint32_t));
    testing::internal::CaptureStdout();
    cifar_training_loop(net, train, "backup", "c", 40);
    std::string out = testing::internal::GetCapturedStdout();
    random_strong_inject(nullptr, 0);
    EXPECT_EQ(get_current_batch(net), max_batches);
    free_data(train);
    free_network(net);
    return out;
}

TEST(CifarRules, RunningLossAndPictureNames) {
    float avg = running_loss(-1, 2.f, .95f);
    EXPECT_FLOAT_EQ(avg, 2.f);
    EXPECT_FLOAT_EQ(running_loss(avg, 1.f, .95f), 1.95f);
    EXPECT_FLOAT_EQ(running_loss(-1, 5.f, .9f), 5.f);
    EXPECT_FLOAT_EQ(running_loss(5.f, 3.f, .9f), 4.8f);
    EXPECT_FLOAT_EQ(running_loss(-2, 1.f, .9f, true), 1.f);  // below 0 restarts where any negative counts
    EXPECT_EQ(cifar_picture_name("data/cifar/train", 0, 6), "data/cifar/train/0_frog");
    EXPECT_EQ(cifar_picture_name("data/cifar/test", 12, 9), "data/cifar/test/12_truck");

    qxtest::apps::scoped_workdir dir("cifar_extract");
    data d = small_cifar_set(2);
    d.y.vals[0][0] = 0;
    d.y.vals[0][6] = .91f;
    make_dirs("out");
    save_cifar_pictures(d, "out");
    image frog = load_image_color("out/0_frog.png", 0, 0);
    EXPECT_EQ(frog.w, 32);
    EXPECT_EQ(frog.h, 32);
    EXPECT_NEAR(frog.data[1024], cifar_test_pixel(0, 1024) / 255.f, 1e-6);
    free_image(frog);
    EXPECT_TRUE(file_exists("out/1_automobile.png"));
    free_data(d);
}

// The loop learns (each step is followed by its own weight update), saves per epoch and every 100 iterations,
// and ends at max_batches with the final weights.
TEST(CifarTraining, LoopLearnsAndSaves) {
    qxtest::apps::scoped_workdir dir("cifar_loop");
    std::vector<float> losses = progress_losses(train_small_cifar(40, nullptr));
    ASSERT_EQ(losses.size(), 40u);
    // The running loss lags the steps and the batches are drawn at random: a third below the start is learning
    // (a loop that does not update stays near the start), with margin for an unlucky draw.
    EXPECT_LT(mean_of_last(losses, 5), .67f * (losses[0] + losses[1] + losses[2]) / 3);
    // 40 pictures an epoch, 10 a step: epochs 1 .. 10 begin within the run.
    for (const char *name : {"backup/c_1.weights", "backup/c_10.weights", "backup/c.weights"})
        EXPECT_TRUE(file_exists(name)) << name;
    EXPECT_FALSE(file_exists("backup/c_11.weights"));
    EXPECT_FALSE(file_exists("backup/c.backup"));

    // Resumed at iteration 40 (61 steps, to 101): ".backup" at iteration 100.
    EXPECT_EQ(progress_losses(train_small_cifar(101, "backup/c.weights")).size(), 61u);
    EXPECT_TRUE(file_exists("backup/c.backup"));
    EXPECT_FALSE(file_exists("backup/c_10.weights.tmp"));
}

TEST(CifarTraining, DistillBlendNeedsTheTruthsShape) {
    data train = small_cifar_set(2);
    struct row {
        int rows, cols;
        bool fits;
    } rows[] = {{2, 10, true}, {1, 10, false}, {3, 10, false}, {2, 9, false}, {0, 0, false}};
    for (const row &r : rows) {
        matrix soft = make_matrix(r.rows, r.cols);
        for (int i = 0; i < r.rows; ++i)
            for (int j = 0; j < r.cols; ++j) soft.vals[i][j] = .5f;
        data copy = small_cifar_set(2);
        testing::internal::CaptureStderr();
        EXPECT_EQ(blend_distill_truths(copy, soft), r.fits) << r.rows << " x " << r.cols;
        testing::internal::GetCapturedStderr();
        if (r.fits) {
            EXPECT_FLOAT_EQ(copy.y.vals[0][0], .9f * .5f + .1f);  // the truth 1
            EXPECT_FLOAT_EQ(copy.y.vals[0][1], .9f * .5f);
        } else {
            EXPECT_EQ(copy.y.vals[0][0], 1);  // refused: the truths untouched
        }
        free_matrix(soft);
        free_data(copy);
    }
    free_data(train);
}

// data/cifar/cifar-10-batches-bin/test_batch.bin of 10000 records, class i % 10.
void write_cifar_test_batch() {
    make_dirs("data/cifar/cifar-10-batches-bin");
    std::vector<unsigned char> bytes;
    bytes.reserve(static_cast<std::size_t>(QX_CIFAR_RECORDS) * (QX_CIFAR_PIXELS + 1));
    for (int i = 0; i < QX_CIFAR_RECORDS; ++i) {
        bytes.push_back(static_cast<unsigned char>(i % 10));
        for (int p = 0; p < QX_CIFAR_PIXELS; ++p) bytes.push_back(cifar_test_pixel(i % 10, p));
    }
    FILE *f = std::fopen("data/cifar/cifar-10-batches-bin/test_batch.bin", "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
}

// A CSV of rows x cols whose best column in row i is (i + shift) % 10.
void write_prediction_csv(int rows, int cols, int shift) {
    std::string text;
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) text += join(j ? "," : "", j == (i + shift) % 10 ? "0.9" : "0.01");
        text += "\n";
    }
    write_text("results/combined.csv", text);
}

TEST(CifarCommand, TestsOnTheTestBatch) {
    qxtest::apps::scoped_workdir dir("cifar_cli");
    write_cifar_test_batch();
    make_dirs("results");
    // Weights trained on a small set of the same classes.
    train_small_cifar(60, nullptr);
    cli_result test = run_quillax("cifar test c.cfg backup/c.weights");
    ASSERT_EQ(test.status, 0) << test.err;
    EXPECT_GE(number_after(test.out, "top1: "), .9f) << test.out;
    EXPECT_NE(test.out.find(", 10000 images\n"), std::string::npos);

    cli_result multi = run_quillax("cifar multi c.cfg backup/c.weights");
    ASSERT_EQ(multi.status, 0) << multi.err;
    EXPECT_NE(multi.out.find("\n   0: "), std::string::npos);
    EXPECT_GE(number_after(multi.out, "\n9999: "), 90.f) << "the running hit rate over all 10000 pictures";

    cli_result csv = run_quillax("cifar csv c.cfg backup/c.weights");
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_GE(number_after(csv.err, "Accuracy: "), .9f) << csv.err;
    EXPECT_GE(std::count(csv.out.begin(), csv.out.end(), '\n'), 10000);
    // The CSV is read back as it is redirected (eval reads results/combined.csv, distill results/ensemble.csv):
    // nothing but its 10000 rows of 10 values may reach standard output, or the reader sees another shape.
    write_text("results/combined.csv", csv.out);
    cli_result own = run_quillax("cifar eval -");
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_NE(own.err.find("10000 10\nAccuracy: "), std::string::npos) << csv.out.substr(0, 200);

    struct row {
        int rows, cols, shift, status;
        std::string printed;
    } rows[] = {
        {10000, 10, 0, 0, "10000 10\nAccuracy: 1.000000\n"},
        {10000, 10, 1, 0, "10000 10\nAccuracy: 0.000000\n"},
        {9999, 10, 0, 1, "9999 10\ncifar eval: results/combined.csv must hold 10000 rows of 10 values"},
        {10000, 9, 0, 1, "10000 9\ncifar eval"},
    };
    for (const row &r : rows) {
        write_prediction_csv(r.rows, r.cols, r.shift);
        cli_result eval = run_quillax("cifar eval -");
        EXPECT_EQ(eval.status, r.status) << r.rows << " x " << r.cols << "\n" << eval.err;
        EXPECT_NE(eval.err.find(r.printed), std::string::npos) << r.rows << " x " << r.cols << "\n" << eval.err;
    }
}

TEST(CifarCommand, RefusalsAndUsage) {
    qxtest::apps::scoped_workdir dir("cifar_bad");
    write_text("c.cfg", cifar_cfg(10, 1));
    write_text("small.cfg", "[net]\nbatch=1\nwidth=8\nheight=8\nchannels=3\n[connected]\noutput=10\n[softmax]\n");
    expect_refusals({
        {"cifar", 2, "usage: "},
        {"cifar train", 2, "usage: "},
        {"cifar train c.cfg", 1, "Couldn't open file: backup/"},
        {"cifar test small.cfg", 1, "must take 32 x 32 x 3 pictures"},
        {"cifar test c.cfg", 1, "Couldn't open file: data/cifar/cifar-10-batches-bin/test_batch.bin"},
        {"cifar extract -", 1, "Couldn't open file: data/cifar/train"},
    });
    make_dirs("backup");
    cli_result missing = run_quillax("cifar train c.cfg");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("Couldn't open file: data/cifar/labels.txt"), std::string::npos) << missing.err;
}

}  // namespace qxt_apps_test_cifar
}  // namespace
