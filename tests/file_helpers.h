#ifndef QVN_TESTS_FILE_HELPERS_H
#define QVN_TESTS_FILE_HELPERS_H

// Whole-file reads and writes for tests, byte for byte.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <system_error>

namespace qvn_test {

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The bytes of every file in `dir`, by file name.
inline std::map<std::string, std::string> readFolder(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    files[entry.path().filename().string()] = readFile(entry.path());
  }
  return files;
}

}  // namespace qvn_test

#endif  // QVN_TESTS_FILE_HELPERS_H
