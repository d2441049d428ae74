// Builds block 0 images for the load tests, field by field.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "media/media_state.h"
#include "media/system_block.h"
#include "wire/byte_order.h"

namespace velk::test {

// Starts from an all-zero block 0 and fills in only the fields a test asks for, so an image
// without Signed() fails the signature check. Each setter returns the object for chaining, and a
// test may still change single bytes afterwards to damage the image.
struct SystemImage {
    std::array<std::uint8_t, kSystemBlockBytes> bytes{};

    SystemImage& Chips(std::vector<std::pair<std::uint8_t, std::uint8_t>> codes) {
        bytes[sysblk::kChipCount] = static_cast<std::uint8_t>(codes.size());
        // The count byte takes the full number of codes, but only four descriptors are written.
        for (std::size_t i = 0; i < codes.size() && i < 4; ++i) {
            const std::size_t at = i * sysblk::kDescriptorBytes;
            bytes[at + chipdesc::kMakerCode] = codes[i].first;
            bytes[at + chipdesc::kDeviceCode] = codes[i].second;
            std::memcpy(bytes.data() + at + chipdesc::kMakerText, "DESC-MAKER", 10);
            std::memcpy(bytes.data() + at + chipdesc::kSecondText, "2ND", 3);
        }
        return *this;
    }
    SystemImage& Signed() {
        std::memcpy(bytes.data() + sysblk::kSignature, kSignature, sizeof kSignature);
        return *this;
    }
    // No end mark is added, so callers pass 0xFFFF themselves or leave it out on purpose.
    SystemImage& List(int offset, std::vector<std::uint16_t> entries) {
        for (std::size_t i = 0; i < entries.size(); ++i)
            StoreLe16(bytes, static_cast<std::size_t>(offset) + 2 * i, entries[i]);
        return *this;
    }
    SystemImage& BadBlocks(std::vector<std::uint16_t> entries) {
        // Clears all 256 entries first, so a repeated call leaves nothing of a longer earlier
        // table.
        for (std::size_t i = 0; i < 256; ++i) StoreLe16(bytes, sysblk::kBadBlockTable + 2 * i, 0);
        return List(sysblk::kBadBlockTable, entries);
    }
    SystemImage& Counter(std::int32_t c) {
        EncodeFreeCounter(bytes.data(), c);
        return *this;
    }
    SystemImage& Used(std::vector<int> global_indexes) {
        for (int g : global_indexes) {
            // Both bitmap copies get the same bit: block 8197 is bit 5 of byte 1024.
            bytes[static_cast<std::size_t>(sysblk::kBitmapPrimary + g / 8)] |=
                static_cast<std::uint8_t>(1u << (g % 8));
            bytes[static_cast<std::size_t>(sysblk::kBitmapSecond + g / 8)] |=
                static_cast<std::uint8_t>(1u << (g % 8));
        }
        return *this;
    }
};

}  // namespace velk::test
