/*
 * Tests the helpers that map a code address to the file it was loaded from and take the directory
 * part of a path, plus the named SharedMemory wrapper. In the shared-memory tests one object
 * creates a block, others open it by name, and writes through any mapping show in all of them.
 * Only the object that created the block removes the name when it closes, and mappings made
 * earlier keep working after that.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <unistd.h>

#include "platform/Clock.h"
#include "platform/Module.h"
#include "platform/SharedMemory.h"

using namespace platform;

namespace {

// Defined in the test executable, so its address must resolve to the executable's own path.
int localFunction() { return 42; }

// Adding the process id keeps names from clashing with other test processes running at the same
// time.
std::string uniqueName(const char* tag) {
    return std::string("qlix_test_") + tag + "_" + std::to_string(getpid());
}

}  // namespace

TEST(Module, PathsOfLibraryAndExecutable) {
    // GetTickCount lives in the platform library, so its address resolves to that shared object
    // rather than to the test binary.
    const std::string lib = ModulePathOf(reinterpret_cast<const void*>(&GetTickCount));
    EXPECT_EQ(std::filesystem::path(lib).filename(), "libqlixplatform.so");
    EXPECT_TRUE(std::filesystem::path(lib).is_absolute());
    EXPECT_TRUE(std::filesystem::exists(lib));

    const std::string exe = ExecutablePath();
    EXPECT_EQ(std::filesystem::path(exe).filename(), "test_platform");
    EXPECT_EQ(ModulePathOf(reinterpret_cast<const void*>(&localFunction)), exe);
    EXPECT_EQ(ModulePathOf(nullptr), "");
    EXPECT_EQ(localFunction(), 42);
}

// Only the last path component is removed, with either '/' or '\' as separator. A root path keeps
// "/", a trailing separator removes only itself, and a path with no separator gives "".
TEST(Module, DirectoryOf) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/usr/lib/libx.so", "/usr/lib"}, {"/libx.so", "/"}, {"libx.so", ""},
        {"dir/sub/", "dir/sub"},          {"c:\\dir\\f.ini", "c:\\dir"}, {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(DirectoryOf(c.in), c.out) << c.in;
}

TEST(SharedMemory, VisibleBetweenObjectsAndGoneAfterCreatorCloses) {
    const std::string name = uniqueName("stats");
    SharedMemory creator;
    ASSERT_TRUE(creator.create(name, 4096));
    ASSERT_TRUE(creator.isOpen());
    EXPECT_EQ(creator.size(), 4096u);
    const auto* bytes = static_cast<const unsigned char*>(creator.data());
    // A newly created block must be filled with zeros.
    for (size_t i = 0; i < 4096; ++i) ASSERT_EQ(bytes[i], 0) << "new block not zeroed at " << i;
    std::strcpy(static_cast<char*>(creator.data()), "from creator");

    SharedMemory reader;
    ASSERT_TRUE(reader.open(name, 4096));
    EXPECT_STREQ(static_cast<const char*>(reader.data()), "from creator");
    std::strcpy(static_cast<char*>(reader.data()) + 100, "from reader");
    EXPECT_STREQ(static_cast<const char*>(creator.data()) + 100, "from reader");

    // Creating under an existing name opens the existing block, contents intact.
    SharedMemory second;
    // Creating under a name that already exists opens that block, and this object does not become
    // its creator.
    ASSERT_TRUE(second.create(name, 4096));
    EXPECT_STREQ(static_cast<const char*>(second.data()), "from creator");
    second.close();  // not the creator: the name stays
    SharedMemory again;
    EXPECT_TRUE(again.open(name, 4096));
    again.close();

    // Asking for more bytes than the block holds fails; the reader is then reopened at the correct
    // size.
    EXPECT_FALSE(reader.open(name, 8192)) << "mapping beyond the block must be refused";
    ASSERT_TRUE(reader.open(name, 4096));
    // Closing the creator removes the name, so a later open fails while the reader's existing
    // mapping stays valid.
    creator.close();
    EXPECT_FALSE(creator.isOpen());
    SharedMemory late;
    EXPECT_FALSE(late.open(name, 4096));
    // A mapping made before the name went away still works.
    EXPECT_STREQ(static_cast<const char*>(reader.data()), "from creator");
}

// An empty name, a name containing '/', a size of 0 and a 300-character name are all refused. The
// failed calls leave the object closed with null data.
TEST(SharedMemory, BadNamesAndSizes) {
    SharedMemory shm;
    EXPECT_FALSE(shm.create("", 16));
    EXPECT_FALSE(shm.create("a/b", 16));
    EXPECT_FALSE(shm.create(uniqueName("zero"), 0));
    EXPECT_FALSE(shm.create(std::string(300, 'n'), 16));
    EXPECT_FALSE(shm.open(uniqueName("never_created"), 16));
    EXPECT_FALSE(shm.isOpen());
    EXPECT_EQ(shm.data(), nullptr);
    EXPECT_EQ(SharedMemory::posixName("block"), "/block");
}
