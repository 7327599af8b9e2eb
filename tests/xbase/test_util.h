// Shared fixture: a fresh CODE4, a private temporary directory, and the error
// reports captured instead of printed.
#pragma once

#include "xbase/engine.h"
#include "xbase/table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace xbtest {

// One captured error report, holding the three arguments the hook received.
struct Report {
  std::string caption;
  std::string text;
  int systemModal;
};

// The list is a function-local static, so every test in the process shares it; EngineTest::SetUp
// clears it, and a test reads it to see which errors were reported.
inline std::vector<Report>& reports() {
  static std::vector<Report> r;
  return r;
}

// Has the hook signature that SetUp passes to error4setHook; it copies caption and text into owned
// strings, so the report stays valid after the call returns.
inline void captureReport(const char* caption, const char* text, int systemModal) {
  reports().push_back({caption, text, systemModal});
}

class TempDir {
 public:
  // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable, zero-terminated buffer.
  // An unset or empty ORVELIN_TEST_TMP falls back to /tmp, and the test aborts if no directory can
  // be made.
  TempDir() {
    const char* base = std::getenv("ORVELIN_TEST_TMP");
    std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/xbase.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (mkdtemp(buf.data()) == nullptr) std::abort();
    path_ = buf.data();
  }
  // The error_code overload of remove_all never throws, so a failed cleanup is ignored and cannot
  // escape the destructor.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // Copying is deleted so that two objects can never remove the same directory.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Counts only top-level entries, so a test can check which files were left behind.
  size_t entries() const {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(path_),
                                             std::filesystem::directory_iterator()));
  }

 private:
  std::string path_;
};

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// One count of /proc/self/io ("syscr:", "syscw:"); -1 when the kernel does not say.
inline int64_t procIoCount(const char* wanted) {
  std::ifstream in("/proc/self/io");
  std::string key;
  int64_t value = 0;
  // Each line of /proc/self/io is a "name: number" pair; a missing file or a parse failure ends
  // the loop and gives -1.
  while (in >> key >> value)
    if (key == wanted) return value;
  return -1;
}

// Read and write system calls this process has made so far.
inline int64_t readCalls() { return procIoCount("syscr:"); }
inline int64_t writeCalls() { return procIoCount("syscw:"); }

class EngineTest : public ::testing::Test {
 protected:
  // The hook is installed before code4init so that any report made during initialisation is
  // captured, and the engine's temporary files are then sent to this test's private directory.
  void SetUp() override {
    reports().clear();
    error4setHook(captureReport);
    code4init(&cb);
    u4copyBounded(cb.tempDirectory, dir.path().c_str(), sizeof(cb.tempDirectory));
  }
  // Clears any error code a test left set, then closes and releases. The hook is removed last, so
  // reports made while closing are still captured.
  void TearDown() override {
    cb.errorCode = 0;
    code4closeAll(&cb);
    code4release(&cb);
    error4setHook(nullptr);
  }

  // dir is declared after cb, so it is destroyed first; TearDown has already closed every table by
  // then, so its files can be removed.
  CODE4 cb{};
  TempDir dir;
};

} // namespace xbtest
