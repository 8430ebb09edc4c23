// Reads back the log lines written since a mark, every file of every day
// folder, as "LEVEL Component: message".
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace addon_test {

// Finds new log lines by counting. mark() stores how many lines each .log file holds, and
// sinceMark() rereads the files, passing over that many per path; without a mark it returns
// everything. Both go through read(), so they count alike. The files must only grow after the
// mark.
class GuiLogReader {
 public:
  explicit GuiLogReader(std::string logDir) : logDir_(std::move(logDir)) {}

  void mark() { seen_ = countLines(); }

  std::vector<std::string> sinceMark() const { return read(seen_); }
  // Matches the whole line in its "LEVEL Component: message" form, not a part of it.
  bool contains(const std::string& line) const {
    const std::vector<std::string> lines = sinceMark();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::string joined() const {
    std::string out;
    for (const std::string& l : sinceMark()) out += l + "\n";
    return out;
  }

 private:
  std::map<std::string, size_t> countLines() const {
    std::map<std::string, size_t> counts;
    read({}, &counts);
    return counts;
  }

  std::vector<std::string> read(const std::map<std::string, size_t>& skip,
                                std::map<std::string, size_t>* counts = nullptr) const {
    std::vector<std::string> out;
    std::error_code ec;
    std::vector<std::filesystem::path> days;
    for (const auto& d : std::filesystem::directory_iterator(logDir_, ec)) days.push_back(d.path());
    // Directory iteration has no fixed order; sorting makes the result repeatable, by folder, then
    // file, not by time across files.
    std::sort(days.begin(), days.end());
    for (const auto& day : days) {
      std::vector<std::filesystem::path> files;
      for (const auto& f : std::filesystem::directory_iterator(day, ec))
        if (f.path().extension() == ".log") files.push_back(f.path());
      std::sort(files.begin(), files.end());
      for (const auto& file : files) {
        const std::string path = file.string();
        const auto skipped = skip.find(path);
        size_t n = 0;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) {
          // Counts before parsing, so lines dropped below still count and the skip stays aligned
          // with the file.
          if (counts) ++(*counts)[path];
          // With 3 lines seen, n runs 0, 1, 2 and the fourth line is kept; a file created after
          // the mark is read whole.
          if (skipped != skip.end() && n++ < skipped->second) continue;
          // "<date> <time>,<ms> [tid] LEVEL Component - message"
          const size_t levelStart = line.find("] ");
          const size_t dash = line.find(" - ", levelStart == std::string::npos ? 0 : levelStart);
          if (levelStart == std::string::npos || dash == std::string::npos) continue;
          std::istringstream head(line.substr(levelStart + 2, dash - levelStart - 2));
          std::string level, component;
          // Extraction by words drops level padding: "[7] INFO  Addon - up" gives "INFO Addon:
          // up".
          head >> level >> component;
          out.push_back(level + " " + component + ": " + line.substr(dash + 3));
        }
      }
    }
    return out;
  }

  std::string logDir_;
  std::map<std::string, size_t> seen_;
};

}  // namespace addon_test
