/*
 * Unpacks a compressed script template, fills in its numbered placeholders and writes the result
 * in one call. The four script functions differ only in the template and in the order of the
 * values they pass to write, which appends the directive numbers, then runs gunzip and fill. The
 * templates refer to values by position, so that order is a contract with them. DirectiveString
 * stands apart and turns a directive into text for messages.
 */
#include "cmd/larkspire/cli/ffcomplete/compshell/compshell.h"

#include <zlib.h>

#include <cstdint>
#include <span>
#include <vector>

#include "base/format.h"

namespace cmd::larkspire::cli::ffcomplete::compshell {

// The gzip-compressed templates, generated from templates/ at build time.
extern const std::span<const uint8_t> kBashTemplate, kZshTemplate, kFishTemplate,
    kPowershellTemplate;

namespace {

// Adding 16 to the window bits makes zlib accept the gzip format only. Every path after a
// successful init must reach inflateEnd, which frees zlib's state.
base::Result<std::string> gunzip(std::span<const uint8_t> gz) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
    return base::Unexpected(base::NewError("inflate init failed"));
  z.next_in = const_cast<Bytef*>(gz.data());
  z.avail_in = uInt(gz.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // When the input runs out before the stream ends, inflate can make no progress and returns an
    // error code, so a cut-off template ends the loop here instead of spinning.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string msg = z.msg ? z.msg : "truncated data";
      inflateEnd(&z);
      return base::Unexpected(base::NewError(msg));
    }
    // avail_out is the space left over: 384 left of 16384 means 16000 new bytes.
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

// Replaces each "@@N@@" of the template by the N-th value (1-based).
std::string fill(std::string_view tmpl, const std::vector<std::string>& values) {
  // One pass, so an inserted value is never searched for placeholders itself. Anything that is not
  // one or two digits in range stays as text.
  std::string out;
  out.reserve(tmpl.size());
  for (size_t i = 0; i < tmpl.size();) {
    if (tmpl.substr(i, 2) == "@@") {
      size_t e = tmpl.find("@@", i + 2);
      if (e != std::string_view::npos && e > i + 2 && e - i - 2 <= 2) {
        std::string_view num = tmpl.substr(i + 2, e - i - 2);
        size_t n = 0;
        bool digits = true;
        for (char c : num) {
          digits = digits && c >= '0' && c <= '9';
          // A non-digit makes n meaningless, but digits is then false and n goes unused.
          n = n * 10 + size_t(c - '0');
        }
        if (digits && n >= 1 && n <= values.size()) {
          out += values[n - 1];
          i = e + 2;
          continue;
        }
      }
    }
    // Moves on by one character, not two, so "@@@1@@" still yields "@" followed by the first
    // value.
    out += tmpl[i++];
  }
  return out;
}

base::Error write(base::io::Writer& w, std::span<const uint8_t> gz,
                  std::vector<std::string> values) {
  // The six numbers follow the caller's values: placeholders 3 to 8 for bash and zsh, which pass
  // two values, and 4 to 9 for fish and PowerShell, which pass three. One more caller value would
  // shift them all.
  for (ShellCompDirective d :
       {ShellCompDirectiveError, ShellCompDirectiveNoSpace, ShellCompDirectiveNoFileComp,
        ShellCompDirectiveFilterFileExt, ShellCompDirectiveFilterDirs, ShellCompDirectiveKeepOrder})
    values.push_back(std::to_string(d));
  auto t = gunzip(gz);
  if (!t) return base::Errorf("decompressing script: %w", t.error());
  return w.WriteString(fill(*t, values)).err;
}

}  // namespace

std::string DirectiveString(ShellCompDirective d) {
  // Six bits are defined, so valid values run from 0 to 63.
  if (d >= 64 || d < 0) return base::Sprintf("ERROR: unexpected ShellCompDirective value: %d", d);
  if (d == 0) return "ShellCompDirectiveDefault";
  // Entry b names bit 1 << b, so the order must follow the constants. 6 has bits 1 and 2 set and
  // gives "ShellCompDirectiveNoSpace | ShellCompDirectiveNoFileComp".
  static constexpr std::string_view kNames[] = {
      "ShellCompDirectiveError",      "ShellCompDirectiveNoSpace",
      "ShellCompDirectiveNoFileComp", "ShellCompDirectiveFilterFileExt",
      "ShellCompDirectiveFilterDirs", "ShellCompDirectiveKeepOrder"};
  std::string out;
  for (int b = 0; b < 6; b++)
    if (d & (1 << b)) out += (out.empty() ? "" : " | ") + std::string(kNames[b]);
  return out;
}

base::Error ScriptBash(base::io::Writer& w, std::string_view name, std::string_view compCmd) {
  return write(w, kBashTemplate, {std::string(name), std::string(compCmd)});
}
base::Error ScriptZsh(base::io::Writer& w, std::string_view name, std::string_view compCmd) {
  return write(w, kZshTemplate, {std::string(name), std::string(compCmd)});
}
base::Error ScriptFish(base::io::Writer& w, std::string_view varName, std::string_view name,
                       std::string_view compCmd) {
  // The variable name is value 1 and the program name value 2 here; PowerShell has them the other
  // way round.
  return write(w, kFishTemplate, {std::string(varName), std::string(name), std::string(compCmd)});
}
base::Error ScriptPowershell(base::io::Writer& w, std::string_view name, std::string_view varName,
                             std::string_view compCmd) {
  return write(w, kPowershellTemplate,
               {std::string(name), std::string(varName), std::string(compCmd)});
}

}  // namespace cmd::larkspire::cli::ffcomplete::compshell
