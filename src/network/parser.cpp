// The cfg file reader, configuration errors and layer references.
#include "network/parser.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/option_list.h"
#include "core/utils.h"
#include "gpu/quil_cuda.h"

// Turns a cfg file into a list of sections, each owning its header line and its options, and
// guards the sizes computed from them. read_cfg allocates the sections and the caller hands each
// one to free_section, then frees the list itself. count_product saturates on overflow so that
// require_layer_count is certain to refuse the result.
static_assert(kLayerStreamRange.hi == QX_SWITCH_STREAMS - 1, "a layer's stream is one of the switchable streams");

int require_layer_count(const char *section, const char *what, long long per_image, int batch) {
    const long long limit = INT_MAX;
    // Dividing the limit avoids forming the product. With batch 64 the largest count accepted is
    // 33554431; a batch of 0 checks the count alone.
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

list *read_cfg(const char *filename) {
    FILE *file = open_text_file(filename, "cfg file");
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
            // The section takes over the line as its type, so it is not freed here but in
            // free_section.
            current->type = line;
            current->options = make_list();
            list_insert(sections, current);
            break;
        default:
            if (!current) {
                std::fclose(file);
                config_error("line %d: option '%s' comes before the first [section] header", line_number, line);
            }
            // A rejected line is reported and freed, and reading goes on; an accepted one must not
            // be freed here.
            if (!read_option(line, current->options, filename, line_number, current->type)) {
                std::fprintf(stderr, "Config file error line %d, could parse: %s\n", line_number, line);
                std::free(line);
            }
            break;
        }
    }
    std::fclose(file);
    return sections;
}

int is_network_section(const cfg_section *section) {
    return std::strcmp(section->type, "[net]") == 0 || std::strcmp(section->type, "[network]") == 0;
}

void free_section(cfg_section *section) {
    std::free(section->type);
    // The contents go first, while the list can still be walked.
    free_list_contents_kvp(section->options);
    free_list(section->options);
    std::free(section);
}

// Overwrites the commas in text. Missing or empty items leave their out entry untouched, so
// callers must preset defaults: "1,,3" sets out[0] and out[2] only.
void parse_float_list(char *text, float *out, int n) {
    for (int i = 0; i < n && text && *text; ++i) {
        char *comma = std::strchr(text, ',');
        if (comma) *comma = '\0';
        std::sscanf(text, "%g", &out[i]);
        text = comma ? comma + 1 : nullptr;
    }
}
