// The single-grid detector's runs, shared by the "coco" and "vorn" commands: both train a network whose last
// layer is [detection] on fixed list files, detect on typed or named pictures, write result files over a fixed
// validation list and report proposal recall. What differs between the two is a table of facts (class names,
// list files, checkpoint rule) and the result files, which each command writes through a callback.
#pragma once

#include <memory>
#include <string>

#include "quillax/network.h"

// One picture's detections handed to a command's result writer: side*side*n boxes in pixels of the loaded
// picture and as many arrays of class probabilities (0 where below the threshold).
struct grid_detections {
    const std::string &path;
    const box *boxes;
    float *const *probs;
    int count;
    int classes;
    int w, h;  // the loaded picture's size
};

// Result files of one validation run: opened (under temporary names) before the first picture, written per
// picture, and given their names by finish once every picture is in.
class grid_result_files {
public:
    virtual ~grid_result_files() = default;
    virtual void write(const grid_detections &d) = 0;
    virtual void finish() = 0;
};

struct grid_app {
    const char *word;            // the command word, for messages
    int max_classes;             // the size of the class tables and result layouts
    const char *const *names;    // max_classes names
    const char *train_list;      // training pictures
    const char *valid_list;      // pictures of "valid"
    const char *recall_list;     // pictures of "recall"
    const char *test_picture;    // name of the drawn picture "test" saves (it also shows "predictions")
    bool backup_every_100;       // also keep "<stem>.backup" at every multiple of 100
    float valid_thresh;          // probability threshold of "valid"
    // Opens the result files of "valid".
    std::unique_ptr<grid_result_files> (*open_results)();
};

// Folders the commands write into, checked at set-up so that no run dies at its first save.
constexpr const char *QX_GRID_BACKUP = "backup/";
constexpr const char *QX_GRID_RESULTS = "results/";

// Checkpoint cadence of the local iteration count: numbered files at 100, 200, ... 900, then every 1000; the
// "<stem>.backup" file (when the command keeps one) at every multiple of 100.
bool grid_numbered_checkpoint_due(int count);
bool grid_backup_checkpoint_due(int count);

// Corners of a pixel box as the result files write them: left = max(0, x - w/2), top = max(0, y - h/2),
// right = min(width, x + w/2), bottom = min(height, y + h/2), computed in double precision.
struct grid_corners {
    float left, top, right, bottom;
};
grid_corners grid_box_corners(box b, int w, int h);

// Ends the run (exit status 1, with the reason) unless the last layer is [detection] with at most
// app.max_classes classes: the class tables and result layouts name no more.
void require_single_grid_head(const grid_app &app, const network &net, const char *cfgfile);

void train_single_grid(const grid_app &app, const char *cfgfile, const char *weightfile);
// Detects on the picture at path, or on every path read from standard input (prompted) until it ends.
void test_single_grid(const grid_app &app, const char *cfgfile, const char *weightfile, const char *path,
                      float thresh);
void validate_single_grid(const grid_app &app, const char *cfgfile, const char *weightfile);
void validate_single_grid_recall(const grid_app &app, const char *cfgfile, const char *weightfile);

// "<word> <train|test|valid|recall|demo> <cfg> [weights] [picture]": takes the options out, then runs the
// subcommand. Returns the process exit status (the usage line and 2 for a missing or unknown argument).
int run_single_grid_command(const grid_app &app, int argc, char **argv);
