// Measures what loading the DMR user list costs at start-up: writes a list
// of N rows shaped like RadioID's user.csv (default 300,000), loads it a few
// times, and prints the load time and the memory the index holds.
//
//   user_db_load [rows] [runs]
//
// Or a hostile file of about MB megabytes (default 127), loaded once, to see
// that its peak memory stays a small multiple of its size:
//
//   user_db_load commas [MB]   one row of commas
//   user_db_load quoted [MB]   the same, opened with a quote
//   user_db_load tiny [MB]     the most rows a file can hold: "1,A" each
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "callers/user_db.h"

namespace {

// CPU time of this process: on a shared machine it says more than the clock.
double CpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

long MaxRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

std::string MakeList(int rows) {
  static const char* kNames[] = {"Ion", "Maria", "Gheorghe", "Elena", "John", "Hans", "Jose", "Wei", "Pierre", "Anna"};
  static const char* kLast[] = {"Popescu", "Ionescu", "Smith", "Muller", "Garcia", "Rossi", "Dubois", "Kowalski"};
  static const char* kCity[] = {"Bucuresti", "Cluj-Napoca", "Springfield", "Berlin", "Madrid", "Rome", "Paris"};
  static const char* kCountry[] = {"Romania", "United States", "Germany", "Spain", "Italy", "France"};
  std::mt19937 rng(1);
  std::string out = "RADIO_ID,CALLSIGN,FIRST_NAME,LAST_NAME,CITY,STATE,COUNTRY\n";
  std::uint32_t id = 1023001;
  for (int i = 0; i < rows; ++i) {
    id += 1 + rng() % 20;
    const std::string call = fmt::format("{}{}{}{}{}", "KWYD"[rng() % 4], static_cast<char>('A' + rng() % 26),
                                         rng() % 10, static_cast<char>('A' + rng() % 26),
                                         static_cast<char>('A' + rng() % 26));
    fmt::format_to(std::back_inserter(out), "{},{},{},{},{},{},{}\n", id, call, kNames[rng() % 10], kLast[rng() % 8],
                   kCity[rng() % 7], rng() % 3 ? "" : "\"State, Region\"", kCountry[rng() % 6]);
  }
  return out;
}

long RssKiB() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Written in pieces, so that making the file does not raise the peak.
void WriteHostile(const std::filesystem::path& path, const std::string& shape, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  out << "RADIO_ID,CALLSIGN,FIRST_NAME\n";
  if (shape == "quoted") out << '"';
  const std::string piece = shape == "tiny" ? [] {
    std::string p;
    for (int i = 0; i < 1 << 14; ++i) p += "1,A\n";
    return p;
  }()
                                            : std::string(1 << 16, ',');
  for (std::size_t n = 0; n + piece.size() <= bytes; n += piece.size()) out << piece;
}

int Hostile(const std::string& shape, double megabytes) {
  using namespace corvimesh::callers;
  const auto path = std::filesystem::temp_directory_path() / fmt::format("user_db_{}.csv", shape);
  WriteHostile(path, shape, static_cast<std::size_t>(megabytes * 1e6));
  const auto fileBytes = std::filesystem::file_size(path);
  const long before = RssKiB();
  const double c0 = CpuMs();
  auto db = UserDb::Load(path.string());
  const double cpu = CpuMs() - c0;
  std::filesystem::remove(path);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().message().c_str());
    return 1;
  }
  const double peakMB = (MaxRssKiB() - before) / 1024.0;
  fmt::print("{}: file {:.1f} MB, {} rows kept, CPU {:.0f} ms; index holds {:.2f} MB; peak RSS {:.1f} MB "
             "above the start ({:.2f} times the file, its text included)\n",
             shape, fileBytes / 1e6, db->Size(), cpu, db->MemoryBytes() / 1e6, peakMB,
             peakMB * 1024 * 1024 / static_cast<double>(fileBytes));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvimesh::callers;
  if (argc > 1 && !std::isdigit(static_cast<unsigned char>(argv[1][0]))) {
    return Hostile(argv[1], argc > 2 ? std::atof(argv[2]) : 127);
  }
  const int rows = argc > 1 ? std::atoi(argv[1]) : 300000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const auto path = std::filesystem::temp_directory_path() / fmt::format("user_db_load_{}.csv", rows);
  {
    std::ofstream(path, std::ios::binary) << MakeList(rows);
  }
  const auto fileBytes = std::filesystem::file_size(path);

  std::vector<double> ms, cpu;
  std::size_t size = 0, memory = 0;
  const long rssBefore = MaxRssKiB();
  for (int r = 0; r < runs; ++r) {
    const double c0 = CpuMs();
    const auto t0 = std::chrono::steady_clock::now();
    auto db = UserDb::Load(path.string());
    const auto t1 = std::chrono::steady_clock::now();
    cpu.push_back(CpuMs() - c0);
    if (!db) {
      std::fprintf(stderr, "%s\n", db.error().message().c_str());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    size = db->Size();
    memory = db->MemoryBytes();
  }
  std::filesystem::remove(path);
  std::sort(ms.begin(), ms.end());
  std::sort(cpu.begin(), cpu.end());
  fmt::print("rows {} (file {:.1f} MB), {} runs: load wall median {:.1f} ms (min {:.1f}, max {:.1f}); "
             "CPU median {:.1f} ms (min {:.1f})\n",
             size, fileBytes / 1e6, runs, ms[ms.size() / 2], ms.front(), ms.back(), cpu[cpu.size() / 2], cpu.front());
  fmt::print("index holds {:.2f} MB ({:.1f} bytes per row); peak RSS grew {:.1f} MB while loading (file text read whole)\n",
             memory / 1e6, static_cast<double>(memory) / static_cast<double>(std::max<std::size_t>(size, 1)),
             (MaxRssKiB() - rssBefore) / 1024.0);
  return 0;
}
