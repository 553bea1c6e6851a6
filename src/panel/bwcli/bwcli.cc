#include "panel/bwcli/bwcli.h"

#include <algorithm>
#include <array>
#include <memory>

#include "panel/bwcli/panelup.h"
#include "panel/bwcli/profiles.h"
#include "panel/bwconfig/bwconfig.h"
#include "panel/bwconfig/doclinks.h"

#ifndef LK_ENGINE_DOC_DOMAINS
#define LK_ENGINE_DOC_DOMAINS "larkspire.com", "larkspire.io", "larkspire.net"
#endif

namespace panel::bwcli {
namespace {

using cmd::larkspire::cli::Command;

constexpr std::array<std::string_view, 3> kDocDomains = {LK_ENGINE_DOC_DOMAINS};

struct Pair {
  std::string_view from, to;
};
constexpr Pair kPairs[] = {{"larkspired", "ostreld"}, {"Larkspire", "Ostrel"},
                           {"larkspire", "ostrel"},   {"LARKSPIRE", "OSTREL"},
                           {"larknet", "Network"},    {"Larknet", "Network"}};

using bwconfig::doclinks::WordChar;

bool vowel(char c) {
  switch (c | 0x20) {
    case 'a':
    case 'e':
    case 'i':
    case 'o':
    case 'u':
      return true;
    default:
      return false;
  }
}

// Makes the article that out ends with ("a " or "an ", as a word) fit the word that follows.
void fixArticle(std::string& out, std::string_view next) {
  if (next.empty() || !out.ends_with(' ')) return;
  const size_t end = out.size() - 1;
  size_t start = end;
  while (start > 0 && WordChar(out[start - 1])) start--;
  const std::string_view word = std::string_view(out).substr(start, end - start);
  const bool an = vowel(next.front());
  if ((word == "a" || word == "A") && an) out.insert(end, "n");
  if ((word == "an" || word == "An") && !an) out.erase(end - 1, 1);
}

void visit(Command& c, bool isRoot) {
  c.Name = Rebrand(c.Name);
  c.ShortUsage = Rebrand(c.ShortUsage);
  c.ShortHelp = Rebrand(c.ShortHelp);
  c.LongHelp = Rebrand(c.LongHelp);
  if (c.Flags) {
    for (auto* f : c.Flags->Sorted()) {
      f->Usage = Rebrand(f->Usage);
      if (f->DefValue.find_first_of("/\\") == std::string::npos) f->DefValue = Rebrand(f->DefValue);
    }
  }
  if (isRoot) {
    static constexpr std::string_view kWithheld[] = {
        "appc-routes", "bugreport", "cert",     "configure", "drive",
        "funnel",      "id-token",  "licenses", "lock",      "serve",
        "service",     "syspolicy", "systray",  "update",    "web"};
    std::erase_if(c.Subcommands, [](const auto& s) {
      return std::find(std::begin(kWithheld), std::end(kWithheld), s->Name) != std::end(kWithheld);
    });
  }
  for (auto& s : c.Subcommands) visit(*s, false);
}

// Points the product client at the path, then sets the wrapped value.
class socketValue final : public cmd::larkspire::cli::Value {
 public:
  explicit socketValue(std::unique_ptr<Value> v) : v_(std::move(v)) {}
  base::Error Set(std::string_view text) override {
    productClient().Socket = std::string(text);
    productClient().UseSocketOnly = true;
    return v_->Set(text);
  }
  std::string String() const override { return v_->String(); }

 private:
  std::unique_ptr<Value> v_;
};

}  // namespace

client::local::Client& productClient() {
  static client::local::Client c;
  return c;
}

std::string CLIDocsURL() { return std::string(bwconfig::kBuiltinPanelURL) + "/docs/cli"; }

std::string Rebrand(std::string_view s) {
  const std::string linked = bwconfig::doclinks::ReplaceLinks(s, CLIDocsURL(), kDocDomains);
  std::string out;
  out.reserve(linked.size());
  const std::string_view l = linked;
  for (size_t i = 0; i < l.size();) {
    // Every old word begins with an "l" or "L".
    size_t next = l.find_first_of("lL", i);
    if (next == std::string_view::npos) next = l.size();
    out.append(l.substr(i, next - i));
    i = next;
    if (i == l.size()) break;
    bool hit = false;
    for (const Pair& p : kPairs) {
      if (l.substr(i).starts_with(p.from)) {
        fixArticle(out, p.to);
        out += p.to;
        i += p.from.size();
        hit = true;
        break;
      }
    }
    if (!hit) out += l[i++];
  }
  return out;
}

base::io::IoResult Writer::Write(std::span<const uint8_t> p) {
  auto r = W->WriteString(Rebrand({reinterpret_cast<const char*>(p.data()), p.size()}));
  if (r.err) return {0, r.err};
  return {p.size(), nullptr};
}

cmd::larkspire::cli::MainHooks Hooks() {
  return {.rebrandWriter = [](base::io::Writer* w) -> std::unique_ptr<base::io::Writer> {
            return std::make_unique<Writer>(w);
          },
          .rebrandText = [](std::string_view s) { return Rebrand(s); }};
}

void rebrandTree(Command& root) {
  root.ShortHelp = "Ostrel: your Devices on one private Network.";
  root.LongHelp =
      "For help on subcommands, add --help after: \"ostrel status --help\". Reference: " +
      CLIDocsURL();
  // The root's product texts are set first: visiting leaves them as they are.
  visit(root, true);
}

void Install(Command& root) {
  rebrandTree(root);
  if (root.Flags) {
    if (auto* f = root.Flags->Lookup("socket"))
      f->value = std::make_unique<socketValue>(std::move(f->value));
  }
  for (auto& s : root.Subcommands) {
    if (s->Name == "up") wrapUp(*s, productClient(), false);
    if (s->Name == "login") wrapUp(*s, productClient(), true);
    if (s->Name == "switch") wrapSwitch(*s, productClient());
    if (s->Name == "logout") wrapLogout(*s, productClient());
  }
  // device follows ip (or, in a tree without ip, netcheck, which ip follows).
  auto& subs = root.Subcommands;
  auto at = std::find_if(subs.begin(), subs.end(), [](const auto& s) { return s->Name == "ip"; });
  if (at == subs.end())
    at =
        std::find_if(subs.begin(), subs.end(), [](const auto& s) { return s->Name == "netcheck"; });
  subs.insert(at == subs.end() ? subs.end() : at + 1, deviceCmd(productClient()));
}

}  // namespace panel::bwcli
