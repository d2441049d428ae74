// A fresh host folder per test, made the process's current folder for the test's
// length (the player-to-host copies write there), and helpers for host files.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace velk::test {

// Owns the folder and removes it with its contents when it ends. The current folder belongs to the
// whole process, so two objects alive at once must end in reverse order of their making.
class HostTempFolder {
  public:
    HostTempFolder() {
        // mkdtemp writes the chosen name over the six X characters in place, so it needs a
        // modifiable buffer.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "velk-fileops-XXXXXX").string();
        root_ = mkdtemp(pattern.data());
        saved_ = std::filesystem::current_path();
        std::filesystem::current_path(root_);
    }
    // Goes back to the saved folder before deleting the one it leaves. The error_code overloads
    // keep a failed cleanup from throwing out of the destructor.
    ~HostTempFolder() {
        std::error_code ec;
        std::filesystem::current_path(saved_, ec);
        std::filesystem::remove_all(root_, ec);
    }
    HostTempFolder(const HostTempFolder&) = delete;
    HostTempFolder& operator=(const HostTempFolder&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::string Path(const std::string& relative) const { return (root_ / relative).string(); }

  private:
    std::filesystem::path root_;
    std::filesystem::path saved_;
};

// The same n and seed give the same bytes, and a shorter pattern is the start of a longer one.
// Bits 16 to 23 are taken because the low bits of such a generator repeat quickly.
inline std::vector<unsigned char> Pattern(std::size_t n, unsigned seed = 1) {
    std::vector<unsigned char> bytes(n);
    unsigned x = seed * 2654435761u + 12345u;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<unsigned char>(x >> 16);
    }
    return bytes;
}

inline void WriteHostFile(const std::filesystem::path& path,
                          const std::vector<unsigned char>& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives an empty vector, just as an empty file does.
inline std::vector<unsigned char> ReadHostFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace velk::test
