// The binding of the network plug-in named by "Security DLL": what it
// reports for each way a plug-in can be missing, and that the built-in
// network layer then serves.
#include "desktop_fixture.h"

#include "desktop/AGNetPlugin.h"
#include "desktop/AGVazuraRode.h"

namespace {

class NetPluginTest : public DesktopTest {
protected:
    // Binds with "Security DLL" set to value (none when NULL); the network
    // context must then be the built-in one.
    int32_t bindBuiltIn(const char *value, std::string *problem) {
        if (value != nullptr) putText(AG_PRODUCT_KEY, AG_SECURITY_DLL_VALUE, value);
        AGNetPlugin plugin;
        std::memset(&plugin, 0xAB, sizeof plugin);
        char *text = nullptr;
        int32_t status = AGNetPluginBind(&plugin, &text);
        *problem = text ? text : "";
        free(text);
        EXPECT_EQ(plugin.loaded, 0);
        AGNet reference;
        AGNetInit(&reference);
        AGNet *net = AGNetPluginOpenNetwork(&plugin);
        EXPECT_NE(net, nullptr);
        if (net != nullptr) {
            EXPECT_EQ(net->connectFunc, reference.connectFunc);
            EXPECT_EQ(net->sendFunc, reference.sendFunc);
        }
        AGNetPluginCloseNetwork(&plugin, net);
        return status;
    }
};

TEST_F(NetPluginTest, WithoutAUsablePlugInTheBuiltInLayerServesAndTheReasonIsGiven) {
    std::string problem;
    EXPECT_EQ(bindBuiltIn(nullptr, &problem), AG_NET_PLUGIN_NONE);
    EXPECT_EQ(problem, "");

    // A bare name needs "Home".
    EXPECT_EQ(bindBuiltIn("libcorvane_tls.so", &problem), AG_NET_PLUGIN_BAD_NAME);
    EXPECT_EQ(problem, "network plug-in \"libcorvane_tls.so\" is not an absolute path or a file name of the "
                       "plug-in directory");
    putText(AG_PRODUCT_KEY, AG_HOME_VALUE, (dir_ + "/home").c_str());
    EXPECT_EQ(bindBuiltIn("./libcorvane_tls.so", &problem), AG_NET_PLUGIN_BAD_NAME);

    EXPECT_EQ(bindBuiltIn("libcorvane_tls.so", &problem), AG_NET_PLUGIN_NOT_LOADED);
    EXPECT_EQ(problem.rfind("network plug-in " + dir_ + "/home/plugins/libcorvane_tls.so cannot be loaded: ", 0),
              0u)
        << problem;

    // A library that is no network plug-in is loaded but not used.
    EXPECT_EQ(bindBuiltIn(CORVANE_INSTAIDE_LIBRARY, &problem), AG_NET_PLUGIN_INCOMPLETE);
    EXPECT_EQ(problem, std::string("network plug-in ") + CORVANE_INSTAIDE_LIBRARY +
                           " lacks \"NetInit\", \"NetClose\", \"NetGetCtxSize\", \"NetPreSyncHook\"");
}

}  // namespace
