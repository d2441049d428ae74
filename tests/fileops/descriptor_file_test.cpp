// A borrowed descriptor read as the block streamer reads a host file: block by block,
// "at the end" only once a read has met it, so a file of whole blocks still reports its
// last block as a full one.
#include "platform/descriptor_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "fileops/host_temp.h"

namespace velk::platform {
namespace {

constexpr std::size_t kBlock = 16384;

class DescriptorFileRead : public ::testing::TestWithParam<std::size_t> {};

TEST_P(DescriptorFileRead, GivesEveryByteFromTheStartAndMeetsTheEndAsStdioWould) {
    const std::size_t size = GetParam();
    test::HostTempFolder temp;
    const std::string path = temp.Path("f");
    const auto bytes = test::Pattern(size);
    {
        auto out = HostFile::Open(path, "wb");
        ASSERT_TRUE(out);
        ASSERT_TRUE(out->Write(bytes));
        ASSERT_TRUE(out->Close());
    }
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 7, SEEK_SET), 7);  // read from the start wherever it stands
    DescriptorFile in(fd);

    std::vector<std::uint8_t> got;
    std::vector<std::uint8_t> block(kBlock);
    for (;;) {
        const std::size_t n = in.Read(block);
        got.insert(got.end(), block.begin(), block.begin() + static_cast<long>(n));
        // A full block is no end, even the file's last one.
        EXPECT_EQ(in.AtEnd(), n < kBlock) << "after " << got.size() << " bytes";
        if (n < kBlock) break;
    }
    close(fd);
    EXPECT_EQ(got.size(), size);
    EXPECT_TRUE(got == std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

constexpr std::size_t kAhead = 256 * 1024;  // our read-ahead buffer

INSTANTIATE_TEST_SUITE_P(Sizes, DescriptorFileRead,
                         ::testing::Values(0, 1, kBlock - 1, kBlock, kBlock + 1, kBlock + kAhead,
                                           kBlock + kAhead + 1, 3 * kAhead + 5));

}  // namespace
}  // namespace velk::platform
