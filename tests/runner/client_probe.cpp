// A stand-in for the desktop client's process, for tests that depend on where
// the client's executable lives and whose user it runs as. Built from the
// client's own catalogue and staging code; prints one line per answer:
//   applications     one "path<TAB>name" line per record, then "end"
//   records          one "path<TAB>name<TAB>directory|file<TAB>icon<TAB>bundle id"
//                    line per record, then "end"
//   resolve PATH     "path<TAB>name<TAB>directory|file", or "error:TEXT"
//   paths            ExecutablePath(), then HelperPath()
//   stage N          N calls of StageHelper sharing one staging directory,
//                    one line each; then waits for the line "cleanup" (or the
//                    end of input), removes the staged copy, prints "removed";
//                    each line "again" before that stages once more
#include <iostream>
#include <stdexcept>
#include <string>

#include "runner/applications.h"

using namespace app_traffic;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string command = argv[1];
  if (command == "applications") {
    for (const auto& record : Applications()) std::cout << record.path << '\t' << record.name << '\n';
    std::cout << "end" << std::endl;
  } else if (command == "records") {
    for (const auto& record : Applications()) {
      std::cout << record.path << '\t' << record.name << '\t' << (record.directory ? "directory" : "file") << '\t'
                << record.icon << '\t' << record.bundleId << '\n';
    }
    std::cout << "end" << std::endl;
  } else if (command == "resolve" && argc == 3) {
    try {
      auto record = ResolveApplication(argv[2]);
      std::cout << record.path << '\t' << record.name << '\t' << (record.directory ? "directory" : "file") << std::endl;
    } catch (const std::exception& e) {
      std::cout << "error:" << e.what() << std::endl;
    }
  } else if (command == "paths") {
    std::cout << ExecutablePath() << '\n' << HelperPath() << std::endl;
  } else if (command == "stage" && argc == 3) {
    std::string staged;
    for (int i = 0, n = std::stoi(argv[2]); i < n; ++i) {
      try {
        std::cout << StageHelper(staged) << std::endl;
      } catch (const std::exception& e) {
        std::cout << "error:" << e.what() << std::endl;
      }
    }
    std::string line;
    while (std::getline(std::cin, line) && line != "cleanup") {
      if (line != "again") continue;
      try {
        std::cout << StageHelper(staged) << std::endl;
      } catch (const std::exception& e) {
        std::cout << "error:" << e.what() << std::endl;
      }
    }
    RemoveStagedHelper(staged);
    std::cout << "removed" << std::endl;
  } else {
    return 2;
  }
  return 0;
}
