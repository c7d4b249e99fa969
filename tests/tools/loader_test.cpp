/* Loading a library as the host does: the built plug-in loads; anything else is refused by name. */
#include <gtest/gtest.h>

#include "case_name.h"

#include <stdlib.h>

#include <string>

#include "plugin_library.h"

namespace zandonfs::host {
namespace {

TEST(PluginLibraryTest, LoadsTheBuiltPlugin)
{
   // The environment has to name the plug-in; the assertion below ends the test before a null
   // pointer reaches the constructor.
   const char *path = getenv("ZANDONFS_PLUGIN");  // NOLINT(concurrency-mt-unsafe): nothing sets it
   ASSERT_NE(path, nullptr) << "run through ctest";
   PluginLibrary library(path);
   EXPECT_STREQ(library.Nas().diskLibPlugin.name, "ZandolinNasPlugin");
   EXPECT_EQ(library.Nas().diskLibPlugin.majorVersion, 1);
   EXPECT_EQ(library.Nas().diskLibPlugin.type, VIXDISKLIB_PLUGIN_TYPE_NAS);
}

TEST(PluginLibraryTest, DefaultPathIsThisBuildsPlugin)
{
   std::string path = DefaultPluginPath();
   // Only the last component is compared, so the build directory may be anywhere. A path without a
   // slash works too: npos + 1 wraps to 0 and the whole string is taken.
   EXPECT_EQ(path.substr(path.rfind('/') + 1), PluginFileName());
   EXPECT_EQ(std::string(PluginFileName()),
             sizeof(void *) == 8 ? "libzandonfs-vaai-plugin.so" : "libzandonfs-vaai-plugin-32.so");
}

struct NotAPlugin {
   const char *name;
   std::string path;
   std::string message;  // a part of the error's text
};

class NotAPluginTest : public ::testing::TestWithParam<NotAPlugin> {};

// The error must name the refused path as well as the reason. An exception of another type is not
// caught here, and GoogleTest reports it as a failure.
TEST_P(NotAPluginTest, IsRefusedClearly)
{
   try {
      PluginLibrary library(GetParam().path);
      FAIL() << GetParam().path << " was accepted";
   } catch (const PluginLoadError &e) {
      EXPECT_NE(std::string(e.what()).find(GetParam().path), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
   }
}

// By the expected messages, the rows fail at successive points: no file, not an ELF file, no entry
// symbol, an entry symbol but no NAS plug-in, and a NAS plug-in whose major version is 2.
INSTANTIATE_TEST_SUITE_P(
   Files, NotAPluginTest,
   ::testing::Values(NotAPlugin{"MissingFile", "/nonexistent/libnothing.so", "no such file"},
                     NotAPlugin{"PlainFile", ZANDONFS_TEST_PLAIN_FILE, "invalid ELF header"},
                     NotAPlugin{"LibraryWithoutEntrySymbol", ZANDONFS_TEST_TIRPC,
                                "is not a plug-in of the host: it has no "
                                "VixDiskLibPlugin_EntryPoint"},
                     NotAPlugin{"TransportPlugin", ZANDONFS_TEST_FAKE_TRANSPORT, "holds no NAS plug-in of version 1.x"},
                     NotAPlugin{"NasPluginOfVersion2", ZANDONFS_TEST_FAKE_NAS2, "'FakePlugin' type 1 version 2.0"}),
   zandonfs::test::CaseName<NotAPluginTest::ParamType>);

}  // namespace
}  // namespace zandonfs::host
