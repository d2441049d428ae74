/*
 * Reads the simulated player back through the library and turns its state into values a test can
 * compare. One half walks the directory tables from block 0 into a map of paths and describes how
 * two such maps differ; the other scans the allocation table directly and lists broken chain
 * rules. The walk steers the library through the shared current directory in Media() and the
 * process's working directory, so neither may be changed by other code while it runs.
 */
#include "powercut/player_tree.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "check/media_scan.h"
#include "media/media_state.h"
#include "media/system_block.h"
#include "velk/velk.h"

namespace velk::test {

namespace {

// The root is depth 0, so tables down to depth 16 are listed; a directory below that keeps its own
// entry but its contents are left out.
constexpr int kMaxDepth = 16;

// A name that fills the whole field has no terminating zero, so the length is bounded by the
// field.
std::string NameOf(const FdtRecord& r) {
    std::size_t n = 0;
    while (n < sizeof r.name && r.name[n] != 0) ++n;
    return std::string(r.name, n);
}

// Relies on ReadTree having made scratch the working directory, as the library is given only a
// bare name. If no copy appears there, the result is empty, just as for an empty file.
std::vector<unsigned char> ReadBack(const std::filesystem::path& scratch, const std::string& name) {
    const std::filesystem::path copy = scratch / name;
    Read_A_File_From_Flash(nullptr, name.c_str());
    std::ifstream in(copy, std::ios::binary);
    std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>()};
    // Windows refuses to delete a file that is still open.
    in.close();
    std::error_code ec;
    std::filesystem::remove(copy, ec);
    return bytes;
}

void Walk(int block, const std::string& prefix, const std::filesystem::path& scratch,
          TreeWants wants, std::set<int>& seen, int depth, Tree& out) {
    // A damaged table can point back to a parent or share a block; visiting each block once ends
    // such loops.
    if (depth > kMaxDepth || !seen.insert(block).second) return;
    Media().current_dir = block;
    const int n = GetFDTNum_Flash();
    const FdtRecord* records = ReadFDT_Flash();
    if (records == nullptr) return;
    // The array is overwritten by the next table load.
    const std::vector<FdtRecord> listed(records, records + std::max(n, 0));
    // Taken before the filter below, so the order also holds dot entries and empty names.
    if (wants.order) {
        Node& here = out[prefix.empty() ? "/" : prefix];
        here.directory = true;
        for (const FdtRecord& r : listed) here.order.push_back(NameOf(r));
    }
    for (const FdtRecord& r : listed) {
        const std::string name = NameOf(r);
        if (name.empty() || name[0] == '.') continue;
        const std::string path = prefix + "/" + name;
        Node node;
        node.directory = (r.attribute & 0x10) != 0;
        node.size = r.size;
        // A directory is stamped by the host's clock, which moves between the players a
        // test makes; a file takes its host file's time.
        if (wants.times && !node.directory) node.write_time = r.write_time;
        if (node.directory) {
            out[path].directory = true;
            out[path].size = node.size;
            Walk(r.start_block, path, scratch, wants, seen, depth + 1, out);
            // The recursion left another directory current, and the next file's read-back looks
            // its name up in this one.
            Media().current_dir = block;
            continue;
        }
        if (wants.contents) node.bytes = ReadBack(scratch, name);
        out[path] = std::move(node);
    }
}

}  // namespace

Tree ReadTree(const std::filesystem::path& scratch, TreeWants wants) {
    const std::filesystem::path saved = std::filesystem::current_path();
    std::filesystem::current_path(scratch);
    Tree tree;
    std::set<int> seen;
    Walk(0, "", scratch, wants, seen, 0, tree);
    Media().current_dir = 0;
    std::filesystem::current_path(saved);
    return tree;
}

// Empty when the trees are equal. Nodes that differ only in order, kind or same-length contents
// show equal numbers on both sides.
std::string Difference(const Tree& expected, const Tree& actual) {
    std::ostringstream out;
    for (const auto& [path, node] : expected) {
        const auto it = actual.find(path);
        if (it == actual.end()) {
            out << " missing " << path << ';';
        } else if (!(it->second == node)) {
            out << " differs " << path << " (size " << node.size << '/' << it->second.size
                << ", bytes " << node.bytes.size() << '/' << it->second.bytes.size() << ", time "
                << node.write_time << '/' << it->second.write_time << ");";
        }
    }
    for (const auto& [path, node] : actual) {
        if (expected.count(path) == 0) out << " unexpected " << path << ';';
    }
    return out.str();
}

std::vector<std::string> ChainViolations(const std::vector<std::uint16_t>& bad_blocks) {
    check::Scan scan;
    if (!check::IdentifyAndReadSystem(scan)) return {"no chip answers"};
    check::ReadAllocationTable(scan);
    const std::set<int> bad(bad_blocks.begin(), bad_blocks.end());
    std::vector<std::string> problems;
    std::map<int, int> owner;
    for (const check::Chain& chain : scan.chains) {
        for (const int address : chain.blocks) {
            const std::string where =
                "block " + std::to_string(address) + " of FAT slot " + std::to_string(chain.slot);
            // A negative index must not reach the bitmap lookup below.
            const int g = scan.geometry.GlobalOf(address);
            if (g < 0) {
                problems.push_back(where + " is outside the chips");
                continue;
            }
            // emplace keeps the first owner, so a later claim is reported against the slot that
            // had the block first.
            const auto [it, fresh] = owner.emplace(g, chain.slot);
            if (!fresh)
                problems.push_back(where + " is also in slot " + std::to_string(it->second));
            // One bit per block, lowest bit first, set when in use: block 43 is bit 3 of byte 5.
            const std::uint8_t bits =
                scan.system_block[static_cast<std::size_t>(sysblk::kBitmapPrimary + g / 8)];
            if (((bits >> (g % 8)) & 1) == 0) problems.push_back(where + " is free in the bitmap");
            if (bad.count(address) > 0) problems.push_back(where + " is a bad block");
        }
    }
    return problems;
}

// Style 0 is a plain OK box, answered with 1 (IDOK); any other style gets 6 (IDYES).
void AnswerYesToAll() {
    velk_set_message_box([](void*, const char*, unsigned style) { return style == 0 ? 1 : 6; },
                         nullptr);
}

}  // namespace velk::test
