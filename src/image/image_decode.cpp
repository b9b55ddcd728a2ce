// Decoding image files: JPEG through libjpeg-turbo and PNG through libpng (decoders that are hardened against
// hostile files), the remaining formats through stb_image, whose JPEG and PNG decoders are never reached. Every
// picture is measured first; one beyond the limits is refused before anything of its size is allocated.
#include "image/image_decode.h"

#include <png.h>
#include <stb_image.h>
#include <sys/stat.h>

#include <atomic>
#include <csetjmp>
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/utils.h"

// jpeglib.h needs the FILE and size_t declarations before it.
#include <jpeglib.h>
#include <jerror.h>

namespace {

std::atomic<long long> pixel_limit{kMaxPicturePixels};

bool within_limits(long long w, long long h, std::string &reason) {
    const long long pixels = pixel_limit.load(std::memory_order_relaxed);
    if (w < 1 || h < 1 || w > kMaxPictureSide || h > kMaxPictureSide || w * h > pixels) {
        reason = "picture of " + std::to_string(w) + " x " + std::to_string(h) + " pixels is beyond the limit of " +
                 std::to_string(kMaxPictureSide) + " per side and " + std::to_string(pixels) + " pixels";
        return false;
    }
    return true;
}

// What libjpeg may hold for one picture (the coefficients of a progressive file of the largest size fit).
constexpr long kJpegMemoryLimit = 1L << 30;

// Grows the sample buffer from `kept` to `bytes` bytes through the checked allocation.
void grow_samples(decoded_picture &out, std::size_t kept, std::size_t bytes) {
    auto *grown = static_cast<unsigned char *>(xmalloc(bytes));
    if (kept) std::memcpy(grown, out.samples.get(), kept);
    out.samples.reset(grown);
}

// stb_image's luminance: (77 r + 150 g + 29 b) / 256.
unsigned char luma(const unsigned char *p) { return static_cast<unsigned char>((p[0] * 77 + p[1] * 150 + p[2] * 29) >> 8); }

// Converts w·h pixels of `from` channels into `to` channels the way stb_image does (grey replicated, alpha 255
// when added, dropped when removed, luminance when colour becomes grey).
sample_buffer convert_channels(const unsigned char *in, long long pixels, int from, int to) {
    sample_buffer out(static_cast<unsigned char *>(xmalloc(static_cast<std::size_t>(pixels * to))));
    unsigned char *o = out.get();
    for (long long i = 0; i < pixels; ++i, in += from, o += to) {
        const bool colour = from >= 3, alpha = from == 2 || from == 4;
        const unsigned char grey = colour ? luma(in) : in[0];
        const unsigned char a = alpha ? in[from - 1] : 255;
        switch (to) {
        case 1: o[0] = grey; break;
        case 2: o[0] = grey, o[1] = a; break;
        case 3:
        case 4:
            o[0] = colour ? in[0] : grey;
            o[1] = colour ? in[1] : grey;
            o[2] = colour ? in[2] : grey;
            if (to == 4) o[3] = a;
            break;
        default: break;
        }
    }
    return out;
}

void finish(decoded_picture &out, sample_buffer samples, int w, int h, int own, int channels) {
    out.w = w;
    out.h = h;
    out.c = channels ? channels : own;
    out.samples = own == out.c ? std::move(samples)
                               : convert_channels(samples.get(), static_cast<long long>(w) * h, own, out.c);
}

// ---- JPEG ----------------------------------------------------------------------------------------------------

struct jpeg_session {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
    auto *s = static_cast<jpeg_session *>(cinfo->client_data);
    (*cinfo->err->format_message)(cinfo, s->message);
    std::longjmp(s->jump, 1);
}

// Warnings are quiet, except that data ending early (the file, or a scan before its picture is complete) makes
// a broken file: the rest of its picture would be made up.
void jpeg_warn(j_common_ptr cinfo, int level) {
    if (level < 0 && (cinfo->err->msg_code == JWRN_JPEG_EOF || cinfo->err->msg_code == JWRN_HIT_MARKER))
        jpeg_fail(cinfo);
}

// With Huffman coding every 8x8 block of every component costs at least one bit (its first DC code), so a file
// holds at most 8 blocks per byte; a header declaring more describes a picture that is not there.
bool jpeg_blocks_fit(const jpeg_decompress_struct &cinfo, std::size_t size, std::string &reason) {
    if (cinfo.arith_code) return true;
    double blocks = 0;
    for (int i = 0; i < cinfo.num_components; ++i)
        blocks += static_cast<double>(cinfo.comp_info[i].width_in_blocks) * cinfo.comp_info[i].height_in_blocks;
    if (blocks <= 8.0 * static_cast<double>(size) + 1024) return true;
    reason = "libjpeg: a picture of " + std::to_string(cinfo.image_width) + " x " + std::to_string(cinfo.image_height) +
             " pixels cannot be in a file of " + std::to_string(size) + " bytes";
    return false;
}

// Runs the decoder; every libjpeg call that can fail is made from here, with no C++ object alive in between.
bool jpeg_run(jpeg_session &s, const unsigned char *data, std::size_t size, decoded_picture &out, int channels,
              std::string &reason) {
    if (setjmp(s.jump)) return false;
    jpeg_create_decompress(&s.cinfo);
    // A progressive file keeps the whole picture's coefficients; beyond this the decoder reports no memory.
    s.cinfo.mem->max_memory_to_use = kJpegMemoryLimit;
    jpeg_mem_src(&s.cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&s.cinfo, TRUE);
    if (!within_limits(s.cinfo.image_width, s.cinfo.image_height, reason)) return false;
    if (!jpeg_blocks_fit(s.cinfo, size, reason)) return false;
    const bool grey = s.cinfo.num_components == 1 || channels == 1;
    s.cinfo.out_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&s.cinfo);
    const int own = s.cinfo.output_components;
    const std::size_t stride = static_cast<std::size_t>(s.cinfo.output_width) * own;
    // The rows are given room as they are decoded: a small file that declares a large picture ends (and fails)
    // long before its declared size is ever allocated.
    std::size_t rows = 0;
    while (s.cinfo.output_scanline < s.cinfo.output_height) {
        const std::size_t y = s.cinfo.output_scanline;
        if (y == rows) {
            rows = std::min<std::size_t>(s.cinfo.output_height, std::max<std::size_t>(16, 2 * rows));
            grow_samples(out, stride * y, stride * rows);
        }
        JSAMPROW row = out.samples.get() + stride * y;
        jpeg_read_scanlines(&s.cinfo, &row, 1);
    }
    jpeg_finish_decompress(&s.cinfo);
    out.w = static_cast<int>(s.cinfo.output_width);
    out.h = static_cast<int>(s.cinfo.output_height);
    out.c = own;
    return true;
}

bool decode_jpeg(const unsigned char *data, std::size_t size, int channels, decoded_picture &out,
                 std::string &reason) {
    jpeg_session s{};
    s.cinfo.err = jpeg_std_error(&s.err);
    s.err.error_exit = jpeg_fail;
    s.err.emit_message = jpeg_warn;
    s.cinfo.client_data = &s;
    decoded_picture raw;
    const bool ok = jpeg_run(s, data, size, raw, channels, reason);
    jpeg_destroy_decompress(&s.cinfo);
    if (!ok) {
        if (reason.empty()) reason = std::string("libjpeg: ") + s.message;
        return false;
    }
    finish(out, std::move(raw.samples), raw.w, raw.h, raw.c, channels);
    return true;
}

// ---- PNG -----------------------------------------------------------------------------------------------------

struct png_source {
    const unsigned char *data;
    std::size_t size, at;
    char message[256];
};

[[noreturn]] void png_fail(png_structp png, png_const_charp message) {
    auto *src = static_cast<png_source *>(png_get_error_ptr(png));
    std::snprintf(src->message, sizeof src->message, "libpng: %s", message);
    png_longjmp(png, 1);
}

void png_quiet(png_structp, png_const_charp) {}

void png_read_memory(png_structp png, png_bytep into, png_size_t length) {
    auto *src = static_cast<png_source *>(png_get_io_ptr(png));
    if (length > src->size - src->at) png_error(png, "file ends inside the picture");
    std::memcpy(into, src->data + src->at, length);
    src->at += length;
}

std::size_t src_size(png_structp png) { return static_cast<png_source *>(png_get_io_ptr(png))->size; }

struct png_rows {
    std::vector<png_bytep> rows;
};

bool png_run(png_structp png, png_infop info, png_rows &rows, decoded_picture &out, std::string &reason) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_user_limits(png, kMaxPictureSide, kMaxPictureSide);
    png_read_info(png, info);
    const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    if (!within_limits(w, h, reason)) return false;
    // Deflate expands a byte into at most 1032: a picture whose rows (each with its filter byte) need more than
    // that many times the file cannot be in it, whatever its header says.
    const double raw = (static_cast<double>(png_get_rowbytes(png, info)) + 1) * h;
    if (raw > 1032.0 * static_cast<double>(src_size(png)) + 4096) {
        reason = "PNG: a picture of " + std::to_string(w) + " x " + std::to_string(h) + " pixels cannot be in a file of " +
                 std::to_string(src_size(png)) + " bytes";
        return false;
    }
    // Raw 8-bit samples as stb_image gives them: palettes and small greys expanded, transparency as alpha, 16-bit
    // samples cut to their high byte; gamma is not applied.
    const int type = png_get_color_type(png, info);
    if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (type == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    png_set_strip_16(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const int own = png_get_channels(png, info);
    const std::size_t stride = png_get_rowbytes(png, info);
    if (own < 1 || own > 4 || stride != static_cast<std::size_t>(w) * own) png_error(png, "unexpected row layout");
    grow_samples(out, 0, stride * h);
    rows.rows.resize(h);
    for (png_uint_32 y = 0; y < h; ++y) rows.rows[y] = out.samples.get() + stride * y;
    png_read_image(png, rows.rows.data());
    png_read_end(png, nullptr);
    out.w = static_cast<int>(w);
    out.h = static_cast<int>(h);
    out.c = own;
    return true;
}

bool decode_png(const unsigned char *data, std::size_t size, int channels, decoded_picture &out,
                std::string &reason) {
    png_source src{data, size, 0, {}};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, png_fail, png_quiet);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        reason = "libpng: out of memory";
        return false;
    }
    png_set_read_fn(png, &src, png_read_memory);
    png_rows rows;
    decoded_picture raw;
    const bool ok = png_run(png, info, rows, raw, reason);
    png_destroy_read_struct(&png, &info, nullptr);
    if (!ok) {
        if (reason.empty()) reason = src.message;
        return false;
    }
    finish(out, std::move(raw.samples), raw.w, raw.h, raw.c, channels);
    return true;
}

// ---- the other formats, through stb_image -----------------------------------------------------------------------

// A PNM header read exactly as stb_image reads it ("P5"/"P6", then width, height and maximum as digit runs between
// blanks and "#" comments), but counted wide: stb's own reading lets a long digit run overflow its int.
bool pnm_header_fits(const unsigned char *data, std::size_t size, std::string &reason) {
    std::size_t at = 0;
    auto get = [&]() -> int { return at < size ? data[at++] : 0; };
    auto at_end = [&]() { return at >= size; };
    auto blank = [](int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
    if (get() != 'P') return true;
    const int kind = get();
    if (kind != '5' && kind != '6') return true;  // not a file stb reads as PNM
    int c = get();
    long long fields[3] = {0, 0, 0};  // width, height, largest sample value
    for (long long &value : fields) {
        for (;;) {
            while (!at_end() && blank(c)) c = get();
            if (at_end() || c != '#') break;
            while (!at_end() && c != '\n' && c != '\r') c = get();
        }
        while (!at_end() && c >= '0' && c <= '9') {
            value = value * 10 + (c - '0');
            if (value > kMaxPicturePixels) {
                reason = "PNM header: a number beyond the picture limits";
                return false;
            }
            c = get();
        }
    }
    if (!within_limits(fields[0], fields[1], reason)) return false;
    // The samples follow the header uncompressed; stb reads past the end of a file that holds fewer.
    const long long sample_bytes = fields[2] > 255 ? 2 : 1;
    const long long needed = fields[0] * fields[1] * (kind == '6' ? 3 : 1) * sample_bytes;
    if (needed > static_cast<long long>(size - std::min(at, size))) {
        reason = "PNM: the file holds fewer samples than its header declares";
        return false;
    }
    return true;
}

// The most pixels a file of this size can hold in its format, from the format's best compression: stb_image
// allocates the declared picture before it reads the data, and fills what is missing with zeros.
long long pixels_in(const unsigned char *data, std::size_t size) {
    auto starts = [&](const char *magic) { return size >= std::strlen(magic) && std::memcmp(data, magic, std::strlen(magic)) == 0; };
    long long per_byte = 128;                          // TGA: a run of 128 pixels in a packet of 2 bytes or more
    if (starts("P5") || starts("P6")) per_byte = 1;    // PNM: one byte per sample
    else if (starts("BM")) per_byte = 8;               // BMP: uncompressed, down to one bit per pixel
    else if (starts("GIF8")) per_byte = 4096;          // GIF: a 12-bit code stands for up to 4096 pixels
    else if (starts("8BPS")) per_byte = 64;            // PSD: runs of 128 in 2 bytes
    else if (starts("#?")) per_byte = 64;              // HDR: runs of 127 in 2 bytes
    else if (starts("\x53\x80\xF6\x34")) per_byte = 16384;  // PIC: runs of 65535 in 4 bytes
    return per_byte * static_cast<long long>(size) + 65536;
}

bool decode_with_stb(const unsigned char *data, std::size_t size, int channels, decoded_picture &out,
                     std::string &reason) {
    if (size > static_cast<std::size_t>(INT32_MAX)) {
        reason = "file too large";
        return false;
    }
    const int length = static_cast<int>(size);
    if (!pnm_header_fits(data, size, reason)) return false;
    int w = 0, h = 0, c = 0;
    if (!stbi_info_from_memory(data, length, &w, &h, &c)) {
        const char *why = stbi_failure_reason();
        reason = why ? why : "unknown image type";
        return false;
    }
    if (!within_limits(w, h, reason)) return false;
    const long long most = pixels_in(data, size);
    if (static_cast<long long>(w) * h > most) {
        reason = "a picture of " + std::to_string(w) + " x " + std::to_string(h) + " pixels cannot be in a file of " +
                 std::to_string(size) + " bytes";
        return false;
    }
    unsigned char *pixels = stbi_load_from_memory(data, length, &w, &h, &c, channels);
    if (!pixels) {
        const char *why = stbi_failure_reason();
        reason = why ? why : "unknown image type";
        return false;
    }
    if (!within_limits(w, h, reason)) {
        stbi_image_free(pixels);
        return false;
    }
    out.w = w;
    out.h = h;
    out.c = channels ? channels : c;
    const std::size_t bytes = static_cast<std::size_t>(w) * h * out.c;
    out.samples.reset(static_cast<unsigned char *>(xmalloc(bytes)));
    std::memcpy(out.samples.get(), pixels, bytes);
    stbi_image_free(pixels);
    return true;
}

// What stb_image itself would take for a JPEG (0xFF, any further 0xFF bytes, then the start-of-image marker) or a
// PNG (its 8-byte signature): such files never reach stb.
bool looks_like_jpeg(const unsigned char *data, std::size_t size) {
    if (size < 2 || data[0] != 0xFF) return false;
    std::size_t i = 1;
    while (i < size && data[i] == 0xFF) ++i;
    return i < size && data[i] == 0xD8;
}

bool looks_like_png(const unsigned char *data, std::size_t size) {
    static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return size >= 8 && std::memcmp(data, kSignature, 8) == 0;
}

}  // namespace

void set_picture_pixel_limit(long long pixels) {
    pixel_limit.store(std::clamp<long long>(pixels, 1, kMaxPicturePixels), std::memory_order_relaxed);
}

bool decode_picture(const unsigned char *data, std::size_t size, int channels, decoded_picture &out,
                    std::string &reason) {
    // No decoder is handed an empty buffer (whose pointer may be null).
    if (size == 0 || !data) {
        reason = "the file is empty";
        return false;
    }
    if (looks_like_jpeg(data, size)) return decode_jpeg(data, size, channels, out, reason);
    if (looks_like_png(data, size)) return decode_png(data, size, channels, out, reason);
    return decode_with_stb(data, size, channels, out, reason);
}

namespace {

// The first bytes read of a file: every format's picture size is in them, unless a JPEG puts large metadata first
// (its decoder then bounds the picture by the file's length).
constexpr std::size_t kHeaderBytes = 65536;

// The longest file that can hold a picture within the pixel limit: 16-bit samples of four channels (PSD, PNM),
// and room for metadata.
long long largest_picture_file() { return pixel_limit.load(std::memory_order_relaxed) * 8 + (16LL << 20); }

// Refuses, from the first bytes alone, a PNG or a format stb_image measures that declares a picture beyond the
// limits (a JPEG's frame header may come later; it is measured when decoded).
bool header_within_limits(const unsigned char *data, std::size_t size, std::string &reason) {
    auto be32 = [&](std::size_t at) {
        return static_cast<long long>(data[at]) << 24 | data[at + 1] << 16 | data[at + 2] << 8 | data[at + 3];
    };
    if (looks_like_jpeg(data, size)) return true;
    if (looks_like_png(data, size)) return size < 24 || within_limits(be32(16), be32(20), reason);
    if (size >= 2 && data[0] == 'P') return true;  // PNM: its header is read wide when decoded (stb's is not)
    int w = 0, h = 0, c = 0;
    if (!stbi_info_from_memory(data, static_cast<int>(size), &w, &h, &c)) return true;  // decoding says why
    return within_limits(w, h, reason);
}

// Reads `size` bytes of the open file into bytes; false (with the reason) on a read error or a file that ends
// sooner.
bool read_exactly(std::FILE *file, std::vector<unsigned char> &bytes, std::size_t size, std::string &reason) {
    const std::size_t kept = bytes.size();
    bytes.resize(kept + size);
    const std::size_t got = std::fread(bytes.data() + kept, 1, size, file);
    if (got == size) return true;
    reason = std::ferror(file) ? "can't read the file" : "the file ended while it was read";
    return false;
}

// Opens a regular file (anything else, such as /dev/zero or a pipe, would be read without end or block) and
// gives its length.
std::FILE *open_regular_file(const char *filename, long long &length, std::string &reason) {
    struct stat info {};
    if (::stat(filename, &info) != 0) {
        reason = "can't fopen";
        return nullptr;
    }
    if (!S_ISREG(info.st_mode)) {
        reason = "not a regular file";
        return nullptr;
    }
    std::FILE *file = std::fopen(filename, "rb");
    if (!file) {
        reason = "can't fopen";
        return nullptr;
    }
    // The file opened may not be the one measured: measure it again through its descriptor.
    if (::fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) {
        std::fclose(file);
        reason = "not a regular file";
        return nullptr;
    }
    length = static_cast<long long>(info.st_size);
    return file;
}

bool read_picture_file(std::FILE *file, long long length, std::vector<unsigned char> &bytes, std::string &reason) {
    if (length == 0) {
        reason = "the file is empty";
        return false;
    }
    if (length > largest_picture_file()) {
        reason = "a file of " + std::to_string(length) + " bytes is larger than any picture within the limits";
        return false;
    }
    const std::size_t size = static_cast<std::size_t>(length);
    const std::size_t head = std::min(size, kHeaderBytes);
    if (!read_exactly(file, bytes, head, reason)) return false;
    if (!header_within_limits(bytes.data(), head, reason)) return false;
    return read_exactly(file, bytes, size - head, reason);
}

}  // namespace

bool decode_picture_file(const char *filename, int channels, decoded_picture &out, std::string &reason) {
    long long length = 0;
    std::FILE *file = open_regular_file(filename, length, reason);
    if (!file) return false;
    std::vector<unsigned char> bytes;
    const bool read = read_picture_file(file, length, bytes, reason);
    std::fclose(file);
    return read && decode_picture(bytes.data(), bytes.size(), channels, out, reason);
}
