// Quoting one argument of a command line, by the rules of the program that reads it back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrin::desktop {

// The Windows command-line rules (as the C runtime splits a command line): an argument with a
// blank, a tab or a quote, or an empty one, goes in quotes; a quote is preceded by a backslash,
// and backslashes that end up before a quote are doubled.
std::string windowsQuoted(std::string_view arg);
// A program and its arguments as one Windows command line, each quoted so.
std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args);

// The freedesktop Exec= rules: an argument with a reserved character goes in quotes, inside which
// the quote, backquote, dollar sign and backslash take a backslash; "%" is written "%%".
std::string desktopEntryQuoted(std::string_view arg);

// The form the start-at-logon entry of this system reads.
std::string startupQuoted(std::string_view arg);

}  // namespace tavrin::desktop
