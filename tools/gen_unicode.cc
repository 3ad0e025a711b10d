// gen_unicode UnicodeData.txt CaseFolding.txt OUT.cc
//
// Writes src/core/unicode_tables.cc, the Unicode printability table that
// src/core/unicode.cc searches.  The file is committed, so that what the
// binary prints does not depend on the Unicode data of the machine that
// built it; the test UnicodeTablesRegenerate checks that it is what this
// generator makes of the installed data (Debian's unicode-data package).
// To renew it after that package has changed, from the source tree:
//   gen_unicode /usr/share/unicode/{UnicodeData,CaseFolding}.txt src/core/unicode_tables.cc
// The table:
//   kPrintRanges  sorted, merged, disjoint [lo, hi] ranges of the code points
//                 whose general category is L*, M*, N*, P* or S*.
// CaseFolding.txt gives the Unicode version named in the file's first line.
// (The few case mappings into ASCII that unicode.cc needs are written out
// there; the test checks them against the same two files.)
// UnicodeData.txt lists large blocks as a "<..., First>" line followed by a
// "<..., Last>" line; every code point between them shares the category.
// Any malformed input line stops the generator with status 1, so a broken
// database never yields silently wrong tables.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Range {
  uint32_t lo, hi;
};

[[noreturn]] void die(const std::string& what) {
  std::cerr << "gen_unicode: " << what << "\n";
  std::exit(1);
}

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, sep)) fields.push_back(field);
  if (!line.empty() && line.back() == sep) fields.push_back("");
  return fields;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

uint32_t hex(const std::string& text, const std::string& line) {
  std::string t = trim(text);
  if (t.empty() || t.size() > 6) die("bad code point in: " + line);
  uint32_t v = 0;
  for (char c : t) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else
      die("bad code point in: " + line);
    v = v * 16 + static_cast<uint32_t>(d);
  }
  if (v > 0x10FFFF) die("code point out of range in: " + line);
  return v;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool printableCategory(const std::string& cat) {
  if (cat.size() != 2) return false;
  char major = cat[0];
  return major == 'L' || major == 'M' || major == 'N' || major == 'P' || major == 'S';
}

void readUnicodeData(const char* path, std::vector<Range>* print) {
  std::ifstream in(path);
  if (!in) die(std::string("cannot open ") + path);
  std::string line;
  bool pendingFirst = false;
  uint32_t firstCode = 0;
  std::string firstCat;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> f = split(line, ';');
    if (f.size() != 15) die("expected 15 fields in: " + line);
    uint32_t code = hex(f[0], line);
    const std::string& name = f[1];
    const std::string& cat = f[2];
    uint32_t lo = code;
    if (pendingFirst) {
      if (!endsWith(name, ", Last>") || cat != firstCat || code < firstCode) {
        die("range start without matching end before: " + line);
      }
      lo = firstCode;
      pendingFirst = false;
    } else if (endsWith(name, ", First>")) {
      pendingFirst = true;
      firstCode = code;
      firstCat = cat;
      continue;
    }
    if (printableCategory(cat)) {
      if (!print->empty() && print->back().hi >= lo) die("lines out of order at: " + line);
      if (!print->empty() && print->back().hi + 1 == lo) {
        print->back().hi = code;
      } else {
        print->push_back({lo, code});
      }
    }
  }
  if (pendingFirst) die("range start without end at end of file");
  if (print->empty()) die(std::string("no data in ") + path);
}

// The Unicode version from the first line of CaseFolding.txt
// ("# CaseFolding-15.0.0.txt"); UnicodeData.txt names no version of its own.
std::string readVersion(const char* path) {
  std::ifstream in(path);
  if (!in) die(std::string("cannot open ") + path);
  std::string line;
  const std::string prefix = "# CaseFolding-", suffix = ".txt";
  if (!std::getline(in, line) || line.compare(0, prefix.size(), prefix) != 0 ||
      !endsWith(line, suffix) || line.size() == prefix.size() + suffix.size()) {
    die(std::string("no version line at the start of ") + path);
  }
  return line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
}

// Writes the table of ranges, eight to a line.
void writeRanges(std::ostream& out, const char* name, const std::vector<Range>& ranges) {
  constexpr int kPerLine = 8;
  out << "extern const CodeRange " << name << "[] = {\n";
  int n = 0;
  for (const Range& r : ranges) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{0x%X, 0x%X},", r.lo, r.hi);
    out << (n % kPerLine == 0 ? "    " : " ") << buf;
    if (++n % kPerLine == 0) out << "\n";
  }
  if (n % kPerLine != 0) out << "\n";
  out << "};\nextern const std::size_t " << name << "Size = " << ranges.size() << ";\n\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) die("usage: gen_unicode UnicodeData.txt CaseFolding.txt OUT.cc");
  std::vector<Range> print;
  readUnicodeData(argv[1], &print);
  const std::string version = readVersion(argv[2]);

  // Written to a temporary name and renamed, so an interrupted run never
  // leaves a truncated table that the build would then consider current.
  std::string tmp = std::string(argv[3]) + ".tmp";
  {
    std::ofstream out(tmp);
    if (!out) die("cannot create " + tmp);
    out << "// The Unicode printability table of core/unicode.cc, for Unicode " << version << ".\n"
        << "// Generated by tools/gen_unicode.cc from UnicodeData.txt and CaseFolding.txt; do not "
           "edit.\n"
        << "#include \"core/unicode_tables.h\"\n\n"
        << "namespace ferro::unicode::detail {\n\n";
    writeRanges(out, "kPrintRanges", print);
    out << "}  // namespace ferro::unicode::detail\n";
    out.flush();
    if (!out) die("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), argv[3]) != 0) die("cannot rename " + tmp);
  return 0;
}
