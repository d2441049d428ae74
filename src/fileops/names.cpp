/*
 * Converts names to fixed-size fields and back, and decides which ones a directory table or a host
 * folder can take. All of it works on bytes, so a cut may split a multibyte character. Apart from
 * the path separator it depends on no outside state.
 */
#include "fileops/names.h"

#include <algorithm>

#include "platform/platform.h"
#include "tables/fdt.h"
#include "wire/stored_name.h"

namespace velk {

NameField CutName(std::string_view name) {
    NameField field{};
    std::copy_n(name.begin(), std::min(name.size(), field.size()), field.begin());
    return field;
}

NameField StoredName(std::string_view host_name) {
    NameField field = CutName(host_name);
    // A name of exactly 117 bytes also loses its last four, keeping 113 before the tail.
    if (host_name.size() >= field.size()) {
        constexpr std::string_view kTail = ".MP3";
        std::copy(kTail.begin(), kTail.end(), field.end() - kTail.size());
    }
    return field;
}

std::string_view FieldName(const NameField& field) {
    // A full field has no terminator, so the search stops at its end. The view points into the
    // field and must not outlive it.
    const auto end = std::find(field.begin(), field.end(), '\0');
    return {field.data(), static_cast<std::size_t>(end - field.begin())};
}

std::int64_t PackedPcmSize(std::int64_t host_size) {
    // Rounds up: 505 bytes take 2 pages, 1024 bytes on flash; 0 takes none.
    const std::int64_t pages = (host_size + kPcmPieceBytes - 1) / kPcmPieceBytes;
    return pages * kPageBytes;
}

bool IsLinkName(std::string_view name) {
    return name == "." || name == "..";
}

bool IsStorableName(std::string_view name) {
    return !name.empty() && !BeginsWithEscape(name);
}

bool IsSafeHostName(std::string_view name) {
    if (name.empty() || IsLinkName(name)) return false;
    // A POSIX file name may hold any byte but '/' and NUL; Windows forbids more, and a
    // drive letter or a backslash would lead out of the folder there.
    if constexpr (platform::kPathSeparator == '/') {
        return name.find('/') == std::string_view::npos &&
               name.find('\0') == std::string_view::npos;
    }
    return std::none_of(name.begin(), name.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up would be negative and count as control bytes.
        const auto b = static_cast<std::uint8_t>(c);
        return c == '/' || c == '\\' || c == ':' || b < 0x20 || b == 0x7F;
    });
}

HostPathParts SplitHostPath(std::string_view path) {
    const auto at = path.rfind(platform::kPathSeparator);
    if (at == std::string_view::npos) return {std::string(), std::string(path)};
    return {std::string(path.substr(0, at + 1)), std::string(path.substr(at + 1))};
}

}  // namespace velk
