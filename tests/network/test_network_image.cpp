// The network's output picture: the last picture-shaped output a prediction writes. A cost layer ends many
// picture-making cfgs (they train against a truth picture) but holds only the training error, so it never is it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/network.h"
#include "network/parser.h"
#include "test_network_util.h"

namespace {
namespace qxt_network_test_network_image {

// A 4 x 4 grey picture doubled by a 1 x 1 convolution, then optionally compared with a truth by a cost layer.
std::string doubling_cfg(const std::string &tail) {
    return "[net]\nbatch=1\nwidth=4\nheight=4\nchannels=1\n"
           "[convolutional]\nfilters=1\nsize=1\nstride=1\npad=0\nactivation=linear\n" +
           tail;
}

TEST(NetworkImage, CostLayerIsNeverTheOutputPicture) {
    for (const char *tail : {"", "[cost]\n", "[cost]\ntype=smooth\n"}) {
        network net = parse_network_cfg(qxtest::write_file("image.cfg", doubling_cfg(tail)).c_str());
        net.layers[0].weights[0] = 2;
        net.layers[0].biases[0] = 0;
        std::vector<float> x(16, .25f);
        network_predict(net, x.data());
        image out = get_network_image(net);
        EXPECT_EQ(out.data, net.layers[0].output) << tail;
        EXPECT_EQ(out.w, 4) << tail;
        EXPECT_EQ(out.h, 4) << tail;
        EXPECT_EQ(out.c, 1) << tail;
        for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(out.data[i], .5f) << tail << " pixel " << i;
        free_network(net);
    }
}

}  // namespace qxt_network_test_network_image
}  // namespace
