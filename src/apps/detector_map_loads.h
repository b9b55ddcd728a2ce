// Pictures of a validation list decoded in the background while the caller predicts: up to four single-picture
// loads in flight, delivered in list order one step of up to four at a time. Each picture comes as loaded and
// fitted to the network's input (resized, or letterboxed when the network asks for it).
#pragma once

#include <pthread.h>

#include <string>
#include <vector>

#include "quillax/network.h"

struct loaded_picture {
    int index;     // in the list
    image im;      // as loaded, the network's channel count
    image sized;   // fitted to the network's width and height
};

class picture_loads {
public:
    // Starts the first step's loads. paths must outlive the object.
    picture_loads(const std::vector<std::string> &paths, const network &net, int threads = 4);
    // Joins any load still in flight and frees what it loaded (a run that stops early leaks nothing).
    ~picture_loads();
    picture_loads(const picture_loads &) = delete;
    picture_loads &operator=(const picture_loads &) = delete;

    // The next step's pictures (the caller frees both images of each), after starting the loads of the step
    // after; false once the list is done. position is the running index i = T, 2T, ... of the step.
    bool next(std::vector<loaded_picture> &pictures, int &position);

private:
    struct slot {
        pthread_t thread{};
        image im{}, sized{};
        bool running = false;
    };
    void start(int t, int index);

    const std::vector<std::string> &paths_;
    int w_, h_, c_, type_;
    int step_, i_;
    std::vector<slot> slots_;
};
