// The commands that need a module (lib/velk beside bin/velk) when it is missing or broken:
// a clear error and nothing changed; every other command runs without it.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fixture.h"

namespace velk::cli_test {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

class ModuleTest : public CliTest {
  protected:
    // A copy of velk in a folder of its own, so the modules it finds are the test's.
    void SetUp() override {
        CliTest::SetUp();
        fs::create_directories(Path("install/bin"));
        fs::create_directories(Path("install/lib/velk"));
        fs::copy_file(VELK_BIN, Path("install/bin/velk"));
    }

    Result Moved(std::vector<std::string> args) {
        args.insert(args.begin(), {"--image", image()});
        RunOptions options;
        options.cwd = dir();
        return RunProgram(Path("install/bin/velk"), args, options);
    }

    std::vector<std::string> Listed() {
        const Result r = Velk({"ls", "/"});
        EXPECT_EQ(r.code, 0) << r.err;
        return {r.out};
    }
};

// A shared object that is no module of velk's: the C++ runtime's.
std::string SomeOtherLibrary() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&std::terminate), &info) == 0) return {};
    return info.dli_fname != nullptr ? info.dli_fname : "";
}

TEST_F(ModuleTest, AMissingOrBrokenTagsModuleIsAnErrorOfTheCommandsThatReadTags) {
    MakePlayer();
    MakeFolder("Album");
    WriteFile("Album/b.mp3", "not really an mp3");
    WriteFile("Album/a.mp3", "nor this");
    ASSERT_EQ(Velk({"put", "Album/b.mp3", "Album/a.mp3", "/"}).code, 0);
    const std::vector<std::string> before = Listed();
    const std::string other = SomeOtherLibrary();
    ASSERT_FALSE(other.empty());

    const std::string module = Path("install/lib/velk/tags.so");
    const struct {
        const char* what;
        std::function<void()> make;  // leaves the module as the case has it
        std::string says;
    } modules[] = {
        {"missing", [] {},
         "cannot load velk's module " +
             (fs::canonical(dir()) / "install/lib/velk/tags.so").string() + ": "},
        {"not a shared object", [&] { WriteFile("install/lib/velk/tags.so", "garbage"); },
         "cannot load velk's module"},
        {"without the entries", [&] { fs::copy_file(other, module); },
         "velk's module tags has no velk_tags_read_"},
    };
    const std::vector<std::vector<std::string>> needing = {
        {"ls", "-l", "--tags", "/"},
        {"sort", "--by", "track", "/"},
        {"sync", "--by", "track", "Album", "/"},
    };
    for (const auto& m : modules) {
        fs::remove(module);
        m.make();
        for (const auto& args : needing) {
            const Result r = Moved(args);
            const std::string label = std::string(m.what) + ": " + args[0];
            EXPECT_EQ(r.code, 1) << label << r.err;
            EXPECT_THAT(r.err, HasSubstr(m.says)) << label;
            EXPECT_EQ(Listed(), before) << label;
        }
        // The commands that read no tags do not look for the module.
        const Result plain = Moved({"ls", "-l", "/"});
        EXPECT_EQ(plain.code, 0) << m.what << plain.err;
    }
    // With the module in its place the same copy reads tags (none here).
    fs::remove(module);
    fs::copy_file(fs::path(VELK_BIN).parent_path() / "../lib/velk/tags.so", module);
    EXPECT_EQ(Moved({"ls", "-l", "--tags", "/"}).code, 0);
}

}  // namespace
}  // namespace velk::cli_test
