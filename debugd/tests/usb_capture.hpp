// Standard error of the test process, captured while an object lives. The
// daemon's log lines go there in single writes.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

class StderrCapture {
  public:
    StderrCapture() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "stderr-XXXXXX").string();
        int fd = ::mkstemp(tmpl.data());
        path_ = tmpl;
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCapture() {
        std::string seen = text();
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        // Whatever was said stays visible in the test's own log.
        if (::write(STDERR_FILENO, seen.data(), seen.size()) < 0) {
        }
        std::filesystem::remove(path_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string text() const {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

  private:
    std::string path_;
    int saved_ = -1;
};
