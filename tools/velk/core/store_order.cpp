/*
 * Sorts entries by group, then by an optional key, then by natural name order, and returns their
 * positions instead of moving them. HostFolderOrder asks the file system which names are
 * directories and passes them through StoreOrder without a key. The items only view the caller's
 * strings, which must stay alive until the sort ends.
 */
#include "core/store_order.h"

#include <sys/stat.h>

#include <algorithm>
#include <numeric>

#include "core/natural_order.h"

namespace velk::cli {

namespace {

int GroupOf(const OrderItem& item, Grouping grouping) {
    switch (grouping) {
        case Grouping::DirsFirst:
            return item.is_dir ? 0 : 1;
        case Grouping::FilesFirst:
            return item.is_dir ? 1 : 0;
        case Grouping::Mixed:
            break;
    }
    return 0;
}

}  // namespace

std::vector<std::size_t> StoreOrder(std::span<const OrderItem> items, const OrderRule& rule) {
    std::vector<std::size_t> order(items.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    const auto before = [&](std::size_t a, std::size_t b) {
        if (rule.key) {
            // The key is asked both ways; when neither item comes first, the names decide.
            if (rule.key(a, b)) return true;
            if (rule.key(b, a)) return false;
        }
        return NaturalLess(items[a].name, items[b].name);
    };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const int ga = GroupOf(items[a], rule.grouping);
        const int gb = GroupOf(items[b], rule.grouping);
        if (ga != gb) return ga < gb;
        // Swapping the arguments, rather than negating the result, keeps equal items unordered
        // both ways, so stable_sort leaves them as given.
        return rule.reverse ? before(b, a) : before(a, b);
    });
    return order;
}

std::vector<std::string> HostFolderOrder(const std::string& folder,
                                         const std::vector<std::string>& names, Grouping grouping) {
    std::vector<OrderItem> items;
    items.reserve(names.size());
    for (const std::string& name : names) {
        struct stat st {};
        std::string path = folder;
        path += '/';
        path += name;
        // stat follows symbolic links, so a link to a folder is grouped as a directory.
        items.push_back({name, stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)});
    }
    std::vector<std::string> ordered;
    ordered.reserve(names.size());
    OrderRule rule;
    rule.grouping = grouping;
    for (const std::size_t i : StoreOrder(items, rule)) ordered.push_back(names[i]);
    return ordered;
}

}  // namespace velk::cli
