// PagePolicy: the page's own Content-Security-Policy, by CSP's rules for a
// policy from a <meta>.
#include "protect/page_policy.h"

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brezlin::pages {
namespace {

using Directives = PagePolicy::Directives;
using SourceList = const std::vector<std::string>*;

// The order here is the fallback order: Find() stops at the first name a policy holds, so moving
// default-src forward would hide the narrower directives.
constexpr std::string_view kScriptDirectives[] = {"script-src-elem", "script-src", "default-src"};
constexpr std::string_view kStyleDirectives[] = {"style-src-elem", "style-src", "default-src"};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string Lower(std::string_view text) {
  std::string lower(text);
  // Only A to Z change, so the length stays the same and an offset found in the original text also
  // fits the lowered copy, which UrlAllowed() relies on.
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lower;
}

std::vector<std::string> Split(std::string_view text) {
  std::vector<std::string> tokens;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && IsSpace(text[at])) ++at;
    const std::size_t begin = at;
    while (at < text.size() && !IsSpace(text[at])) ++at;
    // Runs of spaces and trailing space yield no token, so blank text gives an empty vector.
    if (at > begin) tokens.emplace_back(text.substr(begin, at - begin));
  }
  return tokens;
}

Directives Parse(std::string_view policy) {
  Directives directives;
  while (!policy.empty()) {
    const std::size_t semicolon = policy.find(';');
    std::vector<std::string> tokens = Split(policy.substr(0, semicolon));
    // Without a semicolon the rest is the last directive, and removing all of it ends the loop.
    policy.remove_prefix(semicolon == std::string_view::npos ? policy.size() : semicolon + 1);
    // Skips the blank stretch between two semicolons or after the last one, which has no name for
    // front() to read.
    if (tokens.empty()) continue;
    std::string name = Lower(tokens.front());
    // The first directive of a name wins: in "script-src 'self'; script-src *" the second is
    // dropped.
    if (std::any_of(directives.begin(), directives.end(),
                    [&name](const auto& directive) { return directive.first == name; })) {
      continue;
    }
    tokens.erase(tokens.begin());
    directives.emplace_back(std::move(name), std::move(tokens));
  }
  return directives;
}

// The source list the first of `names` present gives, or null for none.
SourceList Find(const Directives& policy, std::span<const std::string_view> names) {
  for (const std::string_view name : names) {
    for (const auto& directive : policy) {
      // The pointer reaches into `policy` and lasts only as long as it does. A directive without
      // sources gives an empty list, not null, and so allows nothing.
      if (directive.first == name) return &directive.second;
    }
  }
  return nullptr;
}

// `list` must not be null, and `keyword` must be in lower case, since only the source is lowered.
bool Has(SourceList list, std::string_view keyword) {
  return std::any_of(list->begin(), list->end(),
                     [keyword](const std::string& source) { return Lower(source) == keyword; });
}

// 'unsafe-inline' counts only without nonces and hashes (and, for
// scripts, without 'strict-dynamic').
bool InlineAllowed(SourceList list, bool script) {
  if (list == nullptr) return true;
  if (!Has(list, "'unsafe-inline'") || (script && Has(list, "'strict-dynamic'"))) return false;
  // With "'unsafe-inline' 'nonce-abc'" the keyword is found, but the nonce turns the answer to
  // false.
  return std::none_of(list->begin(), list->end(), [](const std::string& source) {
    const std::string lower = Lower(source);
    return lower.starts_with("'nonce-") || lower.starts_with("'sha256-") ||
           lower.starts_with("'sha384-") || lower.starts_with("'sha512-");
  });
}

bool UrlAllowed(SourceList list, std::string_view url, bool script) {
  if (list == nullptr) return true;
  // 'strict-dynamic' leaves only nonces and hashes, which our element lacks.
  if (script && Has(list, "'strict-dynamic'")) return false;
  const std::size_t colon = url.find(':');
  const bool own_origin =
      !url.starts_with("//") && (colon == std::string_view::npos || url.find('/') < colon);
  // The page's own host isn't known here, so a source that names it does not count.
  if (own_origin) return Has(list, "'self'") || Has(list, "*");
  // Another origin: "*" or a host source naming its scheme and host.
  const std::string lower = Lower(url);
  const std::string scheme = lower.starts_with("//") ? "" : lower.substr(0, colon);
  std::string_view host = lower;
  host.remove_prefix(host.find("//") == std::string_view::npos ? 0 : host.find("//") + 2);
  host = host.substr(0, host.find_first_of("/?#"));
  host = host.substr(host.find('@') == std::string_view::npos ? 0 : host.find('@') + 1);
  host = host.substr(0, host.find(':'));
  // A URL that starts with "//" has an empty scheme and is refused here, even when the list holds
  // "*".
  if (scheme != "http" && scheme != "https") return false;
  return std::any_of(list->begin(), list->end(), [&](const std::string& source) {
    std::string_view expression = source;
    const std::string lower_source = Lower(expression);
    // The view now points into `lower_source`, which must live as long as it is used.
    expression = lower_source;
    if (expression == "*") return true;
    // Quoted keywords, nonces and hashes never match a URL on another origin.
    if (expression.starts_with('\'')) return false;
    if (const std::size_t sep = expression.find("://"); sep != std::string_view::npos) {
      const std::string_view wanted = expression.substr(0, sep);
      // http: allows https too.
      if (wanted != scheme && !(wanted == "http" && scheme == "https")) return false;
      expression.remove_prefix(sep + 3);
    } else if (expression.ends_with(':')) {
      // A bare scheme such as "https:" matches every host reached over it.
      return expression == scheme + ":" || (expression == "http:" && scheme == "https");
    }
    expression = expression.substr(0, expression.find_first_of(":/"));
    if (expression.starts_with("*.")) {
      // "*.example.com" needs something before ".example.com": "cdn.example.com" passes,
      // "example.com" itself does not.
      return host.size() > expression.size() - 1 && host.ends_with(expression.substr(1));
    }
    return expression == host;
  });
}

}  // namespace

PagePolicy::PagePolicy(const std::vector<std::string>& policies) {
  for (const std::string& policy : policies) policies_.push_back(Parse(policy));
}

bool PagePolicy::AllowsInline() const {
  // Each policy can only restrict further, so one refusal decides. A policy with none of the
  // directives looked up gives null lists, which allow everything.
  return std::all_of(policies_.begin(), policies_.end(), [](const Directives& policy) {
    return InlineAllowed(Find(policy, kScriptDirectives), /*script=*/true) &&
           InlineAllowed(Find(policy, kStyleDirectives), /*script=*/false);
  });
}

bool PagePolicy::AllowsFiles(std::string_view script_url, std::string_view stylesheet_url) const {
  // Both files must pass. An empty URL counts as one on the page's own origin, so it still needs
  // 'self' or "*" where a list applies.
  return std::all_of(policies_.begin(), policies_.end(), [&](const Directives& policy) {
    return UrlAllowed(Find(policy, kScriptDirectives), script_url, /*script=*/true) &&
           UrlAllowed(Find(policy, kStyleDirectives), stylesheet_url, /*script=*/false);
  });
}

}  // namespace brezlin::pages
