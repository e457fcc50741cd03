// Finds the Chinese texts written in the program's source, so the tests can hold the English
// catalog to whatever the code can say, not to a list someone keeps by hand.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrin::test {

struct SourceText {
  std::string text;   // the literal's value; adjacent literals are joined as the compiler joins them
  std::string where;  // "file:line" of its first piece
};

// The string literals of C++ source that hold Han characters; comments and character literals
// are skipped.
std::vector<SourceText> hanLiterals(std::string_view source, std::string_view fileName);

// hanLiterals of every C++ file under the given folders of `root`.
std::vector<SourceText> hanLiteralsUnder(const std::string& root, const std::vector<std::string>& folders);

}  // namespace tavrin::test
