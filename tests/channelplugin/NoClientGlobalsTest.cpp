// The plug-in in a host that defines none of the client's globals: it loads, and an
// open reads its settings as defaults instead of failing.
#include "FakeIcaClient.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

using namespace harness;

TEST(PluginWithoutClientGlobals, LoadsAndAnswers) {
    ASSERT_EQ(dlsym(RTLD_DEFAULT, "g_pMemIniCallTable"), nullptr);
    LoadedPlugin plugin(QP_PLUGIN_PATH);
    ASSERT_EQ(plugin.load(), 0);
    std::uint16_t sizeWord = 0;
    EXPECT_EQ(plugin.call(kIcaQueryInformationEntry, nullptr, &sizeWord), 0);
    EXPECT_EQ(sizeWord, 24);

    plugin.client.openAnswer = 5;  // refused after the settings were read
    EXPECT_EQ(plugin.open(), 5);
    EXPECT_TRUE(plugin.client.settingsAsked.empty());
    EXPECT_EQ(plugin.client.openedName, "QXRvc1");
}

TEST(PluginWithoutClientGlobals, OpenWithoutTheClientsProceduresGives1011) {
    LoadedPlugin plugin(QP_PLUGIN_PATH);
    ASSERT_EQ(plugin.load(), 0);
    plugin.channelLink.procedures = nullptr;
    EXPECT_EQ(plugin.open(), 1011);
    plugin.openRecord.channelDriver = nullptr;
    EXPECT_EQ(plugin.open(), 1011);
}

}  // namespace
