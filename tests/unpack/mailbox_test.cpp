// The mailbox reader's temporary pieces: every message is unpacked from exactly its own bytes,
// whatever the sizes of the messages before it, the reader's block and line-piece boundaries,
// and whatever already lies at the pieces' names.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "testing.h"

namespace ts = testing_support;
namespace fs = std::filesystem;

namespace {

using Files = std::map<std::string, std::string>;

// Messages up to this size are unpacked from memory; a larger one goes to its piece file.
constexpr std::size_t piece_in_memory = 4 * 1024 * 1024;

Files read_all(const fs::path& dir) {
  Files files;
  for (const auto& name : ts::list_dir(dir)) {
    const fs::path p = dir / name;
    files[name] = fs::is_symlink(p) ? "<link>" : ts::read_file(p);
  }
  return files;
}

struct Mailbox {
  std::string text;
  Files want;  // what the unpacked messages leave in the directory
};

// A line of `n` bytes of filler text (no line end), never starting a "From " or "begin " line.
std::string filler(std::mt19937& rng, std::size_t n) {
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz ,.";
  std::string s(n, 'x');
  std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
  for (std::size_t i = 1; i < n; ++i) s[i] = letters[pick(rng)];
  return s;
}

// One message body of random lines: short and long ones (around the reader's 1023-byte line
// pieces, and longer than its 65534-byte block), NUL bytes, empty lines, "From " lines that
// follow text (so they stay text) and over-long lines that begin with a CR before a "From " line.
std::string random_body(std::mt19937& rng, std::size_t target) {
  std::string body = "x\n";
  std::uniform_int_distribution<int> kind(0, 9);
  while (body.size() < target) {
    switch (kind(rng)) {
      case 0:
        body += filler(rng, 1015 + rng() % 20) + "\n";
        break;
      case 1:
        body += filler(rng, 60000 + rng() % 80000) + "\n";
        break;
      case 2:
        body += std::string("nul\0in\0the\0line\n", 16);
        break;
      case 3:
        body += "\nafter an empty line\n";
        break;
      case 4:
        body += "From somebody@example.org in the text\n";
        break;
      case 5:
        body += "\r" + filler(rng, 1100 + rng() % 200) + "\nFrom not a separator\n";
        break;
      default:
        body += filler(rng, 1 + rng() % 120) + "\n";
        break;
    }
  }
  return body;
}

std::string as_text(std::string s) {
  for (char& c : s) {
    if (c == '\0') c = ' ';  // the text decoder hands out a space for a NUL byte
  }
  return s;
}

Mailbox random_mailbox(unsigned seed) {
  std::mt19937 rng(seed);
  Mailbox m;
  const int count = 12 + static_cast<int>(rng() % 12);
  for (int i = 0; i < count; ++i) {
    // sizes that both grow and shrink from one message to the next, now and then around the
    // size a message may have in memory
    const unsigned roll = rng() % 12;
    const std::size_t target = roll == 0  ? piece_in_memory - 70000 + rng() % 140000
                               : roll < 4 ? 200000 + rng() % 300000
                                          : rng() % 3000;
    const std::string name = "m" + std::to_string(i) + ".txt";
    std::string body = random_body(rng, target);
    if (i + 1 < count) body += "\n";  // the empty line before the next "From " line
    m.text += "From sender" + std::to_string(i) + "@example.org Mon Jan  1 00:00:00 2024\n";
    m.text += "Subject: " + std::to_string(i) + "\nContent-Type: text/plain; name=" + name +
              "\n\n" + body;
    m.want[name] = as_text(body);
  }
  return m;
}

}  // namespace

TEST(MailboxPieces, every_message_gets_exactly_its_own_bytes) {
  for (const unsigned seed : {1u, 2u, 3u, 4u}) {
    const Mailbox m = random_mailbox(seed);
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, std::vector<std::string>{"--overwrite"}}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + (extra.empty() ? "" : " --overwrite"));
      ts::ScratchDir dir;
      const fs::path in = dir / "in.mbox";
      const fs::path out = dir / "out";
      fs::create_directory(out);
      ts::write_file(in, m.text);
      std::vector<std::string> args = {"-i", in.string(), "-d", out.string(), "--mailbox"};
      args.insert(args.end(), extra.begin(), extra.end());
      const auto r = ts::run_mailvex(args);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      const Files got = read_all(out);
      EXPECT_EQ(got.size(), m.want.size());  // no temporary piece stays behind
      for (const auto& [name, content] : m.want) {
        const auto it = got.find(name);
        ASSERT_NE(it, got.end()) << name;
        EXPECT_TRUE(it->second == content)
            << name << ": " << it->second.size() << " bytes, want " << content.size();
      }
    }
  }
}

TEST(MailboxPieces, entries_at_later_piece_names_are_left_alone) {
  // Three messages: the reader's pieces are numbered 000 to 003 (the mailbox starts with a From
  // line, so piece 000 is empty). Small messages never touch the pieces' names; large ones are
  // written to piece files, which never replace an entry with unique names on.
  const auto make_mailbox = [](std::size_t body_size, Files& want) {
    std::string mailbox;
    for (int i = 0; i < 3; ++i) {
      const std::string name = "m" + std::to_string(i) + ".txt";
      std::string body;
      while (body.size() < body_size) body += std::string(99, static_cast<char>('a' + i)) + "\n";
      mailbox += "From x\nContent-Type: text/plain; name=" + name + "\n\n" + body + "\n";
      want[name] = body + "\n";
    }
    return mailbox;
  };
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool link;          // a symbolic link at piece 002's name, else a regular file
    bool large;         // messages too large to be held in memory
    bool entries_stay;  // the entries at the pieces' names are still there afterwards
  };
  const Case cases[] = {
      {"unique names, a file in the way", {}, false, true, true},
      {"unique names, a dangling link in the way", {}, true, true, true},
      {"overwrite, a file in the way", {"--overwrite"}, false, true, false},
      {"overwrite, a link in the way", {"--overwrite"}, true, true, false},
      {"small messages, overwrite, a file in the way", {"--overwrite"}, false, false, true},
      {"small messages, overwrite, a link in the way", {"--overwrite"}, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Files want;
    const std::string mailbox = make_mailbox(c.large ? piece_in_memory : 100, want);
    ts::ScratchDir dir;
    const fs::path out = dir / "out";
    fs::create_directory(out);
    const fs::path target = dir / "target";
    ts::write_file(dir / "in.mbox", mailbox);
    ts::write_file(out / "tmp.email001.mailpack", "mine 1\n");
    if (c.link) {
      fs::create_symlink(target, out / "tmp.email002.mailpack");
    } else {
      ts::write_file(out / "tmp.email002.mailpack", "mine 2\n");
    }
    std::vector<std::string> args = {"-i", (dir / "in.mbox").string(), "-d", out.string(),
                                     "--mailbox"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = ts::run_mailvex(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    Files expected = want;
    if (c.entries_stay) {
      expected["tmp.email001.mailpack"] = "mine 1\n";
      expected["tmp.email002.mailpack"] = c.link ? "<link>" : "mine 2\n";
    }
    EXPECT_TRUE(read_all(out) == expected);
    EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "written through the link";
  }
}
