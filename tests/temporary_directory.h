// A directory of a test's own under GoogleTest's temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tarnex_test
{

// Made empty, and removed with all it holds when it goes out of scope, so
// that a test stopped by a failed assertion leaves nothing behind either.
class TemporaryDirectory
{
  public:
    TemporaryDirectory()
    {
        std::string pattern = testing::TempDir() + "tarnex-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot make a directory from " + pattern);
        path_ = pattern;
    }
    ~TemporaryDirectory()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryDirectory(const TemporaryDirectory &) = delete;
    TemporaryDirectory &operator=(const TemporaryDirectory &) = delete;

    const std::string &path() const { return path_; }
    // The path of `name` inside it.
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

} // namespace tarnex_test
