// The man pages, written from the parser that the help comes from: velk(1) for the
// program and one page per command, velk-put(1) and so on (a command with commands of
// its own, such as sim, gets a section for each).
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace velk::cli {

struct ManPage {
    std::string file;  // "velk-put.1"
    std::string text;  // roff, man macros
};

std::vector<ManPage> ManPages(const CLI::App& root);

}  // namespace velk::cli
