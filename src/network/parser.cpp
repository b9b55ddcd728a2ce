// The cfg file reader, the section keyword table, configuration errors and layer references.
#include "network/parser.h"

#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/option_list.h"
#include "core/utils.h"

void config_error(const char *format, ...) {
    std::fflush(stdout);
    std::fprintf(stderr, "Config file error: ");
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, "\n");
    std::exit(1);
}

int require_layer_count(const char *section, const char *what, long long per_image, int batch) {
    const long long limit = INT_MAX;
    if (per_image < 0 || per_image > limit || (batch > 0 && per_image > limit / batch))
        config_error("%s %s: %lld values per image (batch %d) leave the int range the layers count in", section,
                     what, per_image, batch);
    return static_cast<int>(per_image);
}

long long count_product(std::initializer_list<long long> factors) {
    long long product = 1;
    for (long long f : factors)
        if (__builtin_mul_overflow(product, f, &product)) return LLONG_MAX;
    return product;
}

int resolve_layer_reference(size_params params, int value, const char *key) {
    int index = value < 0 ? params.index + value : value;
    if (index < 0 || index >= params.index)
        config_error("%s = %d in layer %d names layer %d, but only layers 0 to %d are built before it", key, value,
                     params.index, index, params.index - 1);
    return index;
}

list *read_cfg(const char *filename) {
    FILE *file = std::fopen(filename, "r");
    if (!file) fatal_file_error(filename);
    list *sections = make_list();
    cfg_section *current = nullptr;
    int line_number = 0;
    char *line;
    while ((line = fgetl(file)) != nullptr) {
        strip_whitespace(line);
        ++line_number;
        switch (line[0]) {
        case '\0':
        case '#':
        case ';':
            std::free(line);
            break;
        case '[':
            current = static_cast<cfg_section *>(xmalloc(sizeof(cfg_section)));
            current->type = line;
            current->options = make_list();
            list_insert(sections, current);
            break;
        default:
            if (!current) {
                std::fclose(file);
                config_error("line %d: option '%s' comes before the first [section] header", line_number, line);
            }
            if (!read_option(line, current->options)) {
                std::fprintf(stderr, "Config file error line %d, could parse: %s\n", line_number, line);
                std::free(line);
            }
            break;
        }
    }
    std::fclose(file);
    return sections;
}

namespace {
struct keyword {
    const char *text;
    LAYER_TYPE type;
};
// Tried in this order; the first exact match wins.
constexpr keyword kKeywords[] = {
    {"[shortcut]", LAYER_SHORTCUT}, {"[scale_channels]", LAYER_SCALE_CHANNELS}, {"[sam]", LAYER_SAM},
    {"[crop]", LAYER_CROP}, {"[cost]", LAYER_COST}, {"[detection]", LAYER_DETECTION}, {"[region]", LAYER_REGION},
    {"[vorn]", LAYER_VORN}, {"[Gaussian_vorn]", LAYER_GAUSSIAN_VORN}, {"[local]", LAYER_LOCAL},
    {"[conv]", LAYER_CONVOLUTIONAL}, {"[convolutional]", LAYER_CONVOLUTIONAL}, {"[activation]", LAYER_ACTIVATION},
    {"[net]", LAYER_NETWORK}, {"[network]", LAYER_NETWORK}, {"[crnn]", LAYER_CRNN}, {"[gru]", LAYER_GRU},
    {"[lstm]", LAYER_LSTM}, {"[conv_lstm]", LAYER_CONV_LSTM}, {"[history]", LAYER_HISTORY}, {"[rnn]", LAYER_RNN},
    {"[conn]", LAYER_CONNECTED}, {"[connected]", LAYER_CONNECTED}, {"[max]", LAYER_MAXPOOL},
    {"[maxpool]", LAYER_MAXPOOL}, {"[local_avg]", LAYER_LOCAL_AVGPOOL}, {"[local_avgpool]", LAYER_LOCAL_AVGPOOL},
    {"[reorg3d]", LAYER_REORG}, {"[reorg]", LAYER_REORG_OLD}, {"[avg]", LAYER_AVGPOOL}, {"[avgpool]", LAYER_AVGPOOL},
    {"[dropout]", LAYER_DROPOUT}, {"[lrn]", LAYER_NORMALIZATION}, {"[normalization]", LAYER_NORMALIZATION},
    {"[batchnorm]", LAYER_BATCHNORM}, {"[soft]", LAYER_SOFTMAX}, {"[softmax]", LAYER_SOFTMAX},
    {"[contrastive]", LAYER_CONTRASTIVE}, {"[route]", LAYER_ROUTE}, {"[upsample]", LAYER_UPSAMPLE},
    {"[empty]", LAYER_EMPTY}, {"[silence]", LAYER_EMPTY}, {"[implicit]", LAYER_IMPLICIT},
};
}  // namespace

LAYER_TYPE string_to_layer_type(const char *type) {
    for (const keyword &k : kKeywords)
        if (std::strcmp(type, k.text) == 0) return k.type;
    return LAYER_BLANK;
}

int is_network_section(const cfg_section *section) {
    return std::strcmp(section->type, "[net]") == 0 || std::strcmp(section->type, "[network]") == 0;
}

const char *layer_type_to_string(int type) {
    switch (static_cast<LAYER_TYPE>(type)) {
    case LAYER_CONVOLUTIONAL: return "convolutional";
    case LAYER_DECONVOLUTIONAL: return "deconvolutional";
    case LAYER_CONNECTED: return "connected";
    case LAYER_MAXPOOL: return "maxpool";
    case LAYER_SOFTMAX: return "softmax";
    case LAYER_DETECTION: return "detection";
    case LAYER_DROPOUT: return "dropout";
    case LAYER_CROP: return "crop";
    case LAYER_ROUTE: return "route";
    case LAYER_COST: return "cost";
    case LAYER_NORMALIZATION: return "normalization";
    case LAYER_AVGPOOL: return "avgpool";
    case LAYER_LOCAL: return "local";
    case LAYER_SHORTCUT: return "shortcut";
    case LAYER_SCALE_CHANNELS: return "scale_channels";
    case LAYER_SAM: return "sam";
    case LAYER_ACTIVATION: return "activation";
    case LAYER_RNN: return "rnn";
    case LAYER_GRU: return "gru";
    case LAYER_LSTM: return "lstm";
    case LAYER_CRNN: return "crnn";
    case LAYER_BATCHNORM: return "batchnorm";
    case LAYER_REGION: return "region";
    case LAYER_VORN: return "vorn";
    case LAYER_GAUSSIAN_VORN: return "Gaussian_vorn";
    case LAYER_REORG: return "reorg";
    case LAYER_LOCAL_AVGPOOL:
    case LAYER_CONV_LSTM:
    case LAYER_HISTORY:
    case LAYER_NETWORK:
    case LAYER_REORG_OLD:
    case LAYER_UPSAMPLE:
    case LAYER_EMPTY:
    case LAYER_BLANK:
    case LAYER_CONTRASTIVE:
    case LAYER_IMPLICIT:
        break;
    }
    return "none";
}

void free_section(cfg_section *section) {
    std::free(section->type);
    free_list_contents_kvp(section->options);
    free_list(section->options);
    std::free(section);
}

void transpose_matrix(float *a, int rows, int cols) {
    size_t count = static_cast<size_t>(rows) * cols;
    float *transposed = xcalloc_t(float, count);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) transposed[i + static_cast<size_t>(rows) * j] = a[static_cast<size_t>(i) * cols + j];
    std::memcpy(a, transposed, count * sizeof(float));
    std::free(transposed);
}

void parse_float_list(char *text, float *out, int n) {
    for (int i = 0; i < n && text && *text; ++i) {
        char *comma = std::strchr(text, ',');
        if (comma) *comma = '\0';
        std::sscanf(text, "%g", &out[i]);
        text = comma ? comma + 1 : nullptr;
    }
}
