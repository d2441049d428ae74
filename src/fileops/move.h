// Moving an entry of the current directory into another directory: the slot leaves one
// table and enters the other, the chain stays where it is, so no data block is read or
// written.
#pragma once

#include "fileops/outcome.h"

namespace velk {

enum class MoveOutcome {
    Done,
    NotFound,    // no entry of that name here, or to_dir is no directory
    BadName,     // an empty name, a link name, or a new name no table can hold
    NameTaken,   // the target directory has an entry of the new name
    NoFreeSlot,  // the target directory is full
    IntoItself,  // a directory into itself or a directory below it
    Failed,      // a table could not be loaded or written (or the tree is damaged)
};

// Moves the first entry called name in the current directory into the directory whose
// table starts at to_dir (0: the root), named new_name there (empty: its own name). A
// moved directory's ".." names its new parent. to_dir the current directory is a
// rename. The target's table is stored first, then the source's, then the moved
// directory's: a cut in between leaves the entry in both tables, which the undo journal
// rolls back (the tools always run one). Inside a batch the stores are held like any
// other. The current directory stays.
MoveOutcome MoveEntry(const char* name, int to_dir, const char* new_name);

}  // namespace velk
