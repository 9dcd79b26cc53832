// Named shared-memory blocks published for an outside test tool.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "blockpool.h"
#include "common/ShareMemory.h"
#include "platform/SharedMemory.h"

namespace {

// The name under which the block with this number can be opened from outside; the reader opens it
// to check what CShareMemory published.
std::string NameOf(int32_t number) {
    return "~qlix_sdk_test_sm_" + std::to_string(number) + "~";
}

class ShareMemorySize : public ::testing::TestWithParam<int32_t> {};

// A block has no view until Create runs. After Create, the block's first four bytes hold its
// number and writes through the view reach a separate reader. A second Create keeps the first
// mapping and number.
TEST_P(ShareMemorySize, BlockIsVisibleToAReaderAndCarriesItsNumber) {
    const int32_t size = GetParam();
    // Supplies the number that goes into the block's name; two calls are expected to give
    // different numbers, as DistinctNumbersGiveDistinctBlocks checks.
    const int32_t number = BKP_GetANumber();
    {
        CShareMemory block(size);
        EXPECT_EQ(block.GetView(), nullptr);
        ASSERT_TRUE(block.Create(number));
        ASSERT_NE(block.GetView(), nullptr);
        EXPECT_EQ(block.GetNumber(), number);

        platform::SharedMemory reader;
        ASSERT_TRUE(reader.open(NameOf(number), size_t(size)));
        int32_t first = 0;
        std::memcpy(&first, reader.data(), sizeof first);
        EXPECT_EQ(first, number);

        // The publisher's part, up to the last byte, is shared.
        auto* view = static_cast<unsigned char*>(block.GetView());
        // Writing the last byte checks that the whole requested size is mapped; byte 4 is the
        // first byte after the number.
        view[size - 1] = 0x5A;
        view[4] = 0x33;
        EXPECT_EQ(static_cast<unsigned char*>(reader.data())[size - 1], 0x5A);
        EXPECT_EQ(static_cast<unsigned char*>(reader.data())[4], 0x33);

        // Already mapped: nothing changes.
        void* before = block.GetView();
        EXPECT_TRUE(block.Create(number + 1000));
        EXPECT_EQ(block.GetView(), before);
        EXPECT_EQ(block.GetNumber(), number);
    }
    // Once the block is destroyed, its name can no longer be opened.
    platform::SharedMemory late;
    EXPECT_FALSE(late.open(NameOf(number), size_t(size))) << "the name goes with the block";
}

// Both sizes are larger than the four-byte number at the start of the block.
INSTANTIATE_TEST_SUITE_P(Libraries, ShareMemorySize, ::testing::Values(88, 60));

TEST(ShareMemory, DistinctNumbersGiveDistinctBlocks) {
    CShareMemory a(60);
    CShareMemory b(60);
    ASSERT_TRUE(a.Create(BKP_GetANumber()));
    ASSERT_TRUE(b.Create(BKP_GetANumber()));
    EXPECT_NE(a.GetNumber(), b.GetNumber());
    EXPECT_NE(a.GetView(), b.GetView());
    static_cast<unsigned char*>(a.GetView())[8] = 1;
    static_cast<unsigned char*>(b.GetView())[8] = 2;
    EXPECT_EQ(static_cast<unsigned char*>(a.GetView())[8], 1);
}

// A two-byte block cannot hold the four-byte number, so Create fails and no view is made.
TEST(ShareMemory, BlockTooSmallForItsNumberIsRefused) {
    CShareMemory block(2);
    EXPECT_FALSE(block.Create(BKP_GetANumber()));
    EXPECT_EQ(block.GetView(), nullptr);
}

}  // namespace
