// The free-name search remembers where it ended for each name; whatever the run does between
// searches (writing the files, removing or renaming any of them, as --no-nameless and the
// mailbox reader do), and whatever else appears in the directory, every name it hands out must be
// the one a plain walk from counter 1 gives, whether the search only looks or creates the file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "output/output_dir.h"
#include "testing.h"

using namespace mailvex;

namespace {

using testing_support::ScratchDir;
using testing_support::write_file;

bool taken(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

struct Wanted {
  std::string name;
  std::string stem;  // the name split where the counter goes in by the infix method
  std::string ext;
};

// The counter name, cut to the 127 characters of the name buffer by shortening the stem (names
// here are ASCII and their extension always fits).
std::string candidate(const Wanted& w, int method, int n) {
  const std::string c = std::to_string(n);
  const std::size_t room = 127 - c.size() - 1;
  const std::string stem = w.stem.substr(0, std::min(w.stem.size(), room - w.ext.size()));
  if (method == 2) return c + "_" + stem + w.ext;
  if (method == 3 || w.ext.empty()) return stem + w.ext + "_" + c;
  return stem + "_" + c + w.ext;
}

std::string walk_from_one(const std::string& dir, const Wanted& w, int method) {
  if (!taken(dir + "/" + w.name)) return w.name;
  int n = 1;
  while (taken(dir + "/" + candidate(w, method, n))) ++n;
  return candidate(w, method, n);
}

TEST(FreeName, names_stay_those_of_a_walk_from_one_whatever_is_removed) {
  const std::string long_stem(124, 'L');  // counter names of it are cut to fit
  const Wanted names[] = {{"same.txt", "same", ".txt"},
                          {"noext", "noext", ""},
                          {"a.b.c", "a.b", ".c"},
                          {long_stem + ".gz", long_stem, ".gz"}};
  for (const bool create : {false, true}) {
    for (const int method : {1, 2, 3}) {
      for (unsigned seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE(testing::Message()
                     << (create ? "create" : "look") << " method " << method << " seed " << seed);
        const output::NamingOptions options;
        output::OutputDir outputs{options};
        ScratchDir dir;
        const std::string d = dir.str();
        std::mt19937 rng(seed * 31 + static_cast<unsigned>(method));
        std::vector<std::string> written;  // files the "run" made, any of which it may remove
        int renamed = 0;
        for (int step = 0; step < 500; ++step) {
          const unsigned roll = rng() % 16;
          if (roll < 3 && !written.empty()) {
            const std::size_t i = rng() % written.size();
            const std::string path = d + "/" + written[i];
            if (roll == 2) {
              const std::string away = d + "/moved" + std::to_string(renamed++);
              ASSERT_EQ(std::rename(path.c_str(), away.c_str()), 0);
            } else {
              ASSERT_EQ(std::remove(path.c_str()), 0);
            }
            outputs.released(path.c_str());
            written.erase(written.begin() + static_cast<long>(i));
            continue;
          }
          const Wanted& w = names[rng() % 4];
          if (roll == 3) {
            // something else puts a file at a counter name, handed out or not yet
            write_file(dir / candidate(w, method, 1 + static_cast<int>(rng() % 12)), "outsider");
            continue;
          }
          const std::string want = walk_from_one(d, w, method);
          std::array<char, 128> buf{};
          std::snprintf(buf.data(), buf.size(), "%s", w.name.c_str());
          if (create) {
            output::OutputFile file = outputs.create_unique(d.c_str(), buf.data(), method);
            ASSERT_TRUE(file) << "step " << step;
          } else {
            ASSERT_EQ(outputs.make_unique(d.c_str(), buf.data(), method), 0);
          }
          ASSERT_EQ(std::string(buf.data()), want) << "step " << step;
          if (roll != 4) {  // now and then the name is not used after all
            write_file(dir / want, "part");
            written.push_back(want);
          } else if (create) {
            ASSERT_EQ(std::remove((d + "/" + want).c_str()), 0);  // gone without a word
          }
        }
      }
    }
  }
}

}  // namespace
