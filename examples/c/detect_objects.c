/* Detects the objects of one picture from C, through the plain entry points of libquillax.

   Build against an installed library:
       cc -std=c11 detect_objects.c $(pkg-config --cflags --libs quillax) -o detect_objects
   Run (GPU -1, the default, runs on the CPU):
       ./detect_objects CFG WEIGHTS PICTURE [GPU]
   Prints one line per object, "class=<id> prob=<p> box=<x>,<y>,<w>,<h>" in pixels of the picture, then the
   count. */
#include <stdio.h>
#include <stdlib.h>

#include <quillax.h>

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s CFG WEIGHTS PICTURE [GPU]\n", argv[0]);
        return 2;
    }
    int gpu = argc > 4 ? atoi(argv[4]) : -1;
    if (init(argv[1], argv[2], gpu, 1) != 1) {
        fprintf(stderr, "%s: cannot load the detector %s with %s\n", argv[0], argv[1], argv[2]);
        return 1;
    }
    /* 44 kB of records: on the heap rather than the stack. */
    bbox_t_container *found = malloc(sizeof *found);
    if (found == NULL) {
        dispose();
        return 1;
    }
    int n = detect_image(argv[3], found);
    if (n < 0) {
        fprintf(stderr, "%s: cannot read the picture %s\n", argv[0], argv[3]);
        free(found);
        dispose();
        return 1;
    }
    /* Only the first QX_MAX_PLAIN_OBJECTS records are copied; n counts them all. */
    int shown = n < QX_MAX_PLAIN_OBJECTS ? n : QX_MAX_PLAIN_OBJECTS;
    for (int i = 0; i < shown; ++i) {
        const bbox_t *b = &found->candidates[i];
        printf("class=%u prob=%.3f box=%u,%u,%u,%u\n", b->class_id, b->prob, b->x, b->y, b->w, b->h);
    }
    printf("%d objects\n", n);
    free(found);
    dispose();
    return 0;
}
