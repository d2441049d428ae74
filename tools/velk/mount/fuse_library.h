// libfuse3, loaded when a mount starts rather than linked: every other command starts
// without it, and velk runs where it is not installed (only the mount then says so).
#pragma once

#define FUSE_USE_VERSION 35
#include <fuse.h>
#include <fuse_lowlevel.h>

#include <string>

namespace velk::mount {

// The calls the mount makes, as velk was built against them.
struct FuseLibrary {
    decltype(&::fuse_get_context) get_context;
    fuse* (*new_fs)(fuse_args* args, const fuse_operations* op, size_t op_size, void* data);
    decltype(&::fuse_mount) mount;
    decltype(&::fuse_unmount) unmount;
    decltype(&::fuse_destroy) destroy;
    decltype(&::fuse_get_session) get_session;
    decltype(&::fuse_session_fd) session_fd;
    decltype(&::fuse_session_exited) session_exited;
    decltype(&::fuse_session_receive_buf) session_receive_buf;
    decltype(&::fuse_session_process_buf) session_process_buf;
    decltype(&::fuse_session_reset) session_reset;
    decltype(&::fuse_set_signal_handlers) set_signal_handlers;
    decltype(&::fuse_remove_signal_handlers) remove_signal_handlers;
    decltype(&::fuse_opt_free_args) opt_free_args;
};

// Loads the library once (thread-safe); false, with `error` saying why, when it or one of
// its calls is missing.
bool LoadFuse(std::string& error);

// The calls, once LoadFuse has succeeded.
const FuseLibrary& Fuse();

}  // namespace velk::mount
