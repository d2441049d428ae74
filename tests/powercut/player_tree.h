// What the player holds, as the C interface shows it to a user, and the chain
// invariants that must hold after any repair.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace velk::test {

struct Node {
    bool directory = false;
    std::int64_t size = 0;             // the entry's size field (packed bytes for PCM)
    std::vector<unsigned char> bytes;  // what a read-back delivers, when read
    std::vector<std::string> order;    // a directory's names in table order, when read
    std::int32_t write_time = 0;       // a file's time, when read
    bool operator==(const Node&) const = default;
};

// Path ("/album/a.mp3") to entry, link entries left out.
using Tree = std::map<std::string, Node>;

// What a walk reads beside names, kinds and sizes.
struct TreeWants {
    bool contents = true;  // every file read back through Read_A_File_From_Flash
    bool order = false;    // each directory's node, and the root's at "/", holds its table order
    bool times = true;     // every file's time
};

// Walks every directory from the root; files read back go into scratch and are removed
// again. Leaves the root current.
Tree ReadTree(const std::filesystem::path& scratch, TreeWants wants = {});
// Whether the tree was read with its order.
inline bool HasOrder(const Tree& tree) {
    return tree.count("/") > 0;
}

// The differences of two trees in a line or two, for failure messages.
std::string Difference(const Tree& expected, const Tree& actual);

// Blocks in two chains, in a chain but free in the bitmap, on a bad block, or outside
// the chips, read straight from the flash.
std::vector<std::string> ChainViolations(const std::vector<std::uint16_t>& bad_blocks);

// Answers Yes to every question and OK to every notice.
void AnswerYesToAll();

}  // namespace velk::test
