// Reference material beside the repository, for tests that compare with it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvimesh::testing {

// The shared folder: $CORVIMESH_SHARED, else <repo root>/../shared; nothing
// when it is absent.
inline std::optional<std::filesystem::path> SharedDir() {
  std::filesystem::path dir;
  if (const char* env = std::getenv("CORVIMESH_SHARED"); env != nullptr && *env != '\0') {
    dir = env;
  } else {
    dir = std::filesystem::path(CORVIMESH_SOURCE_DIR) / ".." / "shared";
  }
  if (!std::filesystem::is_directory(dir)) return std::nullopt;
  return dir;
}

inline std::optional<std::filesystem::path> VectorsDir() {
  auto dir = SharedDir();
  if (!dir || !std::filesystem::is_directory(*dir / "vocoder" / "vectors")) return std::nullopt;
  return *dir / "vocoder" / "vectors";
}

inline std::vector<uint8_t> ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<nlohmann::json> ReadJsonLines(const std::filesystem::path& path) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

inline std::vector<uint8_t> HexBytes(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// "0110..." to one bit per byte.
inline std::vector<uint8_t> BitString(const std::string& text) {
  std::vector<uint8_t> out;
  for (char c : text) out.push_back(c == '1' ? 1 : 0);
  return out;
}

}  // namespace corvimesh::testing
