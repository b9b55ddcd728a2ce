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

/* One training batch: X holds one input sample per row, y the matching truth row. shallow = 1: the rows are
   borrowed from another record and only the two row-pointer arrays are owned. */
typedef struct data {
    int w, h;
    matrix X;
    matrix y;
    int shallow;
    int *num_boxes;
    box **boxes;
} data;

/* Element-wise (or per-position) activation functions; the values are part of the cfg and weights vocabulary. */
typedef enum ACTIVATION {
    LOGISTIC = 0,
    RELU = 1,
    RELU6 = 2,
    RELIE = 3,
    LINEAR = 4,
    RAMP = 5,
    TANH = 6,
    PLSE = 7,
    REVLEAKY = 8,
    LEAKY = 9,
    ELU = 10,
    LOGGY = 11,
    STAIR = 12,
    HARDTAN = 13,
    LHTAN = 14,
    SELU = 15,
    GELU = 16,
    SWISH = 17,
    MISH = 18,
    HARD_MISH = 19,
    NORMALIZE_CHANNELS = 20,
    NORMALIZE_CHANNELS_SOFTMAX = 21,
    NORMALIZE_CHANNELS_SOFTMAX_MAXVAL = 22
} ACTIVATION;

#endif
