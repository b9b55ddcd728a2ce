// Two small picture tools of the command line: the image-operation test (a picture, its grey version and four
// colour distortions written to files) and the red/cyan stereo compositor with its vertical-offset searches.
#pragma once

#include "quillax/image.h"

// Loads the picture, prints its L2 norm and shows it with its grey version and four distortions. A picture that
// cannot be read or written ends the process (status 1).
void test_image_ops(const char *filename);
// Writes a red/cyan composite of a stereo pair to out (the name "out" when null) as a JPEG; the second picture
// moves left by delta columns and by the best vertical shift. A picture that cannot be read, pictures of different
// sizes and an output that cannot be written end the process (status 1).
void composite_stereo(const char *file1, const char *file2, const char *out, int delta);
// The vertical offset of b in min, min + 2, ... max whose crop lies nearest to a (every 100th value compared); the
// first of equal distances wins. Prints "shift distance" per try. a and b must have the same size (fatal).
int find_best_shift_scan(image a, image b, int min, int max);
// The same by bisection (every 10th value compared), ties moving to the upper half.
int find_best_shift_bisect(image a, image b, int min, int max);
