#include "i18n/source_messages.hpp"

#include <algorithm>
#include <filesystem>

#include "manager/i18n/localize.hpp"
#include "support/temp_dir.hpp"

namespace tavrin::test {
namespace {

bool isIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

class Scanner {
 public:
  Scanner(std::string_view src, std::string_view fileName) : src_(src), file_(fileName) {}

  std::vector<SourceText> run() {
    while (pos_ < src_.size()) {
      if (skipComment()) continue;
      char c = src_[pos_];
      if (c == '"') {
        readLiteralRun();
      } else if (c == '\'' && (pos_ == 0 || !isIdentChar(src_[pos_ - 1]))) {
        skipCharLiteral();  // a quote after a digit is a digit separator (1'000), not a literal
      } else {
        advance();
      }
    }
    return std::move(found_);
  }

 private:
  void advance(std::size_t n = 1) {
    for (std::size_t i = 0; i < n && pos_ < src_.size(); ++i) {
      if (src_[pos_++] == '\n') ++line_;
    }
  }

  bool skipComment() {
    if (src_.compare(pos_, 2, "//") == 0) {
      while (pos_ < src_.size() && src_[pos_] != '\n') advance();
      return true;
    }
    if (src_.compare(pos_, 2, "/*") == 0) {
      std::size_t end = src_.find("*/", pos_ + 2);
      advance(end == std::string_view::npos ? src_.size() - pos_ : end + 2 - pos_);
      return true;
    }
    return false;
  }

  void skipBlanksAndComments() {
    while (pos_ < src_.size()) {
      if (skipComment()) continue;
      if (std::isspace(static_cast<unsigned char>(src_[pos_])) == 0) return;
      advance();
    }
  }

  // One literal at pos_ (which is its opening quote); an R before the quote makes it raw.
  std::string readLiteral() {
    const bool raw = pos_ > 0 && src_[pos_ - 1] == 'R' &&
                     (pos_ < 2 || !isIdentChar(src_[pos_ - 2]) || (pos_ >= 3 && src_.substr(pos_ - 3, 2) == "u8"));
    advance();
    std::string value;
    if (raw) {
      const std::size_t open = std::min(src_.find('(', pos_), src_.size());
      const std::string close = ")" + std::string(src_.substr(pos_, open - pos_)) + "\"";
      const std::size_t end = std::min(src_.find(close, open), src_.size());
      if (open < end) value = src_.substr(open + 1, end - open - 1);
      advance(std::min(end + close.size(), src_.size()) - pos_);
      return value;
    }
    while (pos_ < src_.size() && src_[pos_] != '"' && src_[pos_] != '\n') {
      if (src_[pos_] == '\\' && pos_ + 1 < src_.size()) {
        char e = src_[pos_ + 1];
        value.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
        advance(2);
        continue;
      }
      value.push_back(src_[pos_]);
      advance();
    }
    advance();  // the closing quote
    return value;
  }

  void readLiteralRun() {
    const int firstLine = line_;
    std::string value = readLiteral();
    for (;;) {
      const std::size_t save = pos_;
      const int saveLine = line_;
      skipBlanksAndComments();
      if (pos_ < src_.size() && src_[pos_] == '"') {
        value += readLiteral();
        continue;
      }
      pos_ = save;
      line_ = saveLine;
      break;
    }
    if (containsHan(value)) found_.push_back({std::move(value), std::string(file_) + ":" + std::to_string(firstLine)});
  }

  void skipCharLiteral() {
    advance();
    while (pos_ < src_.size() && src_[pos_] != '\'' && src_[pos_] != '\n') advance(src_[pos_] == '\\' ? 2 : 1);
    advance();
  }

  std::string_view src_;
  std::string_view file_;
  std::size_t pos_ = 0;
  int line_ = 1;
  std::vector<SourceText> found_;
};

bool isCxxSource(const std::filesystem::path& p) {
  const std::string ext = p.extension().string();
  return ext == ".cpp" || ext == ".hpp" || ext == ".h" || ext == ".cc";
}

}  // namespace

std::vector<SourceText> hanLiterals(std::string_view source, std::string_view fileName) {
  return Scanner(source, fileName).run();
}

std::vector<SourceText> hanLiteralsUnder(const std::string& root, const std::vector<std::string>& folders) {
  namespace fs = std::filesystem;
  std::vector<SourceText> all;
  for (const std::string& folder : folders) {
    const fs::path base = fs::path(root) / folder;
    std::error_code ec;
    if (!fs::is_directory(base, ec)) continue;
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(base, ec)) {
      if (entry.is_regular_file(ec) && isCxxSource(entry.path())) files.push_back(entry.path());
    }
    std::ranges::sort(files);
    for (const fs::path& file : files) {
      auto found = hanLiterals(readFile(file.string()), fs::relative(file, root, ec).string());
      std::ranges::move(found, std::back_inserter(all));
    }
  }
  return all;
}

}  // namespace tavrin::test
