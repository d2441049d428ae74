// Reordering the current directory in place: the order of its table is the order the
// player plays it in, and only the table is rewritten, no data block.
#pragma once

#include <span>
#include <string_view>

namespace velk {

// Puts the current directory's entries in the order of names (host names, as the
// records give them), the link entries "." and ".." first as they stand. names must
// name every other listed record once: a name held by several records is named as
// often, and those keep their order among themselves. The VELK_REORDER_* result of
// velk.h; an order that is already the table's writes nothing.
int ReorderCurrentDirectory(std::span<const std::string_view> names);

}  // namespace velk
