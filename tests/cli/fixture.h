// A temporary folder with a simulated player in it, and helpers to run velk there.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"

namespace velk::cli_test {

class CliTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // velk --image <the player> args..., run in the temporary folder.
    Result Velk(std::vector<std::string> args, RunOptions options = {});
    // A new formatted player: chips as for --chips.
    void MakePlayer(const std::string& chips = "1x64");

    std::string Path(const std::string& relative) const { return dir_ + "/" + relative; }
    void WriteFile(const std::string& relative, const std::string& content) const;
    std::string ReadFile(const std::string& relative) const;
    bool Exists(const std::string& relative) const;
    void MakeFolder(const std::string& relative) const;

    const std::string& dir() const { return dir_; }
    const std::string& image() const { return image_; }

    // The player a test leaves behind must check clean, unless the test says it
    // damaged it (or never gave it a file system) on purpose.
    void LeavesDamage() { leaves_damage_ = true; }

  private:
    std::string dir_;
    std::string image_;
    bool leaves_damage_ = false;
};

// Bytes that differ from file to file, so a mixed-up copy shows.
std::string Pattern(std::size_t size, unsigned seed);

// The number after "key": in a JSON text (the first one), or -1.
long long JsonNumber(const std::string& json, const std::string& key);

}  // namespace velk::cli_test
