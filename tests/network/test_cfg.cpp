// The cfg reader, the keyword table and the small array utilities of the parser.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/option_list.h"
#include "network/parser.h"
#include "test_network_util.h"

namespace {
namespace qxt_network_test_cfg {

// Follows cfg text from a written file through read_cfg to a list of sections, each with its own
// option list, and looks the options up by key. sections_of turns the linked list into a vector
// for indexing, and free_cfg releases the sections before the list. The keyword table, the float
// list and layer references are called directly, without a file. Input that stops the program is
// tested with EXPECT_EXIT, which runs the call in a child process and checks exit code 1 and the
// message on stderr.
std::vector<cfg_section *> sections_of(list *l) {
    std::vector<cfg_section *> out;
    for (list_node *n = l->front; n; n = n->next) out.push_back(static_cast<cfg_section *>(n->value));
    return out;
}

void free_cfg(list *l) {
    // The list holds bare pointers to the sections, so they are freed while the nodes can still be
    // walked.
    for (cfg_section *s : sections_of(l)) free_section(s);
    free_list(l);
}

// Several spellings share a type, such as [conv] and [convolutional]. The match covers the whole
// header: "[conv]x" and the lower-case "[gaussian_vorn]" come out blank.
TEST(CfgKeywords, MapsHeadersExactlyAndCaseSensitively) {
    const struct {
        const char *header;
        LAYER_TYPE type;
    } cases[] = {
        {"[Gaussian_vorn]", LAYER_GAUSSIAN_VORN}, {"[gaussian_vorn]", LAYER_BLANK}, {"[reorg]", LAYER_REORG_OLD},
        {"[reorg3d]", LAYER_REORG}, {"[conv]", LAYER_CONVOLUTIONAL}, {"[convolutional]", LAYER_CONVOLUTIONAL},
        {"[conn]", LAYER_CONNECTED}, {"[silence]", LAYER_EMPTY}, {"[network]", LAYER_NETWORK},
        {"[local_avg]", LAYER_LOCAL_AVGPOOL}, {"[implicit]", LAYER_IMPLICIT}, {"[conv]x", LAYER_BLANK},
        {"[soft]", LAYER_SOFTMAX}, {"[lrn]", LAYER_NORMALIZATION}, {"[contrastive]", LAYER_CONTRASTIVE},
    };
    for (const auto &c : cases) EXPECT_EQ(string_to_layer_type(c.header), c.type) << c.header;
}

TEST(CfgKeywords, PrintedNames) {
    // Numbers beyond the enum, such as 99 and -1, get the same "none" as the types without a
    // printed name.
    for (int t : {4, 21, 22, 25, 32, 33, 36, 37, 38, 39, 26, 99, -1}) EXPECT_STREQ(layer_type_to_string(t), "none") << t;
    EXPECT_STREQ(layer_type_to_string(LAYER_REORG), "reorg");
    EXPECT_STREQ(layer_type_to_string(LAYER_GAUSSIAN_VORN), "Gaussian_vorn");
    EXPECT_STREQ(layer_type_to_string(LAYER_DECONVOLUTIONAL), "deconvolutional");
}

TEST(ReadCfg, CommentsAndBlankLinesOnlyGiveNoSections) {
    // The commented-out "#[net]" must not open a section.
    std::string path = qxtest::write_file("comments.cfg", "# a comment\n\n; another\n   \n#[net]\n");
    list *l = read_cfg(path.c_str());
    EXPECT_EQ(l->size, 0);
    free_cfg(l);
}

TEST(ReadCfg, StripsBlanksKeepsTrailingCommentInValue) {
    std::string path = qxtest::write_file("blanks.cfg", " [ net ]\r\nlearning_rate = 0.001 ;c\r\nwidth=416#x\n"
                                                        "[conv]\nfilters=4\n");
    list *l = read_cfg(path.c_str());
    auto secs = sections_of(l);
    ASSERT_EQ(secs.size(), 2u);
    EXPECT_STREQ(secs[0]->type, "[net]");
    EXPECT_TRUE(is_network_section(secs[0]));
    EXPECT_FALSE(is_network_section(secs[1]));
    // Blanks are removed inside the line as well, so " ;c" joins the value. The numeric lookups
    // below still read the number in front of the comment.
    EXPECT_STREQ(option_find(secs[0]->options, "learning_rate"), "0.001;c");
    EXPECT_FLOAT_EQ(option_find_float_quiet(secs[0]->options, "learning_rate", 0), 0.001f);
    EXPECT_EQ(option_find_int_quiet(secs[0]->options, "width", 0), 416);
    EXPECT_EQ(secs[1]->options->size, 1);
    free_cfg(l);
}

TEST(ReadCfg, EmptyValueIsReportedWithLineNumberAndDropped) {
    std::string path = qxtest::write_file("emptyvalue.cfg", "[net]\n# c\n\nwidth=4\n;x\nheight=4\nkey=\nc=3\n");
    testing::internal::CaptureStderr();
    list *l = read_cfg(path.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    // Comments and blank lines count: "key=" is the seventh line of the file, though only the
    // fourth that is neither blank nor a comment.
    EXPECT_NE(err.find("Config file error line 7, could parse: key\n"), std::string::npos) << err;
    auto secs = sections_of(l);
    ASSERT_EQ(secs.size(), 1u);
    // width, height and c remain; reading went on after the bad line.
    EXPECT_EQ(secs[0]->options->size, 3);
    EXPECT_EQ(option_find(secs[0]->options, "key"), nullptr);
    free_cfg(l);
}

TEST(ReadCfg, OptionBeforeFirstHeaderIsAConfigurationError) {
    std::string path = qxtest::write_file("orphan.cfg", "# header missing\nwidth=416\n[net]\n");
    EXPECT_EXIT(read_cfg(path.c_str()), testing::ExitedWithCode(1), "line 2: option 'width=416'.*before the first");
}

TEST(ReadCfg, MissingFileStopsWithCouldNotOpen) {
    EXPECT_EXIT(read_cfg("/nonexistent/dir/x.cfg"), testing::ExitedWithCode(1), "Couldn't open file: /nonexistent");
}

TEST(ParseFloatList, ReadsUpToNAndStopsAtTheEnd) {
    char text[] = "1.5,2,-3e1";
    // The 9s show which entries were written: three numbers are read and the fourth entry is left
    // as it was.
    float out[5] = {9, 9, 9, 9, 9};
    parse_float_list(text, out, 5);
    EXPECT_EQ(out[0], 1.5f);
    EXPECT_EQ(out[1], 2.0f);
    EXPECT_EQ(out[2], -30.0f);
    EXPECT_EQ(out[3], 9.0f);
}

TEST(LayerReference, NegativeCountsBackAndRangeIsChecked) {
    size_params p{};
    // From layer 10, -2 means layer 8, while 0 and 9 are taken as absolute. 10 would be the layer
    // itself and -11 would land at -1, so both are refused.
    p.index = 10;
    EXPECT_EQ(resolve_layer_reference(p, -2, "share_index"), 8);
    EXPECT_EQ(resolve_layer_reference(p, 0, "share_index"), 0);
    EXPECT_EQ(resolve_layer_reference(p, 9, "from"), 9);
    EXPECT_EXIT(resolve_layer_reference(p, 10, "from"), testing::ExitedWithCode(1), "from = 10 in layer 10");
    EXPECT_EXIT(resolve_layer_reference(p, -11, "layers"), testing::ExitedWithCode(1), "layers = -11");
    // The first layer has nothing before it, so even -1 is refused.
    p.index = 0;
    EXPECT_EXIT(resolve_layer_reference(p, -1, "from"), testing::ExitedWithCode(1), "Config file error: from = -1");
}

}  // namespace qxt_network_test_cfg
}  // namespace
