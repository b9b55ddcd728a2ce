/* Plain records shared across the library, passed by value; arrays inside belong to whoever made the record. */
#ifndef QUILLAX_TYPES_H
#define QUILLAX_TYPES_H

/* A planar float picture: pixel (x, y) of channel k is data[x + w*(y + h*k)], values nominally in 0..1. */
typedef struct image {
    int w;
    int h;
    int c;
    float *data;
} image;

/* Centre and size, relative to the image unless a function says pixels. */
typedef struct box {
    float x, y, w, h;
} box;

/* A table of floats: rows separately allocated blocks of cols values. */
typedef struct matrix {
    int rows, cols;
    float **vals;
} matrix;

/* Class count and names read from a data file; names is null when the data file names none. */
typedef struct metadata {
    int classes;
    char **names;
} metadata;

#endif
