// The shell side of tab completion: the directive bits a completion request answers with, and
// the writers of the bash, zsh, fish and PowerShell scripts that turn those answers into each
// shell's completion list.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/io/io.h"

namespace cmd::larkspire::cli::ffcomplete::compshell {

// A bit set sent after the candidates; the scripts act on each bit.
using ShellCompDirective = int;
inline constexpr ShellCompDirective ShellCompDirectiveDefault = 0;
inline constexpr ShellCompDirective ShellCompDirectiveError = 1;          // offer nothing
inline constexpr ShellCompDirective ShellCompDirectiveNoSpace = 2;        // no blank after the word
inline constexpr ShellCompDirective ShellCompDirectiveNoFileComp = 4;     // no file-name fallback
inline constexpr ShellCompDirective ShellCompDirectiveFilterFileExt = 8;  // candidates: extensions
inline constexpr ShellCompDirective ShellCompDirectiveFilterDirs = 16;    // directories only
inline constexpr ShellCompDirective ShellCompDirectiveKeepOrder = 32;     // do not sort

// The names of the set bits, lowest first, joined by " | ".
std::string DirectiveString(ShellCompDirective d);

// Each writes the shell's script for the program name, the request text that asks the program
// for candidates, and (fish, PowerShell) the name made safe for shell variables and functions.
base::Error ScriptBash(base::io::Writer& w, std::string_view name, std::string_view compCmd);
base::Error ScriptZsh(base::io::Writer& w, std::string_view name, std::string_view compCmd);
base::Error ScriptFish(base::io::Writer& w, std::string_view varName, std::string_view name,
                       std::string_view compCmd);
base::Error ScriptPowershell(base::io::Writer& w, std::string_view name, std::string_view varName,
                             std::string_view compCmd);

}  // namespace cmd::larkspire::cli::ffcomplete::compshell
