// Reads back what the dispatcher logged (components "NativeBridge" and
// "CEF") since a mark, as "LEVEL component: message".
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace addon_test {

class GuiLogReader {
 public:
  explicit GuiLogReader(std::string logDir) : logDir_(std::move(logDir)) {}

  void mark() { seen_ = countLines(); }

  std::vector<std::string> sinceMark() const { return read(seen_); }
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
  // "<date> <time>,<ms> [tid] LEVEL Component - message"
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
    std::sort(days.begin(), days.end());
    for (const auto& day : days) {
      for (const char* file : {"native-bridge.log", "app.log"}) {
        const std::string path = (day / file).string();
        const auto skipped = skip.find(path);
        size_t n = 0;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) {
          if (counts) ++(*counts)[path];
          if (skipped != skip.end() && n++ < skipped->second) continue;
          for (const char* component : {"NativeBridge", "CEF"}) {
            const std::string tag = std::string(" ") + component + " - ";
            const size_t at = line.find(tag);
            const size_t levelStart = at == std::string::npos ? at : line.rfind("] ", at);
            if (levelStart == std::string::npos) continue;
            std::string level = line.substr(levelStart + 2, at - levelStart - 2);
            while (!level.empty() && level.back() == ' ') level.pop_back();
            out.push_back(level + " " + component + ": " + line.substr(at + tag.size()));
            break;
          }
        }
      }
    }
    return out;
  }

  std::string logDir_;
  std::map<std::string, size_t> seen_;
};

}  // namespace addon_test
