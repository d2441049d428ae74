// velk --meter (or VELK_METER=1): after the command, one JSON line on stderr with what the
// command cost on the link (the library's link meter), the time model's estimate of that
// on a real player, and the bound: the least time the model allows for the command's
// result.
//
// The result, from which the bound is priced (velk_meter_least_time):
//   - the payload: the bytes of the files the command stored (put, a write through the
//     mount) or read back (get, a read through the mount), as stored on the player, over
//     the link, and their pages programmed or read;
//   - each table the command changed, read once and stored once: its bytes both ways,
//     its pages read and programmed, its blocks erased. A directory's table changes when
//     an entry of it is added, removed or renamed, and a new directory's table is stored;
//     the allocation table and the system block change with every block taken or freed;
//   - the blocks the command freed, erased (free blocks are kept erased): how much the
//     free-block count grew from the session's opening to its close, plus the blocks the
//     command's new files and directories took.
// Nothing else is in the bound. The commands report the first two as they do them (the
// calls below); the meter reads the free-block count and the chips itself when a session
// opens and before it closes, and a new directory's block when one is made, and takes
// what those queries cost out of its figures.
#pragma once

#include <cstdint>
#include <string>

#include "core/cli_core.h"

namespace velk::cli::meter {

// Prints the line when it goes out of scope, if --meter or VELK_METER=1 asked for it.
class Report {
  public:
    explicit Report(const Globals& globals);
    ~Report();
    Report(const Report&) = delete;
    Report& operator=(const Report&) = delete;
};

// What the command did; nothing happens unless the meter is on. "Here" is the library's
// current directory (velk_current_directory).
void Stored(std::uint64_t bytes);  // a file stored here
void ReadBack(std::uint64_t bytes);
void EntriesChanged(bool blocks);             // an entry here removed (blocks), or renamed (not)
void DirectoryMade(const std::string& name);  // a new directory here
void TableChanged(int directory);             // the table of another directory (a move)
void Formatted();

// The edges of a session with the player (an open device).
void SessionOpened();
void SessionClosing() noexcept;

}  // namespace velk::cli::meter
