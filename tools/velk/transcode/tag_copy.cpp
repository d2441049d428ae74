#include "transcode/tag_copy.h"

#include <array>

#include "core/module.h"
#include "tags/tags_entries.h"

namespace velk::cli {

bool CopyTags(const std::string& source, const std::string& mp3_path, std::string& error) {
    void* entry = ModuleEntry("tags", "velk_tags_copy", error);
    if (entry == nullptr) return false;
    const auto copy = reinterpret_cast<velk_tags_copy_fn>(entry);
    std::array<char, 256> why{};
    if (copy(source.c_str(), mp3_path.c_str(), why.data(), why.size()) != 0) return true;
    error = why.data();
    return false;
}

}  // namespace velk::cli
