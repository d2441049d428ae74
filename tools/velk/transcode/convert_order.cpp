#include "transcode/convert_order.h"

namespace velk::cli {

std::optional<std::size_t> PickNextConversion(std::span<const OrderCandidate> ahead) {
    if (!ahead.empty() && ahead.front().waiting) return 0;
    std::optional<std::size_t> pick;
    for (std::size_t i = 0; i < ahead.size(); ++i) {
        // Ties go to the earlier file, so equal tracks convert in the order they are stored.
        if (ahead[i].waiting && (!pick || ahead[i].work > ahead[*pick].work)) pick = i;
    }
    return pick;
}

}  // namespace velk::cli
