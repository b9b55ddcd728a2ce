// The picture a test command works on: one named on the command line, or one of the paths typed on standard input.
#pragma once

#include <string>

#include "quillax/image.h"

// Loads the picture at path with `channels` (0: the file's own), resized to w x h when both are non-zero and the
// picture differs. A picture that cannot be read is reported ("Cannot load image" and the decoder's reason); a
// given one (named on the command line) then ends the process with status 1 before the command has written
// anything, while a typed one gives false, so that the command goes on to the next path.
bool load_test_picture(const std::string &path, bool given, int w, int h, int channels, image &out);
