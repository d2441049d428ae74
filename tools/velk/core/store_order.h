// The order a folder's entries are stored in on the player, which is the order it plays
// them: put (and sync) store a host folder's entries this way, and sort reorders a player
// directory by the same rule, or by a key of its own with this order breaking the ties.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::cli {

// Where directories go: among the files, or all before or after them.
enum class Grouping { Mixed, DirsFirst, FilesFirst };

struct OrderItem {
    std::string_view name;
    bool is_dir = false;
};

// True when item a comes before item b by a key; items neither before the other by it
// fall back to natural order.
using KeyBefore = std::function<bool(std::size_t a, std::size_t b)>;

struct OrderRule {
    Grouping grouping = Grouping::Mixed;
    bool reverse = false;  // within each group; directories first stay first
    KeyBefore key;         // none: natural order alone
};

// Indices of items in the order they are to be stored. Items equal by every rule (the
// same name twice) keep their given order.
std::vector<std::size_t> StoreOrder(std::span<const OrderItem> items, const OrderRule& rule = {});

// The names of entries of the host folder folder, in the order to store them; an entry
// that cannot be looked at counts as a file (copying it will say what is wrong).
std::vector<std::string> HostFolderOrder(const std::string& folder,
                                         const std::vector<std::string>& names, Grouping grouping);

// The flags that choose a Grouping, for the commands that store or reorder folders.
inline constexpr const char* kDirsFirstHelp = "Directories before files (default: interleaved)";
inline constexpr const char* kFilesFirstHelp = "Files before directories";

}  // namespace velk::cli
