// Temporary trees: a served tree under /tmp, a scratch working directory
// for tests that use relative paths, and plain temporary directories.
#pragma once

#include <sys/types.h>

#include <ctime>

#include <optional>
#include <string>
#include <string_view>

namespace support {

/// A temporary served tree under /tmp, world-readable and searchable so
/// that the server's unprivileged user can read it; removed on destruction.
class temp_tree {
public:
    temp_tree();
    ~temp_tree();
    temp_tree(const temp_tree&) = delete;
    temp_tree& operator=(const temp_tree&) = delete;

    /// The absolute path of the tree's root directory.
    const std::string& root() const { return root_; }
    /// The absolute path of relative inside the tree.
    std::string path(std::string_view relative) const;
    /// Writes a file, creating missing parent directories (mode 0755).
    void write_file(std::string_view relative, std::string_view content, mode_t mode = 0644) const;
    /// Creates a directory and missing parents.
    void make_dir(std::string_view relative, mode_t mode = 0755) const;
    void make_symlink(std::string_view link_target, std::string_view relative) const;
    void make_fifo(std::string_view relative, mode_t mode = 0644) const;
    /// Binds a UNIX-domain socket file at relative and closes the socket.
    void make_socket_file(std::string_view relative) const;
    /// Sets the access and modification time, not following a symbolic link.
    void set_mtime(std::string_view relative, time_t when) const;
    void set_mode(std::string_view relative, mode_t mode) const;

private:
    std::string root_;
};

/// A temporary directory under /tmp (mode 0755) that is the working
/// directory while the object lives. Paths are relative to it, so they may
/// be longer than an absolute path may be. On destruction the previous
/// working directory comes back and the tree is removed; a failure of
/// either fails the running test. Failures to set up throw std::runtime_error.
class scratch_cwd {
public:
    scratch_cwd();
    ~scratch_cwd();
    scratch_cwd(const scratch_cwd&) = delete;
    scratch_cwd& operator=(const scratch_cwd&) = delete;

    const std::string& root() const { return root_; }
    /// Creates relative and its missing parents, each with mode 0755.
    void make_dirs(const std::string& relative) const;
    /// Writes a file of mode 0644, creating missing parent directories; with
    /// mtime, its access and modification time are set to it.
    void write_file(const std::string& relative, const std::string& content,
                    std::optional<time_t> mtime = std::nullopt) const;

private:
    std::string saved_cwd_;
    std::string root_;
};

/// A new, empty directory /tmp/<prefix>XXXXXX, owned by the caller.
std::string make_temp_dir(const char* prefix);

/// Removes the tree at root, also where a test left a directory of mode
/// 000 behind; nothing for an empty root.
void remove_tree(const std::string& root);

/// The whole content of a file; empty when it cannot be read.
std::string read_whole_file(const std::string& path);

}  // namespace support
