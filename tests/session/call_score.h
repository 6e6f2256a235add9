// Speech for the call tests and scores of a played call: holes of digital
// silence and intelligibility (the shared STOI tool, when it is beside the project).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

namespace corvimesh::testing {

// A raw recording of 16-bit little-endian samples; empty when absent.
inline std::vector<std::int16_t> ReadRaw(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<std::int16_t> out;
  std::int16_t s;
  while (f.read(reinterpret_cast<char*>(&s), sizeof s)) out.push_back(s);  // little-endian host
  return out;
}

// The played call, from its first to its last non-zero sample.
inline std::vector<std::int16_t> Trim(const std::vector<std::int16_t>& pcm) {
  auto first = std::find_if(pcm.begin(), pcm.end(), [](std::int16_t s) { return s != 0; });
  auto last = std::find_if(pcm.rbegin(), pcm.rend(), [](std::int16_t s) { return s != 0; }).base();
  return {first, std::max(first, last)};
}

// Runs of digital silence of 5 ms or more.
inline int Holes(const std::vector<std::int16_t>& call, int rate) {
  int holes = 0;
  std::size_t run = 0;
  for (std::int16_t s : call) {
    run = s == 0 ? run + 1 : 0;
    if (run == static_cast<std::size_t>(rate / 200)) ++holes;
  }
  return holes;
}

inline double Rms(std::span<const std::int16_t> s) {
  double sum = 0;
  for (std::int16_t v : s) sum += static_cast<double>(v) * v;
  return s.empty() ? 0 : std::sqrt(sum / static_cast<double>(s.size()));
}

// The STOI tool beside the project; empty when absent (not on a user's machine).
inline std::string StoiTool() {
  for (const char* rel : {"/../shared/tools/stoi.py", "/../../shared/tools/stoi.py"}) {
    const std::string p = std::string(CORVIMESH_SOURCE_DIR) + rel;
    if (std::filesystem::exists(p)) return p;
  }
  return "";
}

// STOI of `deg` against `ref`, both at `rate`; -1 when the tool says nothing.
inline double Stoi(const std::string& tool, const std::vector<std::int16_t>& ref,
                   const std::vector<std::int16_t>& deg, int rate) {
  const auto dir = std::filesystem::temp_directory_path();
  const std::string tag = std::to_string(::getpid());
  const std::string refPath = (dir / ("call_score_ref_" + tag + ".raw")).string();
  const std::string degPath = (dir / ("call_score_deg_" + tag + ".raw")).string();
  std::ofstream(refPath, std::ios::binary).write(reinterpret_cast<const char*>(ref.data()), ref.size() * 2);
  std::ofstream(degPath, std::ios::binary).write(reinterpret_cast<const char*>(deg.data()), deg.size() * 2);
  std::string text;
  const std::string command =
      "/usr/bin/python3 " + tool + " " + refPath + " " + degPath + " --fs " + std::to_string(rate) + " --json";
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) text += buf;
    ::pclose(p);
  }
  std::filesystem::remove(refPath);
  std::filesystem::remove(degPath);
  const auto at = text.find("\"stoi\":");
  return at == std::string::npos ? -1 : std::atof(text.c_str() + at + 7);
}

}  // namespace corvimesh::testing
