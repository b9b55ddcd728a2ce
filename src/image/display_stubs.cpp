// Display stubs: no window system in this build; "showing" a picture writes it to a file elsewhere.
#include "image/display_stubs.h"

#include <unistd.h>

#include <cstdio>

void show_display_backend_info() {
    std::fprintf(stderr, " OpenCV isn't used - data augmentation will be slow \n");
}

void create_display_window_stub(const char *, int, int) {}

void close_display_windows_stub() {}

int wait_key_stub(int) { return 0; }

int wait_until_key_stub() { return 0; }

void wait_for_operator() {
    if (!::isatty(STDIN_FILENO)) return;
    int ch;
    while ((ch = std::getchar()) != '\n' && ch != EOF) {
    }
}
