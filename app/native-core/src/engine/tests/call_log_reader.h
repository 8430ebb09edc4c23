// Reads the "ActiveCall" lines that the engine wrote to sip.log since a mark,
// as "LEVEL message" ("INFO Call audio wired (mic->call->speaker) slot=0").
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace engine_test {

class CallLogReader {
 public:
  explicit CallLogReader(std::string logDir) : logDir_(std::move(logDir)) {}

  // Forgets every line written so far.
  void mark() { seen_ = allLines().size(); }

  // "ActiveCall" lines since the mark.
  std::vector<std::string> sinceMark() const {
    const std::vector<std::string> all = allLines();
    std::vector<std::string> out;
    for (size_t i = seen_; i < all.size(); ++i) {
      const std::string& line = all[i];
      const size_t at = line.find(" ActiveCall - ");
      if (at == std::string::npos) continue;
      // "<date> <time>,<ms> [tid] LEVEL ActiveCall - message"
      const size_t levelStart = line.rfind("] ", at);
      if (levelStart == std::string::npos) continue;
      std::string level = line.substr(levelStart + 2, at - levelStart - 2);
      while (!level.empty() && level.back() == ' ') level.pop_back();
      out.push_back(level + " " + line.substr(at + 14));
    }
    return out;
  }

  // Lines since the mark that begin with prefix ("WARN Local call ...").
  std::vector<std::string> sinceMarkStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& l : sinceMark())
      if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
    return out;
  }

 private:
  std::vector<std::string> allLines() const {
    std::vector<std::string> out;
    std::error_code ec;
    std::vector<std::filesystem::path> days;
    for (const auto& d : std::filesystem::directory_iterator(logDir_, ec)) days.push_back(d.path());
    std::sort(days.begin(), days.end());
    for (const auto& day : days) {
      std::ifstream in(day / "sip.log");
      for (std::string line; std::getline(in, line);) out.push_back(line);
    }
    return out;
  }

  std::string logDir_;
  size_t seen_ = 0;
};

}  // namespace engine_test
